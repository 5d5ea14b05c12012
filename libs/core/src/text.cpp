/*
 * Trims Unicode white space from both ends; the UTF-8 overload decodes, trims and encodes again,
 * so invalid bytes come back as U+FFFD.
 */
#include "lirra/text.h"

#include "lirra/utf8.h"

namespace lirra {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string trim_white_space(std::u32string_view text) {
  // The kept range is [b, e); all-white text ends with b == e, giving an empty string.
  size_t b = 0, e = text.size();
  while (b < e && is_white_space(text[b])) ++b;
  while (e > b && is_white_space(text[e - 1])) --e;
  return std::u32string(text.substr(b, e - b));
}

std::string trim_white_space(std::string_view text) {
  return encode_utf8(trim_white_space(decode_utf8(text)));
}

}  // namespace lirra
