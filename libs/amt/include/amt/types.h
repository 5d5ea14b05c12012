// Types shared across the transcription library and its callers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/geometry.h"
#include "lirra/num.h"
#include "lirra/progress.h"

namespace amt {

using lirra::ProgressFn;

// Row-major frames × bins activations. One row is one model frame of 256
// samples at 22050 Hz.
struct FrameMatrix {
  std::vector<float> data;
  uint64_t rows = 0;
  uint64_t cols = 0;

  FrameMatrix() = default;
  FrameMatrix(uint64_t r, uint64_t c) : data(r * c, 0.0f), rows(r), cols(c) {}

  float get(uint64_t r, uint64_t c) const { return data[r * cols + c]; }
  void set(uint64_t r, uint64_t c, float v) { data[r * cols + c] = v; }
  const float* row(uint64_t r) const { return data.data() + r * cols; }
  float* row(uint64_t r) { return data.data() + r * cols; }
};

// The three activation matrices of one recording; all have the same rows.
struct ModelOutput {
  FrameMatrix note;     // frames × 88, bin b = MIDI note 21 + b
  FrameMatrix onset;    // frames × 88
  FrameMatrix contour;  // frames × 264, three bins per semitone
};

// One detected note.
struct NoteEvent {
  double start = 0;   // seconds
  double end = 0;     // seconds
  uint8_t pitch = 0;  // MIDI note number
  double amplitude = 0;  // 0..1
  // One value per frame of the note, thirds of a semitone relative to pitch.
  std::optional<std::vector<int32_t>> pitch_bends;
};

// A named list of notes: one instrument part.
struct NoteTrack {
  std::string name;
  std::vector<NoteEvent> notes;
};

struct NoteOptions {
  std::optional<double> min_frequency;
  std::optional<double> max_frequency;
  double min_note_ms = 127.7;
  float onset_threshold = 0.5f;
  float frame_threshold = 0.3f;
  bool derive_onsets = true;
  bool with_pitch_bends = true;
  bool seed_from_energy_peaks = true;
};

struct KeyEstimate {
  uint8_t tonic = 0;  // pitch class, 0 = C
  bool minor = false;
};

struct MusicXmlOptions {
  double bpm = 120.0;  // quarter notes per minute
  int8_t fifths = 0;   // key signature
};

using audio::frame_time;

namespace detail {
// Numbers compare as numbers (-0 equals +0); a value that is not a number
// sorts after every number, so the order stays total.
inline int compare_values(double a, double b) {
  const bool na = a != a, nb = b != b;
  if (na || nb) {
    if (na && nb) {
      auto c = lirra::total_cmp(a, b);
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    return na ? 1 : -1;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}
}  // namespace detail

// The order of notes for output: start, end, pitch, amplitude, ascending.
// Total even when a time or amplitude is not a number; use with a stable sort.
inline bool compare_notes(const NoteEvent& a, const NoteEvent& b) {
  if (int c = detail::compare_values(a.start, b.start); c != 0) return c < 0;
  if (int c = detail::compare_values(a.end, b.end); c != 0) return c < 0;
  if (a.pitch != b.pitch) return a.pitch < b.pitch;
  return detail::compare_values(a.amplitude, b.amplitude) < 0;
}

}  // namespace amt
