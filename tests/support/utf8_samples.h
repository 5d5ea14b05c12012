// Text for tests of names measured in bytes.
#pragma once

#include <cstddef>
#include <string>

namespace lirra_test {

// `count` times `ch`.
inline std::string repeat(const std::string& ch, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += ch;
  return out;
}

// Characters of one to four bytes in UTF-8.
inline const std::string kWidths[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5"};

}  // namespace lirra_test
