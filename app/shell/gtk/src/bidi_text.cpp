/*
 * Decodes the text to code points, swaps each formatting control for U+FFFD one for one and
 * encodes the result, so the other characters keep their order.
 */
#include "bidi_text.h"

#include "lirra/utf8.h"

namespace app::gtk {

namespace {

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
         c == 0x061C;
}

}  // namespace

std::string show_bidi_controls(std::string_view utf8) {
  std::u32string cps = lirra::decode_utf8(utf8);
  for (char32_t& c : cps) {
    if (is_bidi_control(c)) c = 0xFFFD;
  }
  return lirra::encode_utf8(cps);
}

}  // namespace app::gtk
