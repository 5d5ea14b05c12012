/*
 * Checks the MusicXML writer from note times to finished text, and on to what music21 reads back
 * from a written file. Notes are placed in sixteenths by on_grid or given directly in seconds,
 * rendered through render_ok, and compared as describe's short text per measure or as raw lines
 * picked by lines_with. The golden test compares whole documents with stored files, and the file
 * tests look at what is on disk after success and failure. The tempo given to on_grid has to match
 * the one in the options, or the notes miss the grid that the expected values count on. xmllint
 * and a Python reader run as child processes.
 */
#include "musicxml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lirra/json.h"
#include "lirra/platform.h"
#include "temp_dir.h"

using namespace amt;
namespace fs = std::filesystem;

namespace {


std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Notes placed on the sixteenth grid of `bpm`: {start, end, pitch} in sixteenths.
struct Placed { double start, end; uint8_t pitch; };
// A sixteenth is a quarter of a beat: at 120 bpm it lasts 60 / 120 / 4 = 0.125 s, so {14, 18, 60}
// becomes a note from 1.75 s to 2.25 s.
std::vector<NoteEvent> on_grid(const std::vector<Placed>& placed, double bpm = 120.0) {
  const double z = 60.0 / bpm / 4.0;
  std::vector<NoteEvent> out;
  for (const auto& s : placed) out.push_back(NoteEvent{s.start * z, s.end * z, s.pitch, 0.5, std::nullopt});
  return out;
}

// A failed render is recorded without stopping the test, and the caller gets an empty string.
// describe then finds no parts, so an at(0) on its result throws instead of reading past the end.
std::string render_ok(const std::vector<NoteTrack>& tracks, MusicXmlOptions options = {}) {
  auto r = render_musicxml(tracks, options);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : std::string();
}

// The notes of each part in a compact form, one string per measure:
// "rest 12 half." or "[+]C#4 2 eighth [stop] [start]" ("+" marks a chord
// member, "stop"/"start" the ties), joined by ", ".
std::vector<std::vector<std::string>> describe(const std::string& xml) {
  // The parser works line by line and relies on the writer's layout: one element per line inside a
  // note, with pitch, notations and their children on a single line. A change in that layout has
  // to be followed here.
  std::vector<std::vector<std::string>> parts;
  std::istringstream in(xml);
  std::string line, note, tie_marks, notations;
  bool in_note = false;
  // Gives an empty string when the opening tag is absent, which is how a pitch without an alter
  // element is recognised.
  auto between = [](const std::string& s, const std::string& open, const std::string& close) {
    size_t a = s.find(open);
    if (a == std::string::npos) return std::string();
    a += open.size();
    return s.substr(a, s.find(close, a) - a);
  };
  while (std::getline(in, line)) {
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    const std::string t = line.substr(line.find_first_not_of(' '));
    if (t.rfind("<part id=", 0) == 0) parts.emplace_back();
    else if (t.rfind("<measure ", 0) == 0) parts.back().emplace_back();
    else if (t == "<note>") { in_note = true; note.clear(); tie_marks.clear(); notations.clear(); }
    else if (t == "</note>") {
      in_note = false;
      // Tie marks are held back until the note closes, so they follow the type and dot wherever
      // the tie elements stand in the note.
      note += tie_marks;
      // MusicXML states a tie twice, as tie for the sound and tied for the notation. Both are
      // collected separately and must agree, including stop before start on a note that is tied on
      // both sides.
      EXPECT_EQ(notations, tie_marks) << "tie and tied disagree in " << note;
      auto& m = parts.back().back();
      m += (m.empty() ? "" : ", ") + note;
    } else if (in_note) {
      // The plus sign leads the text only because the chord element comes before the pitch within
      // its note.
      if (t == "<chord/>") note += "+";
      else if (t == "<rest/>") note += "rest";
      else if (t.rfind("<pitch>", 0) == 0) {
        std::string alter = between(t, "<alter>", "</alter>");
        // With no alter the step and octave simply join, as in C4; 1 gives C#4 and -1 gives Db4
        // for step D. Another value is kept as it stands, so it shows up in the failed comparison.
        note += between(t, "<step>", "</step>") + (alter == "1" ? "#" : alter == "-1" ? "b" : alter) +
                between(t, "<octave>", "</octave>");
      } else if (t.rfind("<duration>", 0) == 0) note += " " + between(t, "<duration>", "</duration>");
      else if (t.rfind("<type>", 0) == 0) note += " " + between(t, "<type>", "</type>");
      else if (t == "<dot/>") note += ".";
      else if (t == "<tie type=\"stop\"/>") tie_marks += " stop";
      else if (t == "<tie type=\"start\"/>") tie_marks += " start";
      else if (t.rfind("<notations>", 0) == 0) {
        if (t.find("<tied type=\"stop\"/>") != std::string::npos) notations += " stop";
        if (t.find("<tied type=\"start\"/>") != std::string::npos) notations += " start";
      } else ADD_FAILURE() << "unexpected line in a note: " << t;
    }
  }
  return parts;
}

// Leading spaces are dropped so that expected lines need not know the indentation depth. Matches
// keep document order, and their count is used as a check too.
std::vector<std::string> lines_with(const std::string& xml, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(xml);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return out;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Output of a command, with its exit status.
std::pair<int, std::string> run(const std::string& cmd) {
  // The first value is -1 if the pipe cannot be opened, otherwise what pclose returns. That is a
  // wait status rather than the plain exit code, so callers compare it with 0 only. Standard error
  // is not captured unless the command redirects it.
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

// Reuses one file name in the directory, so each call overwrites the document before it. A missing
// xmllint also fails the check, since the shell then returns a nonzero status.
void expect_well_formed(const lirra_test::TempDir& dir, const std::string& xml, const std::string& label) {
  const fs::path f = dir.path() / "check.musicxml";
  put(f, xml);
  // --noout keeps the document itself out of the captured text, --nonet stops xmllint from
  // fetching a DTD over the network, and the redirection brings its messages into the failure
  // report.
  auto [status, out] = run("xmllint --noout --nonet " + quoted(f.string()) + " 2>&1");
  EXPECT_EQ(status, 0) << label << ": " << out;
}

// The file name is relative to the writers directory of the test data; golden_path completes it.
struct GoldenCase {
  const char* file;
  std::vector<NoteTrack> tracks;
  MusicXmlOptions options;
};

std::vector<GoldenCase> golden_cases() {
  // Used both to place the notes and as the score's tempo. With two different values the notes
  // would drift off the sixteenth grid. In the second case the vocals end at sixteenth 45, so they
  // need three measures, and the bass, which ends at 16, gets two measures of rest. In the third,
  // the note crosses the barline at 16 and becomes two tied eighths.
  const double slow = 97.25;
  return {
      // One track split at middle C; chords, ties across the barline and
      // within a measure, flats, a name that needs escaping.
      {"split_keys.musicxml",
       {{"Keys \"A\" & 'B' <1> &amp;",
         on_grid({{0, 4, 60}, {0, 4, 64}, {0, 4, 67}, {0, 6, 67}, {4, 9, 63}, {14, 18, 61}, {20, 30, 72},
                  {24, 28, 76}, {0, 8, 48}, {8, 20, 43}},
                 slow)}},
       {slow, -3}},
      // Two parts of different lengths (the shorter is padded with whole
      // rests) and a track without notes, which makes no part.
      {"padded_parts.musicxml",
       {{"bass", on_grid({{0, 7, 40}, {8, 16, 43}})},
        {"drums", {}},
        {"vocals", on_grid({{0, 16, 70}, {20, 44, 74}, {44, 45, 66}})}},
       {120.0, 2}},
      // A single note from sixteenth 14 to 18.
      {"single_note.musicxml", {{"lead", on_grid({{14, 18, 60}})}}, {120.0, 0}},
  };
}

fs::path golden_path(const char* file) { return fs::path(LIRRA_TEST_DATA_DIR) / "writers" / file; }

// Runs a committed reader with the tools' venv python; the document it prints.
lirra::json run_score_reader(const std::vector<fs::path>& files) {
  const std::string python = LIRRA_VENV_PYTHON;
  // A missing interpreter is a failure rather than a skip, so a machine without the tools'
  // environment cannot pass by leaving the check out.
  if (!fs::exists(python)) {
    ADD_FAILURE() << "the tools' python is missing at " << python << " (scripts/setup.sh creates it)";
    return {};
  }
  std::string cmd = quoted(python) + " " + quoted(golden_path("read_score.py").string());
  for (const auto& f : files) cmd += " " + quoted(f.string());
  // Standard error is left out of the captured text on purpose of parsing: a warning mixed into it
  // would break the JSON.
  auto [status, out] = run(cmd);
  if (status != 0) {
    ADD_FAILURE() << "read_score.py failed (status " << status << ")";
    return {};
  }
  return lirra::json::parse(out);
}

}  // namespace

TEST(MusicXml, GoldenDocuments) {
  lirra_test::TempDir dir;
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(c.file);
    const std::string xml = render_ok(c.tracks, c.options);
    const std::string golden = slurp(golden_path(c.file));
    if (xml != golden) {
      // Show where they part rather than both documents.
      std::istringstream a(xml), b(golden);
      std::string la, lb;
      // Counts the equal lines from the top, so after the loop it is the number of the first line
      // that differs, with la and lb holding the two versions.
      int line = 1;
      while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++line;
      ADD_FAILURE() << "differs from the golden file at line " << line << ":\n  got:      " << la
                    << "\n  expected: " << lb;
    }
    expect_well_formed(dir, xml, c.file);
  }
}

// Run with --gtest_also_run_disabled_tests after a deliberate format change,
// then review the differences before committing them.
TEST(MusicXml, DISABLED_RegenerateGoldenDocuments) {
  // Takes the same cases as the comparison and writes over the stored files in the test data
  // directory, so the two tests cannot drift apart.
  for (const auto& c : golden_cases()) put(golden_path(c.file), render_ok(c.tracks, c.options));
}

TEST(MusicXml, PartsClefsAndNames) {
  struct Case {
    std::vector<NoteTrack> tracks;
    std::vector<std::string> names;
    std::vector<std::string> clefs;
  };
  // Gives each pitch its own sixteenth, one after the other, so no pitch is lost to a chord or to
  // a repeated key.
  auto n = [](std::vector<uint8_t> pitches) {
    std::vector<Placed> s;
    for (size_t i = 0; i < pitches.size(); ++i) s.push_back({double(i), double(i + 1), pitches[i]});
    return on_grid(s);
  };
  const std::string g = "<clef><sign>G</sign><line>2</line></clef>";
  const std::string f = "<clef><sign>F</sign><line>4</line></clef>";
  // A single track is split at pitch 60, and a half without notes makes no part. With two tracks,
  // even if one is empty, nothing is split and the median pitch picks the clef: 40, 59, 70 has the
  // median 59 and gets F, while 40, 60 counts as 60 and gets G.
  const Case cases[] = {
      {{{"piano", n({59, 60})}}, {"piano (treble)", "piano (bass)"}, {g, f}},
      {{{"piano", n({60, 72})}}, {"piano (treble)"}, {g}},
      {{{"bass", n({40})}}, {"bass (bass)"}, {f}},
      {{{"a", n({70})}, {"b", {}}}, {"a"}, {g}},
      {{{"", {}}, {"b", n({40, 60})}}, {"b"}, {g}},          // median of an even count: the upper
      {{{"x", n({40, 59, 70})}, {"y", n({59})}}, {"x", "y"}, {f, f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    const std::string xml = render_ok(c.tracks);
    std::vector<std::string> names, ids, clefs;
    // Part numbers follow the parts that are written, not the tracks passed in: with an empty
    // first track, the second one is P1.
    for (size_t i = 0; i < c.names.size(); ++i) {
      names.push_back("<score-part id=\"P" + std::to_string(i + 1) + "\"><part-name>" + c.names[i] +
                      "</part-name></score-part>");
      ids.push_back("<part id=\"P" + std::to_string(i + 1) + "\">");
    }
    EXPECT_EQ(lines_with(xml, "<score-part "), names);
    EXPECT_EQ(lines_with(xml, "<part id="), ids);
    EXPECT_EQ(lines_with(xml, "<clef>"), c.clefs);
    EXPECT_EQ(lines_with(xml, "<attributes>").size(), c.names.size());
    // The tempo mark stands once in the whole score, while the attributes above appear once in
    // each part.
    EXPECT_EQ(lines_with(xml, "<direction ").size(), 1u);
  }
}

TEST(MusicXml, NoNotesToExport) {
  lirra_test::TempDir dir;
  const fs::path existing = dir.path() / "kept.musicxml";
  put(existing, "earlier score");
  // No tracks at all and tracks that are all empty must give the same error.
  const std::vector<std::vector<NoteTrack>> cases = {{}, {{"a", {}}}, {{"a", {}}, {"b", {}}}};
  for (const auto& tracks : cases) {
    auto r = render_musicxml(tracks, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no notes to export");
    auto w = write_musicxml_file(dir.path() / "new.musicxml", tracks, {});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), "no notes to export");
    EXPECT_FALSE(write_musicxml_file(existing, tracks, {}).ok());
  }
  // Checked after the loop, so it covers every case: a refused export neither creates a file nor
  // touches one that is already there.
  EXPECT_FALSE(fs::exists(dir.path() / "new.musicxml"));
  EXPECT_EQ(slurp(existing), "earlier score");
}

TEST(MusicXml, GridPhase) {
  using musicxml_detail::grid_phase;
  // At phase 0 the 100 later starts are each 0.05 s off the grid; at phase 0.05 only the 64 zeros
  // are. The second would cost less, but its first start is number 65 and so is not tried.
  std::vector<double> many(64, 0.0);                       // 64 candidates at phase 0 ...
  for (int i = 0; i < 100; ++i) many.push_back(i * 0.125 + 0.05);  // ... outvoted by later starts
  struct Case { std::vector<double> starts; double z; double phase; };
  const Case cases[] = {
      {{0.06, 0.185, 0.31}, 0.125, 0.06},
      {{}, 0.125, 0.0},
      {{0.03125, 0.09375}, 0.125, 0.03125},  // equal cost: the earlier candidate stays
      {{-0.02, -0.02, 1.0}, 0.125, 0.105},  // a non-negative remainder
      {many, 0.125, 0.0},
      {{std::nan(""), 0.2}, 0.125, 0.0},  // a cost that is not a number never wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts.size());
    EXPECT_NEAR(grid_phase(c.starts, c.z), c.phase, 1e-12);
  }
  // Inserting at the front moves 0.05 into the first 64 starts. The phase changes although the set
  // of distinct starts is the same, which shows that the order of the starts matters.
  many.insert(many.begin(), 0.05);  // now a candidate: it wins on cost
  EXPECT_NEAR(grid_phase(many, 0.125), 0.05, 1e-12);

  // The starts fall on sixteenths 0, 1 and 2 of the grid through 0.06 s.
  std::vector<NoteEvent> notes = {{0.06, 0.18, 60, 1, {}}, {0.185, 0.3, 62, 1, {}}, {0.31, 0.43, 64, 1, {}}};
  // Ends are rounded to the same shifted grid: (0.18 - 0.06) / 0.125 = 0.96 gives sixteenth 1. The
  // three notes fill 3 of 16 sixteenths, and the remaining 13 are written as 12 + 1.
  EXPECT_EQ(describe(render_ok({{"x", notes}})).at(0),
            std::vector<std::string>{"C4 1 16th, D4 1 16th, E4 1 16th, rest 12 half., rest 1 16th"});
}

TEST(MusicXml, TempoMarkAndGridLimits) {
  // The two strings come from the tempo as given, while sixteenth is the length in seconds after
  // the tempo has been limited to 20 to 300. At 10 bpm the score still prints 10, but the grid
  // uses 60 / 20 / 4 = 0.75 s.
  struct Case { double bpm; std::string per_minute, sound; double sixteenth; };
  const Case cases[] = {
      {120.0, "120", "120.00", 0.125},
      {97.25, "97", "97.25", 60.0 / 97.25 / 4},
      {10.0, "10", "10.00", 0.75},       // the grid tempo stops at 20
      {500.0, "500", "500.00", 0.05},    // and at 300
      {120.125, "120", "120.12", 0.125 * 120 / 120.125},  // ties go to even
      {120.5, "120", "120.50", 0.125 * 120 / 120.5},
      {121.5, "122", "121.50", 0.125 * 120 / 121.5},
      {0.005, "0", "0.01", 0.75},  // 0.005 lies just above the tie
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bpm);
    EXPECT_NEAR(musicxml_detail::sixteenth_seconds(c.bpm), c.sixteenth, 1e-12);
    // The note length is taken from the expected sixteenth, not from the raw tempo, so the rhythm
    // comes out the same in every case.
    const std::string xml = render_ok({{"x", {{0.0, c.sixteenth * 2, 60, 1, {}}}}}, {c.bpm, 0});
    EXPECT_EQ(lines_with(xml, "<direction "),
              std::vector<std::string>{"<direction placement=\"above\"><direction-type><metronome><beat-unit>"
                                       "quarter</beat-unit><per-minute>" + c.per_minute +
                                       "</per-minute></metronome></direction-type><sound tempo=\"" + c.sound +
                                       "\"/></direction>"});
    // Two sixteenths of the limited grid tempo are one eighth.
    EXPECT_EQ(describe(xml).at(0).at(0), "C4 2 eighth, rest 12 half., rest 2 eighth");
  }
}

TEST(MusicXml, MeasureLayout) {
  struct Case { std::string what; std::vector<NoteEvent> notes; std::vector<std::string> measures; };
  // The sixteenth at 120 bpm, which is what on_grid uses by default and what the default options
  // render with.
  const double z = 0.125;
  // A length with no single note value is split, and each piece repeats the full chord with ties;
  // rests are split the same way without ties. In the case before the phase, three starts agree on
  // phase 0.05, so 0.55 s is sixteenth 4, and 0.01 s, at -0.32, goes to 0. Its neighbour from 0.55
  // to 0.552 would round to no length and is given one sixteenth. In the last case the second note
  // also gets one sixteenth, and as the shorter end it cuts the first.
  const Case cases[] = {
      {"a chord of five sixteenths", on_grid({{0, 5, 60}, {0, 5, 64}}),
       {"C4 4 quarter start, +E4 4 quarter start, C4 1 16th stop, +E4 1 16th stop, rest 8 half, rest 3 eighth."}},
      {"a whole measure", on_grid({{0, 16, 60}}), {"C4 16 whole"}},
      {"across two barlines", on_grid({{8, 40, 60}}),
       {"rest 8 half, C4 8 half start", "C4 16 whole stop start", "C4 8 half stop, rest 8 half"}},
      {"same key twice at one start; the shorter end wins", on_grid({{0, 4, 60}, {0, 6, 60}, {0, 8, 67}}),
       {"C4 4 quarter, +G4 4 quarter, rest 12 half."}},
      {"a sounding chord is cut by the next; a gap becomes a rest", on_grid({{0, 8, 60}, {2, 4, 62}, {6, 8, 64}}),
       {"C4 2 eighth, D4 2 eighth, rest 2 eighth, E4 2 eighth, rest 8 half"}},
      {"before the phase, and shorter than half a sixteenth",
       {{0.55, 0.552, 60, 1, {}}, {1.05, 1.2, 62, 1, {}}, {1.55, 1.6, 64, 1, {}}, {0.01, 0.1, 65, 1, {}}},
       {"F4 1 16th, rest 3 eighth., C4 1 16th, rest 3 eighth., D4 1 16th, rest 3 eighth., E4 1 16th, rest 3 eighth."}},
      {"negative and not-a-number times start the grid", {{-3.0, 2 * z, 60, 1, {}}, {std::nan(""), std::nan(""), 62, 1, {}}},
       {"C4 1 16th, +D4 1 16th, rest 12 half., rest 3 eighth."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The empty second track makes no part but turns off the split into treble and bass, so part 0
    // holds all the notes.
    EXPECT_EQ(describe(render_ok({{"x", c.notes}, {"y", {}}})).at(0), c.measures);
  }

  // Durations are split greedily into note values, whatever their place.
  const std::map<int, std::string> values = {
      {5, "C4 4 quarter start, C4 1 16th stop"},
      {7, "C4 6 quarter. start, C4 1 16th stop"},
      {9, "C4 8 half start, C4 1 16th stop"},
      {11, "C4 8 half start, C4 3 eighth. stop"},
      {13, "C4 12 half. start, C4 1 16th stop"},
      {15, "C4 12 half. start, C4 3 eighth. stop"},
  };
  for (const auto& [d, text] : values) {
    SCOPED_TRACE(d);
    const auto m = describe(render_ok({{"x", on_grid({{0, double(d), 60}})}, {"y", {}}})).at(0).at(0);
    // Only the beginning is compared, because the rests that fill up the measure follow the note.
    EXPECT_EQ(m.substr(0, text.size()), text);
  }
}

TEST(MusicXml, PitchSpelling) {
  struct Case { uint8_t pitch; int8_t fifths; std::string line; };
  // A negative number of fifths spells black keys as flats, zero or more as sharps, and white keys
  // carry no alter. The octave is pitch / 12 - 1 in whole numbers, so 60 is in octave 4 and 11 in
  // octave -1.
  const Case cases[] = {
      {60, 0, "<pitch><step>C</step><octave>4</octave></pitch>"},
      {61, 0, "<pitch><step>C</step><alter>1</alter><octave>4</octave></pitch>"},
      {61, -1, "<pitch><step>D</step><alter>-1</alter><octave>4</octave></pitch>"},
      {61, 3, "<pitch><step>C</step><alter>1</alter><octave>4</octave></pitch>"},
      {70, -6, "<pitch><step>B</step><alter>-1</alter><octave>4</octave></pitch>"},
      {66, 6, "<pitch><step>F</step><alter>1</alter><octave>4</octave></pitch>"},
      {68, -4, "<pitch><step>A</step><alter>-1</alter><octave>4</octave></pitch>"},
      {21, 0, "<pitch><step>A</step><octave>0</octave></pitch>"},
      {108, -2, "<pitch><step>C</step><octave>8</octave></pitch>"},
      {11, 0, "<pitch><step>B</step><octave>-1</octave></pitch>"},
      {3, -3, "<pitch><step>E</step><alter>-1</alter><octave>-1</octave></pitch>"},
  };
  for (const auto& c : cases) {
    // The casts make the trace print numbers; streamed directly, these 8-bit types would come out
    // as characters.
    SCOPED_TRACE(testing::Message() << int(c.pitch) << " in " << int(c.fifths));
    const std::string xml = render_ok({{"x", on_grid({{0, 4, c.pitch}})}}, {120.0, c.fifths});
    EXPECT_EQ(lines_with(xml, "<pitch>"), std::vector<std::string>{c.line});
    EXPECT_EQ(lines_with(xml, "<key>"),
              std::vector<std::string>{"<key><fifths>" + std::to_string(c.fifths) + "</fifths></key>"});
  }
}

TEST(MusicXml, Music21ReadsAMultiPartScore) {
  // Three parts of different lengths with chords, long notes and ties; each
  // part is a sequence of chords that do not overlap, so music21, once it has
  // joined the tied notes, must give back exactly these notes.
  lirra_test::TempDir dir;
  // The fixed seed repeats the same score on each run with one standard library, but another
  // library may map the draws differently. The expected notes are therefore recorded as they are
  // drawn, not written out as constants.
  std::mt19937 rng(7);
  auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
  struct Expected { double offset, duration; std::vector<int> pitches; };
  std::vector<NoteTrack> tracks;
  std::vector<std::vector<Expected>> expected;
  // The second value is the lowest pitch, and up to 16 is added. Vocals stay in 64 to 80 and other
  // in 60 to 76, so both get a G clef; bass stays in 36 to 52 and gets F.
  const std::vector<std::pair<std::string, int>> voices = {{"vocals", 64}, {"bass", 36}, {"other", 60}};
  for (const auto& [name, low] : voices) {
    std::vector<Placed> placed;
    std::vector<Expected> exp;
    int at = tracks.empty() ? 0 : pick(0, 6);
    for (int i = pick(8, 14); i > 0; --i) {
      const int length = pick(1, 24);
      std::vector<int> chord;
      for (int k = pick(1, 3); k > 0; --k) {
        int p = low + pick(0, 16);
        // A pitch drawn twice is dropped, since one chord cannot give the same key back twice.
        // Sorting then gives the ascending order in which the pitches are compared.
        if (std::find(chord.begin(), chord.end(), p) == chord.end()) chord.push_back(p);
      }
      std::sort(chord.begin(), chord.end());
      for (int p : chord) placed.push_back({double(at), double(at + length), uint8_t(p)});
      // music21 counts in quarter notes, so sixteenths are divided by 4: a length of 6 is 1.5.
      exp.push_back({at / 4.0, length / 4.0, chord});
      const int gap = pick(1, 9);
      // About half the chords follow directly on the one before, and the others leave a rest of 1
      // to 9 sixteenths.
      at += length + (pick(0, 1) ? gap : 0);
    }
    tracks.push_back({name, on_grid(placed)});
    expected.push_back(exp);
  }
  // Inserted after the expected notes are recorded, so part p is still matched with voices[p] only
  // if the empty track leaves no part behind.
  tracks.insert(tracks.begin() + 1, NoteTrack{"empty", {}});
  const fs::path file = dir.path() / "score.musicxml";
  ASSERT_TRUE(write_musicxml_file(file, tracks, {120.0, -2}).ok());
  expect_well_formed(dir, slurp(file), "score");

  lirra::json read = run_score_reader({file});
  // Also stops the test if the reader failed, before the result is indexed.
  ASSERT_EQ(read.size(), 1u);
  const lirra::json& parts = read[0]["parts"];
  ASSERT_EQ(parts.size(), 3u);
  const int measures = parts[0]["measures"];
  EXPECT_GT(measures, 3);
  bool any_flat = false;
  for (size_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(voices[p].first);
    EXPECT_EQ(parts[p]["name"], voices[p].first);
    // Parts that end earlier must be filled up with rests to the same number of measures.
    EXPECT_EQ(parts[p]["measures"], measures);
    EXPECT_EQ(parts[p]["sharps"], -2);
    EXPECT_EQ(parts[p]["clef"], p == 1 ? "F" : "G");
    const lirra::json& notes = parts[p]["notes"];
    ASSERT_EQ(notes.size(), expected[p].size());
    for (size_t i = 0; i < notes.size(); ++i) {
      // Exact comparison works because offsets and durations are multiples of 0.25, which a double
      // holds without rounding.
      EXPECT_DOUBLE_EQ(notes[i]["offset"].get<double>(), expected[p][i].offset) << i;
      EXPECT_DOUBLE_EQ(notes[i]["duration"].get<double>(), expected[p][i].duration) << i;
      EXPECT_EQ(notes[i]["pitches"].get<std::vector<int>>(), expected[p][i].pitches) << i;
      // music21 writes a flat as a minus sign, as in B-4. The lowest pitch here is 36, so the sign
      // cannot come from a negative octave.
      for (const auto& name : notes[i]["names"]) {
        const std::string s = name;
        EXPECT_EQ(s.find('#'), std::string::npos) << s;  // flats in a flat key
        any_flat = any_flat || s.find('-') != std::string::npos;
      }
    }
  }
  // Without this the check for sharps could pass on a score that had only white keys.
  EXPECT_TRUE(any_flat);
}

TEST(MusicXml, FileErrorsAndLimits) {
  lirra_test::TempDir dir;
  const std::vector<NoteTrack> tracks = {{"x", on_grid({{0, 4, 60}})}};
  const fs::path file = dir.path() / "score.musicxml";
  put(file, "old");
  ASSERT_TRUE(write_musicxml_file(file, tracks, {}).ok());
  EXPECT_EQ(slurp(file), render_ok(tracks));
  // One entry means that the score replaced the old file and that no temporary file was left
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const fs::path missing = dir.path() / "gone" / "score.musicxml";
  auto r = write_musicxml_file(missing, tracks, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "writing " + lirra::path_display(missing));
  // The first entry of the chain is the message above; the second is the system's reason, here a
  // parent directory that does not exist.
  EXPECT_EQ(r.error().chain().at(1), std::error_code(ENOENT, std::generic_category()).message());

  // The last measure the writer builds, and one past it.
  const double measure = 16 * 0.125;
  EXPECT_TRUE(render_musicxml({{"x", {{kMaxScoreMeasures * measure - 0.125, kMaxScoreMeasures * measure, 60, 1, {}}}}}, {})
                  .ok());
  // The huge and infinite ends must lead to the same error as an end half a measure too late.
  for (double end : {(kMaxScoreMeasures + 0.5) * measure, 1e300, double(INFINITY)}) {
    auto big = write_musicxml_file(file, {{"x", {{0.0, end, 60, 1, {}}}}}, {});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().message(), "score exceeds 100000 measures");
  }
  // The refused scores were aimed at this file, and the earlier one must still be there unchanged.
  EXPECT_EQ(slurp(file), render_ok(tracks));
}
