// File helpers of the telemetry files; every error is swallowed by callers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace telemetry::detail {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);
// Replaces `path` with `content` through a temporary file in the same folder
// and a rename; false on any failure (the old file then stays).
bool write_file_replacing(const std::filesystem::path& path, std::string_view content);
void remove_file(const std::filesystem::path& path);

}  // namespace telemetry::detail
