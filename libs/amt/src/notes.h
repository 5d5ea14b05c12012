// Note creation: turns the model's activation matrices into notes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "amt/amt.h"
#include "audio/geometry.h"
#include "lirra/num.h"

namespace amt {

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

// Turns one recording's activations into notes: optional frequency limits,
// optional onsets derived from rises of the note activations, onset peak
// picking, tracking of each onset through the note activations, optional notes
// seeded from the strongest activation left over, optional pitch bends from the
// contour matrix, and frame indices converted to seconds with frame_time().
//
// Expects the shapes of the model's output: note and onset frames × 88,
// contour frames × 264, all with the same rows. The output is read only. The
// notes come in the order they were made (onset notes, then seeded notes), not
// sorted; sort with compare_notes when an order is needed. frame_threshold must
// not be negative (the seeding pass relies on it to end).
std::vector<NoteEvent> create_notes(const ModelOutput& output, const NoteOptions& options);

namespace detail {

// A note in frame units; end_frame is exclusive.
struct FrameNote {
  uint64_t start_frame = 0;
  uint64_t end_frame = 0;
  uint8_t pitch = 0;
  double amplitude = 0;
  std::optional<std::vector<int32_t>> pitch_bends;
};

// create_notes before the conversion to seconds.
std::vector<FrameNote> create_frame_notes(const ModelOutput& output, const NoteOptions& options);

// The shortest note length in frames, exclusive: a note must last more than
// this many frames (86 frames per second).
uint64_t min_note_frames(double min_note_ms);

// One bend per frame start..end-1 of a note on `pitch`, in thirds of a
// semitone, read from the contour matrix.
std::vector<int32_t> pitch_bends(const FrameMatrix& contour, uint8_t pitch, uint64_t start_frame,
                                 uint64_t end_frame);

}  // namespace detail
}  // namespace amt
