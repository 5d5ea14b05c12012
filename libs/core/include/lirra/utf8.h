// UTF-8 text: checking, repairing, and conversion to and from code points.
#pragma once

#include <string>
#include <string_view>

namespace lirra {

bool is_valid_utf8(std::string_view text);
// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Code points of UTF-8 `text`; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view cps);

}  // namespace lirra
