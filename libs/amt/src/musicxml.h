// MusicXML 3.1 partwise output: notes on a sixteenth grid in 4/4 measures,
// chords, ties across barlines and between note values, pitches spelled by
// the key signature.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "amt/amt.h"
#include "lirra/error.h"

namespace amt {

// The longest score the writer builds, in measures per part.
inline constexpr uint64_t kMaxScoreMeasures = 100000;

// The whole document. Fails with "no notes to export" when no part has a
// note, and with "score exceeds 100000 measures" when the notes reach beyond
// that many measures.
lirra::Result<std::string> render_musicxml(const std::vector<NoteTrack>& tracks, const MusicXmlOptions& options);

// write_musicxml_file (amt.h) writes it.

namespace musicxml_detail {
// Seconds of one sixteenth at `bpm`, the tempo limited to 20..300.
double sixteenth_seconds(double bpm);
// The grid offset (0 <= phase < sixteenth) that fits the starts best; the
// first 64 starts are the candidates.
double grid_phase(const std::vector<double>& starts, double sixteenth);
}  // namespace musicxml_detail

}  // namespace amt
