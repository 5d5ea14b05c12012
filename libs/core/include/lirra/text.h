// Text as Unicode code points.
#pragma once

#include <string>
#include <string_view>

namespace lirra {

// Code points of UTF-8 `text`; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view cps);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// `text` without white space at either end.
std::u32string trim_white_space(std::u32string_view text);
std::string trim_white_space(std::string_view text);

}  // namespace lirra
