// Reading whole files, and writing files so that they are never half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lirra/error.h"

namespace lirra {

// The whole content of the file at `path`. Errors read "{os text}" with the
// context "reading {path}".
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: writes a hidden temporary file in
// the same folder (created exclusively, flushed and synced), then renames it
// over `path`. On failure the old file stays as it was and the temporary is
// removed. The error is the operating system's text.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Creates the file at `path` holding `bytes`, whole or not at all, and fails
// when anything by that name exists already (so the first of several writers
// wins and a reader never sees a half-written file).
Result<void> create_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace lirra
