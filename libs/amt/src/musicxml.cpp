/*
 * Turns note tracks with times in seconds into a MusicXML score in 4/4 on a grid of sixteenths.
 * Notes are sorted into parts, and one grid phase is fitted to the starts of all parts together.
 * Each part then passes through chords, a timeline of chords and rests, and measures cut at the
 * barlines, which the Writer prints as text. Parts hold pointers into the caller's tracks, so
 * those must stay alive and unchanged until rendering ends.
 */
#include "musicxml.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "midi.h"
#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/num.h"
#include "lirra/platform.h"

namespace amt {
namespace {

constexpr uint64_t kMeasure = 16;  // sixteenths per 4/4 measure
// Caps grid_phase at 64 passes over the starts, so its time grows linearly with the notes, not
// with their square.
constexpr size_t kPhaseCandidates = 64;

// The notes are borrowed from the caller's tracks. `treble` decides only the clef.
struct XmlPart {
  std::string name;
  std::vector<const NoteEvent*> notes;
  bool treble = true;
};

// A note in sixteenths from the grid's phase, with the end exclusive. The default ordering
// compares start first, then end, then pitch; make_chords needs equal starts to be neighbours.
struct GridNote {
  uint64_t start;
  uint64_t end;
  uint8_t pitch;
  auto operator<=>(const GridNote&) const = default;
};

// Pitches that start together and share one end. A chord whose start is not below its end is
// silent and gets skipped later.
struct GridChord {
  uint64_t start;
  uint64_t end;
  std::vector<uint8_t> pitches;
};

// A stretch of one measure, or of the whole timeline before make_measures cuts it. The tie flags
// say whether the sound goes on into the next measure or comes from the previous one.
struct MeasureItem {
  std::optional<std::vector<uint8_t>> pitches;  // absent for a rest
  uint64_t duration;
  bool tie_start = false;
  bool tie_stop = false;
};

using Measure = std::vector<MeasureItem>;

// A single track is split at pitch 60 into a treble and a bass part, and a half without notes is
// left out. Several tracks give one part each, skipping empty ones. With no notes at all the
// result is empty, which render_musicxml reports as an error.
std::vector<XmlPart> make_parts(const std::vector<NoteTrack>& tracks) {
  std::vector<XmlPart> parts;
  if (tracks.size() == 1) {
    const NoteTrack& t = tracks.front();
    XmlPart treble{t.name + " (treble)", {}, true};
    XmlPart bass{t.name + " (bass)", {}, false};
    for (const auto& n : t.notes) (n.pitch >= 60 ? treble : bass).notes.push_back(&n);
    if (!treble.notes.empty()) parts.push_back(std::move(treble));
    if (!bass.notes.empty()) parts.push_back(std::move(bass));
    return parts;
  }
  for (const auto& t : tracks) {
    if (t.notes.empty()) continue;
    XmlPart p{t.name, {}, true};
    std::vector<uint8_t> pitches;
    for (const auto& n : t.notes) {
      p.notes.push_back(&n);
      pitches.push_back(n.pitch);
    }
    std::sort(pitches.begin(), pitches.end());
    // The upper median picks the clef: for pitches 55 and 64 it is index 1, so 64 and treble.
    p.treble = pitches[pitches.size() / 2] >= 60;
    parts.push_back(std::move(p));
  }
  return parts;
}

// Non-negative remainder: the remainder with the sign of the dividend, plus
// the divisor when negative.
double positive_mod(double x, double m) {
  double r = std::fmod(x, m);
  // With x = -0.03 and m = 0.125 the remainder is -0.03, which becomes 0.095.
  return r < 0 ? r + m : r;
}

uint64_t grid_index(double x) { return lirra::round_to_unsigned<uint64_t>(x); }

// Snaps notes to the grid and merges them into a single line of chords that never overlap. With z
// = 0.125 and phase 0.02, a note from 0.27 to 0.29 s lands on 2 at both ends and is stretched to
// 2–3.
std::vector<GridChord> make_chords(const XmlPart& part, double phase, double z) {
  std::vector<GridNote> grid;
  grid.reserve(part.notes.size());
  for (const NoteEvent* n : part.notes) {
    uint64_t start = grid_index((n->start - phase) / z);
    uint64_t end = grid_index((n->end - phase) / z);
    // Every note lasts at least one sixteenth. At the largest index start + 1 would wrap to 0, so
    // such a note is left as it is.
    if (start != std::numeric_limits<uint64_t>::max()) end = std::max(end, start + 1);
    grid.push_back({start, end, n->pitch});
  }
  std::sort(grid.begin(), grid.end());

  std::vector<GridChord> chords;
  for (const GridNote& g : grid) {
    if (!chords.empty() && chords.back().start == g.start) {
      GridChord& c = chords.back();
      // One chord has one duration, so its shortest note sets the end and longer ones are cut.
      c.end = std::min(c.end, g.end);
      if (std::find(c.pitches.begin(), c.pitches.end(), g.pitch) == c.pitches.end()) c.pitches.push_back(g.pitch);
    } else {
      chords.push_back({g.start, g.end, {g.pitch}});
    }
  }
  // A chord still sounding when the next begins is cut there: 0–8 followed by a start at 4 becomes
  // 0–4. Starts strictly increase, so the cut leaves at least one sixteenth.
  for (size_t i = 0; i + 1 < chords.size(); ++i) {
    if (chords[i + 1].start < chords[i].end) chords[i].end = chords[i + 1].start;
  }
  return chords;
}

// Where the part's last sounding chord ends, in sixteenths.
uint64_t timeline_end(const std::vector<GridChord>& chords) {
  uint64_t end = 0;
  for (const auto& c : chords) {
    // Chords are in order and do not overlap, so the last one taken has the greatest end.
    if (c.start < c.end) end = c.end;
  }
  return end;
}

// Fills the gaps between chords with rests, starting from 0: chords at 4–6 and 8–9 give a rest of
// 4, a chord of 2, a rest of 2 and a chord of 1.
std::vector<MeasureItem> make_timeline(const std::vector<GridChord>& chords) {
  std::vector<MeasureItem> items;
  uint64_t cursor = 0;
  for (const GridChord& c : chords) {
    if (!(c.start < c.end)) continue;
    if (c.start > cursor) items.push_back({std::nullopt, c.start - cursor});
    std::vector<uint8_t> pitches = c.pitches;
    std::sort(pitches.begin(), pitches.end());
    items.push_back({std::move(pitches), c.end - c.start});
    cursor = c.end;
  }
  // A part without a sounding chord still gets one measure of rest.
  if (items.empty()) items.push_back({std::nullopt, kMeasure});
  return items;
}

// Cuts items at barlines. A chord of 10 that begins at position 12 gives 4 with a tie start, then
// 6 in the next measure with a tie stop.
std::vector<Measure> make_measures(const std::vector<MeasureItem>& timeline) {
  std::vector<Measure> measures(1);
  uint64_t fill = 0;
  for (const MeasureItem& item : timeline) {
    uint64_t remaining = item.duration;
    bool carry = false;
    while (remaining > 0) {
      const uint64_t room = kMeasure - fill;
      const uint64_t take = std::min(room, remaining);
      // An item that ends exactly on the barline needs no tie, hence the strict comparison; rests
      // are never tied.
      const bool tie_start = item.pitches.has_value() && remaining > room;
      measures.back().push_back({item.pitches, take, tie_start, carry});
      remaining -= take;
      fill += take;
      carry = tie_start;
      // The next measure is opened as soon as one is full, so a timeline ending on a barline
      // leaves an empty measure, which is dropped below.
      if (fill == kMeasure) {
        measures.emplace_back();
        fill = 0;
      }
    }
  }
  if (fill > 0) {
    measures.back().push_back({std::nullopt, kMeasure - fill});
  } else {
    measures.pop_back();
  }
  return measures;
}

struct NoteValue {
  uint64_t sixteenths;
  const char* type;
  bool dotted;
};

// Must stay in descending order and end with 1: split_values takes the first value that fits, and
// would loop forever on a remainder that nothing fits.
constexpr NoteValue kNoteValues[] = {
    {16, "whole", false}, {12, "half", true},   {8, "half", false},  {6, "quarter", true},
    {4, "quarter", false}, {3, "eighth", true}, {2, "eighth", false}, {1, "16th", false},
};

// Greedy split into writable note lengths, largest first: 11 becomes 8 + 3, and 5 becomes 4 + 1.
std::vector<const NoteValue*> split_values(uint64_t duration) {
  std::vector<const NoteValue*> values;
  while (duration > 0) {
    for (const NoteValue& v : kNoteValues) {
      if (v.sixteenths <= duration) {
        values.push_back(&v);
        duration -= v.sixteenths;
        break;
      }
    }
  }
  return values;
}

struct Spelling {
  char step;
  int alter;
};

constexpr Spelling kSharps[12] = {{'C', 0}, {'C', 1}, {'D', 0}, {'D', 1}, {'E', 0}, {'F', 0},
                                  {'F', 1}, {'G', 0}, {'G', 1}, {'A', 0}, {'A', 1}, {'B', 0}};
// Both tables are indexed by pitch modulo 12. Pitch 61 is C with alter 1 in the sharp table and D
// with alter -1 here.
constexpr Spelling kFlats[12] = {{'C', 0}, {'D', -1}, {'D', 0}, {'E', -1}, {'E', 0}, {'F', 0},
                                 {'G', -1}, {'G', 0}, {'A', -1}, {'A', 0}, {'B', -1}, {'B', 0}};

// Enough for element content, not for attribute values, since quotes stay as they are. Working by
// bytes leaves UTF-8 intact, because these three characters never occur inside a multibyte
// sequence.
std::string escape_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The exact value of `x` correctly rounded to `decimals` places (ties to
// even), without exponent.
std::string fixed(double x, int decimals) {
  // Handled before snprintf, whose spelling of NaN differs between C libraries.
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  char buf[400];  // the largest double has 309 digits before the point
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  // snprintf returns the length it wanted, or a negative number on failure; the clamp keeps the
  // string inside the buffer.
  return std::string(buf, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

class Writer {
 public:
  Writer() { out_.reserve(65536); }

  void line(int indent, std::string_view text) {
    out_.append(static_cast<size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }

  // Writes one note element per pitch for each value the duration splits into. The item's own ties
  // apply only at the outer ends; between the pieces ties are added here, so an untied chord of 5
  // becomes a quarter with a tie start and a sixteenth with a tie stop.
  void item(const MeasureItem& item, const Spelling* table) {
    const auto values = split_values(item.duration);
    for (size_t k = 0; k < values.size(); ++k) {
      const NoteValue& v = *values[k];
      if (!item.pitches) {
        line(3, "<note>");
        line(4, "<rest/>");
        duration_and_type(v, false, false);
        line(3, "</note>");
        continue;
      }
      const bool stop = k > 0 || item.tie_stop;
      const bool start = k + 1 < values.size() || item.tie_start;
      for (size_t p = 0; p < item.pitches->size(); ++p) {
        const uint8_t pitch = (*item.pitches)[p];
        const Spelling s = table[pitch % 12];
        line(3, "<note>");
        // Marks the note as sounding with the one before it; otherwise a reader would place it
        // after that note.
        if (p > 0) line(4, "<chord/>");
        std::string text = "<pitch><step>";
        text += s.step;
        text += "</step>";
        if (s.alter != 0) text += "<alter>" + std::to_string(s.alter) + "</alter>";
        // MIDI pitch 60 gives 60 / 12 - 1 = 4, the octave of middle C.
        text += "<octave>" + std::to_string(static_cast<int>(pitch / 12) - 1) + "</octave></pitch>";
        line(4, text);
        duration_and_type(v, stop, start);
        // MusicXML separates the sounding tie, written with the duration, from the drawn one, so
        // both are needed.
        if (stop || start) {
          std::string n = "<notations>";
          if (stop) n += "<tied type=\"stop\"/>";
          if (start) n += "<tied type=\"start\"/>";
          n += "</notations>";
          line(4, n);
        }
        line(3, "</note>");
      }
    }
  }

  // Moves the text out, so the writer has to be given up with std::move.
  std::string take() && { return std::move(out_); }

 private:
  // MusicXML fixes the order of a note's children: duration, ties, type, dot, with the notations
  // after them.
  void duration_and_type(const NoteValue& v, bool tie_stop, bool tie_start) {
    line(4, "<duration>" + std::to_string(v.sixteenths) + "</duration>");
    if (tie_stop) line(4, "<tie type=\"stop\"/>");
    if (tie_start) line(4, "<tie type=\"start\"/>");
    line(4, std::string("<type>") + v.type + "</type>");
    if (v.dotted) line(4, "<dot/>");
  }

  std::string out_;
};

}  // namespace

namespace musicxml_detail {

// Length of a sixteenth in seconds, 0.125 at 120 bpm. Limiting the tempo to 20–300 keeps it
// between 0.05 and 0.75, so a zero or negative tempo cannot spoil the divisions by it.
double sixteenth_seconds(double bpm) {
  double tempo = bpm;
  if (tempo < 20.0) tempo = 20.0;
  if (tempo > 300.0) tempo = 300.0;
  return 60.0 / tempo / 4.0;
}

// Tries the offset of each of the first 64 starts and keeps the one with the smallest summed
// distance from all starts to their nearest grid line. For z = 0.125 and starts 0.02, 0.145 and
// 0.30, offset 0.02 costs 0.03 and offset 0.05 costs 0.06, so 0.02 wins. No starts give 0.
double grid_phase(const std::vector<double>& starts, double z) {
  double phase = 0.0;
  double best = std::numeric_limits<double>::max();
  const size_t candidates = std::min(starts.size(), kPhaseCandidates);
  for (size_t i = 0; i < candidates; ++i) {
    const double c = positive_mod(starts[i], z);
    double cost = 0.0;
    for (double t : starts) {
      // Distance is measured around the cell: 0.095 past a line is only 0.03 before the next.
      const double d = positive_mod(t - c, z);
      cost += std::min(d, z - d);
    }
    if (cost < best) {
      best = cost;
      phase = c;
    }
  }
  return phase;
}

}  // namespace musicxml_detail

lirra::Result<std::string> render_musicxml(const std::vector<NoteTrack>& tracks, const MusicXmlOptions& options) {
  const std::vector<XmlPart> parts = make_parts(tracks);
  if (parts.empty()) return lirra::Error("no notes to export");

  const double z = musicxml_detail::sixteenth_seconds(options.bpm);
  std::vector<double> starts;
  for (const auto& p : parts) {
    for (const NoteEvent* n : p.notes) starts.push_back(n->start);
  }
  // One phase for all parts, so that notes played together fall on the same sixteenth in each.
  const double phase = musicxml_detail::grid_phase(starts, z);

  std::vector<std::vector<GridChord>> chords;
  for (const auto& p : parts) {
    chords.push_back(make_chords(p, phase, z));
    const uint64_t end = timeline_end(chords.back());
    // Rounds up to whole measures, so 33 sixteenths count as 3. Checking before make_measures
    // stops a far-off note from filling memory with rests.
    if (end / kMeasure + (end % kMeasure != 0) > kMaxScoreMeasures) {
      return lirra::Error("score exceeds " + std::to_string(kMaxScoreMeasures) + " measures");
    }
  }

  std::vector<std::vector<Measure>> measures;
  size_t measure_count = 0;
  for (const auto& c : chords) {
    measures.push_back(make_measures(make_timeline(c)));
    measure_count = std::max(measure_count, measures.back().size());
  }
  // Notation programs expect every part to have the same number of measures.
  for (auto& m : measures) {
    while (m.size() < measure_count) m.push_back({MeasureItem{std::nullopt, kMeasure}});
  }

  // A signature without flats, including zero, spells the black keys as sharps.
  const Spelling* table = options.fifths >= 0 ? kSharps : kFlats;
  Writer w;
  w.line(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  w.line(0,
         "<!DOCTYPE score-partwise PUBLIC \"-//Recordare//DTD MusicXML 3.1 Partwise//EN\" "
         "\"http://www.musicxml.org/dtds/partwise.dtd\">");
  w.line(0, "<score-partwise version=\"3.1\">");
  w.line(1, "<part-list>");
  for (size_t i = 0; i < parts.size(); ++i) {
    w.line(2, "<score-part id=\"P" + std::to_string(i + 1) + "\"><part-name>" + escape_text(parts[i].name) +
                  "</part-name></score-part>");
  }
  w.line(1, "</part-list>");
  for (size_t i = 0; i < parts.size(); ++i) {
    w.line(1, "<part id=\"P" + std::to_string(i + 1) + "\">");
    for (size_t m = 0; m < measures[i].size(); ++m) {
      w.line(2, "<measure number=\"" + std::to_string(m + 1) + "\">");
      // Attributes stay in force until changed, so the first measure of each part is enough.
      if (m == 0) {
        w.line(3, "<attributes>");
        // Four divisions per quarter make one duration unit a sixteenth, so grid lengths are
        // written unscaled.
        w.line(4, "<divisions>4</divisions>");
        w.line(4, "<key><fifths>" + std::to_string(options.fifths) + "</fifths></key>");
        w.line(4, "<time><beats>4</beats><beat-type>4</beat-type></time>");
        w.line(4, parts[i].treble ? "<clef><sign>G</sign><line>2</line></clef>"
                                  : "<clef><sign>F</sign><line>4</line></clef>");
        w.line(3, "</attributes>");
        // The tempo mark goes into the first part only, as it holds for the whole score.
        if (i == 0) {
          w.line(3,
                 "<direction placement=\"above\"><direction-type><metronome><beat-unit>quarter</beat-unit>"
                 "<per-minute>" +
                     fixed(options.bpm, 0) + "</per-minute></metronome></direction-type><sound tempo=\"" +
                     fixed(options.bpm, 2) + "\"/></direction>");
        }
      }
      for (const MeasureItem& item : measures[i][m]) w.item(item, table);
      w.line(2, "</measure>");
    }
    w.line(1, "</part>");
  }
  w.line(0, "</score-partwise>");
  return std::move(w).take();
}

// Rendering comes first, so its errors return before the destination is written and without the
// "writing" prefix, which only write errors carry.
lirra::Result<void> write_musicxml_file(const lirra::Destination& path, const std::vector<NoteTrack>& tracks,
                                        const MusicXmlOptions& options) {
  LIRRA_TRY(const std::string text, render_musicxml(tracks, options));
  return lirra::write_file_atomic(path, text).context("writing " + lirra::path_display(path.path()));
}

}  // namespace amt
