// Tempo and key estimation over a whole song.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "amt/amt.h"
#include "audio/geometry.h"

namespace amt {

// Rows per second of a stitched activation matrix: every model window adds
using audio::kStitchedRowsPerSecond;

// One tempo in quarter notes per minute from the onset matrices of all parts
// of a song (in part order), read from the autocorrelation of their summed
// onset envelope over lags of 25 to 86 rows (about 208 down to 60 bpm).
// Matrices without rows are ignored; nothing comes back when no matrix has
// rows, when the common length is under 86 rows, or when the envelope does not
// vary. The matrices are not copied; null pointers are ignored.
std::optional<double> estimate_tempo(std::span<const FrameMatrix* const> onsets);
// The same for matrices held by value.
std::optional<double> estimate_tempo(const std::vector<FrameMatrix>& onsets);

// The key whose Krumhansl–Kessler profile best matches the notes' pitch-class
// histogram, weighted by duration times amplitude. Nothing when there are no
// notes. Notes whose weight is not a finite number are left out.
std::optional<KeyEstimate> estimate_key(const std::vector<NoteEvent>& notes);

// Element i is histogram[(i + k) mod 12].
std::array<double, 12> rotate_pitch_classes(const std::array<double, 12>& histogram, unsigned k);

// "C# minor", "A major", …: sharps only. tonic must be 0..11.
std::string key_name(uint8_t tonic, bool minor);

// The key signature in fifths (sharps positive, flats negative), -6..6.
// tonic must be 0..11.
int8_t key_fifths(uint8_t tonic, bool minor);

}  // namespace amt
