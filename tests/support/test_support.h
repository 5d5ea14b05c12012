// Helpers shared by the libraries' tests: fixture paths
// and running a command-line tool.
#pragma once

#include <gtest/gtest.h>

#include "temp_dir.h"
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace stems_test {

inline std::filesystem::path model(const std::string& name) {
  return std::filesystem::path(LIRRA_TEST_DATA_DIR) / (name + ".onnx");
}

// A fresh folder under LIRRA_TEST_TMP (or the system's), removed at the end.
using lirra_test::TempDir;

inline std::vector<unsigned char> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), {});
}

inline void write_bytes(const std::filesystem::path& p, const void* data, size_t size) {
  std::ofstream f(p, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Runs a shell command quietly; true on exit status 0.
inline bool run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace stems_test
