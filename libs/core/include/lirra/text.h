// White space of Unicode text.
#pragma once

#include <string>
#include <string_view>

namespace lirra {

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// `text` without white space at either end.
std::u32string trim_white_space(std::u32string_view text);
std::string trim_white_space(std::string_view text);

}  // namespace lirra
