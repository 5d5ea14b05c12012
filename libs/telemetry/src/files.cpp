/*
 * Reads whole files and hands replacing and removing to the shared file library, reducing errors
 * to an empty result, false or silence.
 */
#include "files.h"

#include "lirra/files.h"
#include "lirra/platform.h"

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace telemetry::detail {

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked. An empty file sets the fail bit of the string stream alone,
  // so it gives an empty string, not nothing.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool write_file_replacing(const fs::path& path, std::string_view content) {
  return lirra::write_file_atomic(path, content).ok();
}

void remove_file(const fs::path& path) {
  lirra::remove_file(path);  // a folder of that name is left alone
}

}  // namespace telemetry::detail
