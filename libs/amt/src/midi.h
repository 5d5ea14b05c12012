// Standard MIDI File output (format 1, 220 ticks per quarter note): a tempo
// track, then one track per NoteTrack with its name, program and notes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "amt/amt.h"
#include "lirra/error.h"

namespace amt {

inline constexpr uint16_t kMidiTicksPerQuarter = 220;

// The whole file as bytes. Fails only on the format's own limits: "track
// count exceeds 16 bit range", "midi chunk size exceeds 32 bit range", and
// "midi delta time exceeds 28 bit range" for a gap between two events of a
// track that a variable-length quantity of four bytes cannot hold.
lirra::Result<std::vector<uint8_t>> encode_midi(const std::vector<NoteTrack>& tracks, double bpm);

// write_midi_file (amt.h) writes it.

}  // namespace amt
