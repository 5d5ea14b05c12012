/*
 * Checks how a job names its output files, how its outcome is turned into JSON, and which files
 * end up on disk. The name and payload tests call the functions directly with literal inputs. The
 * folder tests build an EngineHarness, set up its fake backend, create an input and run one job to
 * its end. They then compare up to three views of that job: the files in its folder, the payload
 * of the last result event and the writes the backend recorded. Backend settings must be in place
 * before run_one, because the job has finished when it returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app/engine/output.h"
#include "engine_fakes.h"
#include "lirra/file_names.h"
#include "lirra/platform.h"
#include "lirra/utf8.h"
#include "utf8_samples.h"
#include "app/names.h"

using namespace app;
using namespace app::testing;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace {

// A missing folder gives an empty list, just like an empty folder, so a test that cares about the
// difference must check for existence itself. Directory iteration has no defined order, which is
// why callers compare without regard to order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The payload of the last result event.
lirra::ordered_json last_result(EngineHarness& h) {
  // Works on a copy of the recorded events and walks it backwards, so the newest result wins. If
  // no result event was recorded the caller gets JSON null.
  auto ev = h.sink->events();
  for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
    if (it->name == app::event::kAmtResult || it->name == app::event::kStemsResult) return it->payload;
  }
  return nullptr;
}

// JSON null becomes the text "null", which lets the expected tables write a missing path as an
// ordinary string.
std::string file_of(const lirra::ordered_json& path) {
  return path.is_null() ? "null" : fs::path(path.get<std::string>()).filename().string();
}

// The job gets id 1, so callers look in job_dir(1) and expect id 1 in payloads. With separation
// set, the stems flag has no effect. A failed ASSERT here leaves only this helper, and the calling
// test carries on.
void run_one(EngineHarness& h, const fs::path& in, bool stems, bool separation = false) {
  h.start();
  ASSERT_TRUE((separation ? h.separate(in, 1) : h.transcribe(in, 1, stems)).ok());
  // Callers read the events and the folder straight after this, so it has to wait for the job.
  ASSERT_TRUE(h.sink->wait_status("ready", 2));
}

// Notes per stem of the fake separator: its mono mix carries 0.055 × (k + 1).
std::function<std::vector<amt::NoteEvent>(float)> notes_for_stems(std::set<int> with_notes) {
  // The set is captured by value because the returned function is used long after this call has
  // ended.
  return [with_notes](float marker) {
    // Recovers the stem index from the signal level: 0.11 / 0.055 is 2, minus 1 gives stem 1.
    // Rounding absorbs float error, which plain truncation could turn into the stem before.
    int k = static_cast<int>(std::lround(marker / 0.055f)) - 1;
    if (!with_notes.count(k)) return std::vector<amt::NoteEvent>{};
    // Start time and pitch depend on the index, so a note that lands in the wrong track shows.
    // Stem 1 gets a note from 0.1 to 0.6 with pitch 41.
    return std::vector<amt::NoteEvent>{{0.1 * k, 0.1 * k + 0.5, static_cast<uint8_t>(40 + k), 0.5,
                                        std::vector<int32_t>{1, 2}}};
  };
}

TEST(AmtOutputNames, BaseNameAndExtension) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;
  };
  // A leading dot belongs to the name and starts no extension, so ".hidden" falls back to "wav",
  // as does a name with a bare trailing dot. A trailing slash or "/." uses the folder's name,
  // while the root, ".." and the empty path leave no usable name and give "track". The byte FF is
  // not valid UTF-8 and comes back as U+FFFD.
  const Case cases[] = {
      {"/m/Song.MP3", "Song", "mp3"},
      {"/m/noext", "noext", "wav"},
      {"/m/.hidden", ".hidden", "wav"},
      {"/m/.hidden.OGG", ".hidden", "ogg"},
      {"/m/a.b.Flac", "a.b", "flac"},
      {"/m/trailing.", "trailing", "wav"},
      {"/m/dir/", "dir", "wav"},
      {"/m/dir/.", "dir", "wav"},
      {"/", "track", "wav"},
      {"/m/..", "track", "wav"},
      {"", "track", "wav"},
      {"/m/Lied.ÄÖÜ", "Lied", "äöü"},
      {"/m/x.\xC4\xB0", "x", "i\xCC\x87"},  // capital I with dot: full lower-casing
      {"/m/bad\xFF.mp3", "bad\xEF\xBF\xBD", "mp3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_base_name(c.path), c.base) << c.path;
    EXPECT_EQ(input_extension(c.path), c.ext) << c.path;
  }
}

TEST(AmtOutputNames, APartsOwnMidiFileNeverTakesTheSongsName) {
  // The song's own MIDI file has first claim on a name. Here it is already "notes.mid", so the
  // part called "notes" has to move to "notes-part.mid" or one file would overwrite the other.
  const SongFileNames notes = song_file_names("/m/notes.wav");
  EXPECT_EQ(notes.midi, "notes.mid");
  EXPECT_EQ(notes.part_midi("notes"), "notes-part.mid");
  // The clash is found without regard to case: "Bass.mid" and "bass.mid" would be one file on a
  // case-insensitive file system. In the next line the song holds "bass-part.mid", so plain
  // "bass.mid" is free for the part.
  EXPECT_EQ(song_file_names("/m/Bass.mp3").part_midi("bass"), "bass-part.mid");
  EXPECT_EQ(song_file_names("/m/bass-part.mp3").part_midi("bass"), "bass.mid");
  EXPECT_EQ(song_file_names("/m/Song.mp3").part_midi("notes"), "notes.mid");
}

TEST(AmtOutputNames, ThePlaybackCopyNeverTakesAnotherFilesName) {
  // Inputs named after the playback copy, or close to it.
  for (const char* input : {"/m/source-playback.m4a", "/m/Source-Playback.M4A",
                            "/m/source-playback.aac", "/m/source-playback", "/m/source.aac",
                            "/m/source-playback.mp3", "/m/Source-Playback.MP3",
                            "/m/source-audio.m4a", "/m/source.mid", "/m/playback.m4a"}) {
    SCOPED_TRACE(input);
    const SongFileNames names = song_file_names(input);
    // Both playback names are held against the song MIDI, the score, the source copy and a part's
    // MIDI. The others are lower-cased first, so a name that differs only in case counts as a
    // clash.
    for (const std::string& other : {names.midi, names.score, names.source,
                                     names.part_midi("notes")}) {
      EXPECT_NE(lowercase_utf8(other), names.playback);
      EXPECT_NE(lowercase_utf8(other), names.playback_mp3);
    }
  }
}

using lirra_test::kWidths;
using lirra_test::repeat;

// Every file name a job takes from a legal input name (255 bytes of
// characters of each width) fits, and a name that fits stays whole.
TEST(AmtOutputNames, EveryFileOfASongWithTheLongestLegalNameFits) {
  struct Case {
    std::string input;  // a file name of at most 255 bytes
    std::string midi, score, source;
  };
  // The two lengths are the longest bases that fit in 255 bytes: ".musicxml" takes 9 and leaves
  // 246, ".mid" takes 4 and leaves 251. A base between the two therefore stays whole in the MIDI
  // name but is cut in the score name.
  const std::string a246 = repeat("a", 246), a251 = repeat("a", 251);
  // Cuts fall between code points, so a result can be shorter than the limit: 61 four-byte
  // characters make 244 bytes, and a 62nd would make 248, over 246. Lower-casing can lengthen
  // text, so the limit applies afterwards: "source." plus 82 three-byte pairs plus one "i" is 254
  // bytes, and the two-byte combining dot no longer fits. Likewise 251 invalid bytes become three
  // bytes each, of which 83 fit in 251.
  const std::vector<Case> cases = {
      {a246 + ".flac", a246 + ".mid", a246 + ".musicxml", "source.flac"},
      {repeat("a", 247) + ".mp3", repeat("a", 247) + ".mid", a246 + ".musicxml", "source.mp3"},
      {a251 + ".wav", a251 + ".mid", a246 + ".musicxml", "source.wav"},
      {repeat("a", 255), a251 + ".mid", a246 + ".musicxml", "source.wav"},
      {repeat(kWidths[1], 125) + "x.wav", repeat(kWidths[1], 125) + "x.mid",
       repeat(kWidths[1], 123) + ".musicxml", "source.wav"},
      {repeat(kWidths[2], 83) + "Ab.MP3", repeat(kWidths[2], 83) + "Ab.mid",
       repeat(kWidths[2], 82) + ".musicxml", "source.mp3"},
      {repeat(kWidths[3], 62) + "yyx.wav", repeat(kWidths[3], 62) + "yyx.mid",
       repeat(kWidths[3], 61) + ".musicxml", "source.wav"},
      // The extension is the long part: the copy keeps "source." and the
      // extension's start, lower-cased.
      {"a." + repeat("W", 253), "a.mid", "a.musicxml", "source." + repeat("w", 248)},
      {"a." + repeat("\xC4\xB0", 126), "a.mid", "a.musicxml",
       "source." + repeat("i\xCC\x87", 82) + "i"},
      // Bytes that are no UTF-8 come back as U+FFFD (three bytes each).
      {repeat("\xE9", 251) + ".wav", repeat("\xEF\xBF\xBD", 83) + ".mid",
       repeat("\xEF\xBF\xBD", 82) + ".musicxml", "source.wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Guards the table itself: a row with a longer input would test a name outside the legal
    // range.
    ASSERT_LE(c.input.size(), lirra::kMaxFileNameBytes);
    const SongFileNames names = song_file_names(fs::path("/m") / c.input);
    EXPECT_EQ(names.midi, c.midi);
    EXPECT_EQ(names.score, c.score);
    EXPECT_EQ(names.source, c.source);
    for (const std::string& part : {std::string("notes"), std::string("bass")}) {
      EXPECT_EQ(names.part_midi(part), part + ".mid");
      EXPECT_EQ(stem_wav_name(part), part + ".wav");
    }
    // Holds the limits apart from the expected texts: a cut through the middle of a multi-byte
    // character would leave invalid UTF-8.
    for (const std::string* n : {&names.midi, &names.score, &names.source}) {
      EXPECT_LE(n->size(), lirra::kMaxFileNameBytes);
      EXPECT_TRUE(lirra::is_valid_utf8(*n));
    }
  }
  // A part named like the cut song keeps its own file apart from the song's.
  const SongFileNames cut = song_file_names("/m/" + repeat("a", 255));
  // The order of cutting and comparing matters. The part's 252 letters are first cut to 251, and
  // "A…A.mid" then equals the song's "a…a.mid" apart from case. The longer ending "-part.mid"
  // takes 9 bytes, so 246 letters remain.
  EXPECT_EQ(cut.part_midi(repeat("A", 252)), repeat("A", 246) + "-part.mid");
  EXPECT_EQ(stem_wav_name(repeat("s", 255)), repeat("s", 251) + ".wav");
}

TEST(AmtOutputNames, JobFolder) {
  DataDirFn ok = [] { return lirra::Result<fs::path>(fs::path("/data")); };
  DataDirFn bad = [] { return lirra::Result<fs::path>(lirra::Error("no HOME")); };
  EXPECT_EQ(*job_output_dir(ok, 42), fs::path("/data/output/job-42"));
  // The resolver's own message, "no HOME", is replaced by a fixed text, so callers can't learn the
  // cause from this error.
  auto r = job_output_dir(bad, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unknown path");
}

TEST(AmtOutputPayloads, AbsentAndNonFiniteValuesAreNull) {
  // xmlPath, tempo and key are left unset, and the note's end is NaN, which JSON cannot express.
  // Both kinds have to come out as null with their keys still present.
  TranscriptionResult r;
  r.midi_path = "/o/a.mid";
  r.tracks.push_back({"notes", {{0.25, std::nan(""), 61, 0.5, std::vector<int32_t>{3}}}, "/o/s.wav",
                      std::nullopt});
  r.duration = 2.5;
  // Comparing the whole text also pins the order of the keys. The note's last member, the integer
  // list, does not appear in the payload.
  EXPECT_EQ(lirra::dump_compact(amt_result_payload(3, JobOutcome<TranscriptionResult>(r))),
            R"({"id":3,"ok":true,"cancelled":false,"result":{"midiPath":"/o/a.mid","xmlPath":null,)"
            R"("tracks":[{"name":"notes","notes":[{"start":0.25,"end":null,"pitch":61,)"
            R"("amplitude":0.5}],"audioPath":"/o/s.wav","midiPath":null}],"tempo":null,"key":null,)"
            R"("duration":2.5,"stems":false},"error":null})");
  EXPECT_EQ(lirra::dump_compact(stems_result_payload(
                4, JobOutcome<std::vector<StemFile>>(std::vector<StemFile>{{"bass", "/o/bass.wav"}}))),
            R"({"id":4,"ok":true,"cancelled":false,"stems":[{"name":"bass","path":"/o/bass.wav"}],"error":null})");
  // A cancelled job is told from a failed one by its flag: ok is false in both, but here error
  // stays null. The stem list is an empty array rather than null.
  EXPECT_EQ(lirra::dump_compact(stems_result_payload(4, JobOutcome<std::vector<StemFile>>(Cancelled{}))),
            R"({"id":4,"ok":false,"cancelled":true,"stems":[],"error":null})");
}

// What a whole-song or stems-mode job writes for a given input name.
TEST(AmtOutputFolders, FilesAndResultPathsPerInputName) {
  struct Case {
    const char* input;
    bool stems;
    std::vector<std::string> files;
    std::string midi;                           // result midiPath
    std::vector<std::string> track_audio;       // per track
    std::vector<std::string> track_midi;        // per track ("null" without notes)
    std::vector<std::string> song_midi_tracks;  // tracks in the file of all parts
  };
  // In stems mode the folder holds no copy of the input. For "bass.mp3" the song takes "bass.mid",
  // so the bass part's MIDI moves to "bass-part.mid", while "bass.wav" clashes with nothing and
  // stays. Drums and other have no notes, so they get an audio file but no MIDI, and no track in
  // the song's file.
  const std::vector<Case> cases = {
      {"Song.MP3", false, {"Song.mid", "Song.musicxml", "source.mp3", "notes.mid"}, "Song.mid",
       {"source.mp3"}, {"notes.mid"}, {"notes"}},
      {"noext", false, {"noext.mid", "noext.musicxml", "source.wav", "notes.mid"}, "noext.mid",
       {"source.wav"}, {"notes.mid"}, {"notes"}},
      {".hidden", false, {".hidden.mid", ".hidden.musicxml", "source.wav", "notes.mid"},
       ".hidden.mid", {"source.wav"}, {"notes.mid"}, {"notes"}},
      {"notes.wav", false, {"notes.mid", "notes.musicxml", "source.wav", "notes-part.mid"},
       "notes.mid", {"source.wav"}, {"notes-part.mid"}, {"notes"}},
      // An input named like the song's own files keeps them: its copy moves aside.
      {"source.mid", false, {"source.mid", "source.musicxml", "source-audio.mid", "notes.mid"},
       "source.mid", {"source-audio.mid"}, {"notes.mid"}, {"notes"}},
      {"source.musicxml", false,
       {"source.mid", "source.musicxml", "source-audio.musicxml", "notes.mid"}, "source.mid",
       {"source-audio.musicxml"}, {"notes.mid"}, {"notes"}},
      {"Song.MP3", true,
       {"Song.mid", "Song.musicxml", "drums.wav", "bass.wav", "other.wav", "vocals.wav", "bass.mid",
        "vocals.mid"},
       "Song.mid", {"drums.wav", "bass.wav", "other.wav", "vocals.wav"},
       {"null", "bass.mid", "null", "vocals.mid"}, {"bass", "vocals"}},
      {"bass.mp3", true,
       {"bass.mid", "bass.musicxml", "drums.wav", "bass.wav", "other.wav", "vocals.wav",
        "bass-part.mid", "vocals.mid"},
       "bass.mid", {"drums.wav", "bass.wav", "other.wav", "vocals.wav"},
       {"null", "bass-part.mid", "null", "vocals.mid"}, {"bass", "vocals"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.stems ? " stems" : " song"));
    // A new harness per row restarts the job ids and the folders, so files of an earlier row can't
    // satisfy a later one.
    EngineHarness h;
    h.install_stems_model();
    // Indexes 1 and 3 are bass and vocals in the default stem order. Whole-song rows keep the
    // backend's default notes.
    h.backend->notes_for = c.stems ? notes_for_stems({1, 3}) : h.backend->notes_for;
    auto in = h.input(c.input, "original bytes");
    run_one(h, in, c.stems);
    fs::path dir = h.job_dir(1);
    EXPECT_THAT(files_in(dir), UnorderedElementsAreArray(c.files));
    auto p = last_result(h);
    // Stops here if the job failed, and prints the payload, since the fields read below belong to
    // a successful result.
    ASSERT_EQ(p["ok"], true) << lirra::dump_compact(p);
    const auto& r = p["result"];
    EXPECT_EQ(r["midiPath"], lirra::path_display(dir / c.midi));
    // The score shares the MIDI file's base name. That holds for these short inputs, but not for
    // long ones, where the score name is cut earlier.
    EXPECT_EQ(file_of(r["xmlPath"]), fs::path(c.midi).stem().string() + ".musicxml");
    ASSERT_EQ(r["tracks"].size(), c.track_audio.size());
    for (size_t i = 0; i < c.track_audio.size(); ++i) {
      EXPECT_EQ(r["tracks"][i]["audioPath"], lirra::path_display(dir / c.track_audio[i]));
      EXPECT_EQ(file_of(r["tracks"][i]["midiPath"]), c.track_midi[i]);
    }
    EXPECT_EQ(r["stems"], c.stems);
    auto written = h.backend->written();
    // Looks at the content handed to the writer, not just the file name: the song's file has one
    // named track per part with notes.
    EXPECT_EQ(written[dir / c.midi].track_names, c.song_midi_tracks);
    for (const auto& m : c.track_midi) {
      if (m != "null") {
        // A part's own file names its single track "track", whatever the part is called.
        EXPECT_THAT(written[dir / m].track_names, ElementsAre("track"));
      }
    }
    // The source copy must hold the input's bytes unchanged, even where its extension was
    // lower-cased.
    if (!c.stems) {
      std::ifstream copy(dir / c.track_audio[0]);
      std::string bytes((std::istreambuf_iterator<char>(copy)), {});
      EXPECT_EQ(bytes, "original bytes");
    }
  }
}

// A song with the longest legal name: every job writes every one of its files
// and names them in its result.
TEST(AmtOutputFolders, ASongWithTheLongestLegalNameGetsEveryFile) {
  const std::string base = repeat(kWidths[1], 125) + "x";  // 251 bytes
  const std::string cut = repeat(kWidths[1], 123);          // 246 bytes
  // With ".wav" this stem would need 257 bytes, so its files are cut to 251 letters plus the
  // ending. It stands at index 1, which has notes in stems mode, so its MIDI name is cut too.
  const std::string long_stem = repeat("s", 253);
  struct Case {
    const char* label;
    bool stems, separation;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"whole song", false, false, {base + ".mid", cut + ".musicxml", "source.wav", "notes.mid"}},
      {"stems mode", true, false,
       {base + ".mid", cut + ".musicxml", "drums.wav", repeat("s", 251) + ".wav", "other.wav",
        "vocals.wav", repeat("s", 251) + ".mid", "vocals.mid"}},
      {"separation", false, true,
       {"drums.wav", repeat("s", 251) + ".wav", "other.wav", "vocals.wav", "instrumental.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    h.install_stems_model();
    h.backend->stem_names = {"drums", long_stem, "other", "vocals"};
    if (c.stems) h.backend->notes_for = notes_for_stems({1, 3});
    const fs::path in = h.input(base + ".wav", "original bytes");
    run_one(h, in, c.stems, c.separation);
    auto p = last_result(h);
    ASSERT_EQ(p["ok"], true) << lirra::dump_compact(p);
    const fs::path dir = h.job_dir(1);
    EXPECT_THAT(files_in(dir), UnorderedElementsAreArray(c.files));
    // Comparing this list with the same expected files as the folder shows both directions: the
    // result names no file that is absent, and no file is left unnamed.
    std::vector<std::string> named;  // every file the result names
    if (c.separation) {
      for (const auto& f : p["stems"]) named.push_back(file_of(f["path"]));
    } else {
      named = {file_of(p["result"]["midiPath"]), file_of(p["result"]["xmlPath"])};
      for (const auto& t : p["result"]["tracks"]) {
        named.push_back(file_of(t["audioPath"]));
        // Stems without notes have a null MIDI path and no such file, so they add nothing to the
        // list.
        if (!t["midiPath"].is_null()) named.push_back(file_of(t["midiPath"]));
      }
    }
    EXPECT_THAT(named, UnorderedElementsAreArray(c.files));
  }
}

TEST(AmtOutputFolders, StemsModeTracksKeepTheStemOrderAndDrumsAreNotTranscribed) {
  EngineHarness h;
  h.install_stems_model();
  h.backend->notes_for = notes_for_stems({1, 3});
  // Without a tempo estimate the result must say null, while the written files still need a number
  // and get 120.
  h.backend->tempo = std::nullopt;
  run_one(h, h.input("Song.mp3"), true);
  auto r = last_result(h)["result"];
  std::vector<std::string> names;
  for (const auto& t : r["tracks"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ElementsAre("drums", "bass", "other", "vocals"));
  EXPECT_EQ(r["tracks"][0]["notes"].size(), 0u);
  EXPECT_EQ(lirra::dump_compact(r["tracks"][1]["notes"]),
            R"([{"start":0.1,"end":0.6,"pitch":41,"amplitude":0.5}])");
  EXPECT_EQ(r["duration"], 1.0);
  EXPECT_TRUE(r["tempo"].is_null());
  EXPECT_EQ(r["key"], "A minor");
  // The tempo estimate sees the drums' empty activation; the files use 120.
  EXPECT_THAT(h.backend->tempo_rows(), ElementsAre(0u, 86u, 86u, 86u));
  auto written = h.backend->written();
  fs::path dir = h.job_dir(1);
  EXPECT_EQ(written[dir / "Song.mid"].bpm, 120.0);
  EXPECT_EQ(written[dir / "Song.musicxml"].bpm, 120.0);
  // A minor has no sharps or flats, hence zero fifths.
  EXPECT_EQ(written[dir / "Song.musicxml"].fifths, 0);
  EXPECT_EQ(written[dir / "drums.wav"].audio.left.front(), 0.1f);
  // One progress bar: separation 0..1, then one window per transcribed stem.
  std::vector<std::string> progress;
  for (const auto& l : h.sink->lines()) {
    // The 13 drops the event name and the separator after it, leaving the JSON. It has to change
    // along with the length of that name.
    if (l.rfind(app::event::kAmtProgress, 0) == 0) progress.push_back(l.substr(13));
  }
  // The total of 4 is one separation chunk plus one window for each of the three transcribed
  // stems; drums add nothing.
  EXPECT_THAT(progress, ElementsAre(R"({"id":1,"done":1,"total":4})", R"({"id":1,"done":2,"total":4})",
                                    R"({"id":1,"done":3,"total":4})", R"({"id":1,"done":4,"total":4})"));
}

TEST(AmtOutputFolders, WholeSongConvertsOtherRatesAndMeasuresTheConvertedSignal) {
  EngineHarness h;
  h.backend->decoded_rate = 44100;
  h.backend->decoded_samples = 44100 * 3;
  run_one(h, h.input("a.flac"), false);
  // 44100 × 3 samples at 44100 Hz last three seconds, and conversion must not change that.
  // Dividing the sample count of one signal by the rate of the other would give a different
  // figure.
  EXPECT_EQ(last_result(h)["result"]["duration"], 3.0);
  EXPECT_THAT(h.backend->calls(), ::testing::Contains("resample 44100"));
}

TEST(AmtOutputFolders, NoNotesFailsAndLeavesAnEmptyFolder) {
  EngineHarness h;
  h.backend->notes_for = [](float) { return std::vector<amt::NoteEvent>{}; };
  run_one(h, h.input("quiet.wav"), false);
  auto p = last_result(h);
  EXPECT_EQ(p["error"], "no notes detected in this track");
  // Needed beside the next check, since files_in is also empty for a missing folder.
  EXPECT_TRUE(fs::is_directory(h.job_dir(1)));
  EXPECT_TRUE(files_in(h.job_dir(1)).empty());
  // A job that fails must not emit a usage event.
  for (const auto& n : h.sink->names()) EXPECT_NE(n.rfind("usage:", 0), 0u) << n;
}

TEST(AmtOutputFolders, StepFailuresGiveTheirOutermostText) {
  struct Case {
    const char* label;
    std::function<void(EngineHarness&)> setup;
    std::string error;  // "{dir}" stands for the job folder
  };
  // The expected texts name the step and the path and leave out the underlying cause. Each row
  // breaks one step, so its error can't come from another.
  const std::vector<Case> cases = {
      {"song midi", [](EngineHarness& h) { h.backend->failing_writes = {"Song.mid"}; },
       "writing {dir}/Song.mid"},
      {"part midi", [](EngineHarness& h) { h.backend->failing_writes = {"notes.mid"}; },
       "writing {dir}/notes.mid"},
      // A score that cannot be written fails the job: no success without it.
      {"score", [](EngineHarness& h) { h.backend->musicxml_fails = true; },
       "writing {dir}/Song.musicxml"},
      {"data folder",
       [](EngineHarness& h) {
         h.local_data_dir = [] { return lirra::Result<fs::path>(lirra::Error("unknown path")); };
       },
       "unknown path"},
      {"folder creation",
       [](EngineHarness& h) {
         // Uses a regular file as the data folder, so creating a folder beneath it fails with the
         // system's own text.
         std::ofstream(h.tmp.path() / "file") << "x";
         fs::path f = h.tmp.path() / "file";
         h.local_data_dir = [f] { return lirra::Result<fs::path>(f); };
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    c.setup(h);
    run_one(h, h.input("Song.wav"), false);
    std::string want = c.error;
    // Rows that fail before a job folder matters have no placeholder and are compared as they
    // stand; 5 is the length of "{dir}".
    if (auto at = want.find("{dir}"); at != std::string::npos) {
      want.replace(at, 5, h.job_dir(1).string());
    }
    EXPECT_EQ(last_result(h)["error"], want);
  }
}

TEST(AmtOutputFolders, SeparationWritesEveryStemAndTheInstrumentalSum) {
  struct Case {
    std::vector<std::string> stems;
    std::vector<std::string> files;
    float left, right;  // instrumental sample, 0 when none
  };
  // Stem k carries 0.1 × (k + 1) on the left and a tenth of that on the right, and the
  // instrumental adds up the stems other than vocals. Four stems give 0.1 + 0.2 + 0.3 = 0.6, six
  // give 0.1 + 0.2 + 0.3 + 0.5 + 0.6 = 1.7. Without a vocals stem no instrumental is written.
  const std::vector<Case> cases = {
      {{"drums", "bass", "other", "vocals"},
       {"drums", "bass", "other", "vocals", "instrumental"}, 0.6f, 0.06f},
      {{"drums", "bass", "other", "vocals", "guitar", "piano"},
       {"drums", "bass", "other", "vocals", "guitar", "piano", "instrumental"}, 1.7f, 0.17f},
      {{"drums", "bass", "other", "piano"}, {"drums", "bass", "other", "piano"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stems.size());
    EngineHarness h;
    h.install_stems_model();
    h.backend->stem_names = c.stems;
    run_one(h, h.input("Song.mp3"), false, true);
    auto p = last_result(h);
    ASSERT_EQ(p["ok"], true);
    std::vector<std::string> names;
    for (const auto& f : p["stems"]) {
      names.push_back(f["name"]);
      EXPECT_EQ(f["path"], lirra::path_display(h.job_dir(1) / (names.back() + ".wav")));
    }
    EXPECT_EQ(names, c.files);
    if (c.left != 0) {
      auto mix = h.backend->written()[h.job_dir(1) / "instrumental.wav"].audio;
      // The sizes are asserted first because the checks below index up to the last sample, 44099.
      ASSERT_EQ(mix.left.size(), 44100u);
      ASSERT_EQ(mix.right.size(), 44100u);
      EXPECT_FLOAT_EQ(mix.left[123], c.left);
      EXPECT_FLOAT_EQ(mix.right[44099], c.right);
    }
    std::vector<std::string> usage;
    for (const auto& n : h.sink->names()) {
      if (n.rfind("usage:", 0) == 0) usage.push_back(n);
    }
    EXPECT_THAT(usage, ElementsAre("usage:separate_run"));
  }
}

TEST(AmtOutputFolders, AFailedStemWriteKeepsTheEarlierFiles) {
  EngineHarness h;
  h.install_stems_model();
  h.backend->failing_writes = {"other.wav"};
  run_one(h, h.input("Song.mp3"), false, true);
  auto p = last_result(h);
  EXPECT_EQ(lirra::dump_compact(p),
            R"({"id":1,"ok":false,"cancelled":false,"stems":[],"error":"writing )" +
                h.job_dir(1).string() + R"(/other.wav"})");
  // Stems are written in order, so drums and bass are on disk before "other" fails, and vocals and
  // the instrumental are never written. The result still lists no stems, although two files
  // remain.
  EXPECT_THAT(files_in(h.job_dir(1)), UnorderedElementsAreArray({"drums.wav", "bass.wav"}));
}

TEST(AmtOutputFolders, ACancelledSeparationMakesNoFolder) {
  EngineHarness h;
  h.install_stems_model();
  // Three chunks' worth of frames, so that done == 1 arrives while work is still left to cancel.
  h.backend->stereo_frames = 257985 * 3;
  h.backend->before_progress = [&](const std::string&, uint64_t done, uint64_t) {
    if (done == 1) cancel_job(*h.shared, 1);
  };
  run_one(h, h.input("Song.mp3"), false, true);
  EXPECT_EQ(lirra::dump_compact(last_result(h)),
            R"({"id":1,"ok":false,"cancelled":true,"stems":[],"error":null})");
  // Shows that the folder is not made before separation has finished. The slot must also be back
  // at 0, or the old request would linger after its job.
  EXPECT_FALSE(fs::exists(h.job_dir(1)));
  EXPECT_EQ(h.shared->cancel_slot.load(), 0u);
}

}  // namespace
