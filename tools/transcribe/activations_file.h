// The activation matrices of one recording in a file: what the model found,
// kept so that note creation can run on it again (the model tools' threshold
// and offset searches) without the model.
//
// Layout, all little-endian: the 8 bytes "LIRRAACT"; six unsigned 64-bit
// numbers: format version (1), the recording's samples at 22050 Hz, rows, and
// the columns of note, onset and contour (88, 88, 264); then the note, onset
// and contour matrices, row-major 32-bit floats, one after the other.
#pragma once

#include <cstdint>
#include <filesystem>

#include "amt/amt.h"
#include "lirra/error.h"

namespace transcribe_tool {

// Writes the file whole or not at all. Errors: "writing {path}" over the
// system's text.
lirra::Result<void> write_activations(const std::filesystem::path& path,
                                      const amt::Activations& activations);

// Errors: "reading {path}" over the system's text, or over "not an
// activations file", "unsupported version {}", "columns {} {} {}, expected 88
// 88 264", "{} bytes for {} rows".
lirra::Result<amt::Activations> read_activations(const std::filesystem::path& path);

}  // namespace transcribe_tool
