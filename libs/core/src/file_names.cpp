/*
 * Shortens file names to the platform's byte limit without splitting a UTF-8 character, keeping
 * either the ending or the start whole.
 */
#include "lirra/file_names.h"

#include <climits>

namespace lirra {

static_assert(kMaxFileNameBytes == NAME_MAX, "the limit is the platform's own");

std::string utf8_prefix(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // The byte at `cut` is the first one dropped; while it continues a character, the cut moves
  // back. "aé" (61 C3 A9) limited to 2 bytes becomes "a".
  size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::string fit_file_name(std::string_view name, std::string_view ending) {
  std::string whole = std::string(name) + std::string(ending);
  if (whole.size() <= kMaxFileNameBytes) return whole;
  // No ending we write comes near the limit; should one, the whole is cut.
  if (ending.size() >= kMaxFileNameBytes) return utf8_prefix(whole, kMaxFileNameBytes);
  return utf8_prefix(name, kMaxFileNameBytes - ending.size()) + std::string(ending);
}

std::string fit_file_name_tail(std::string_view start, std::string_view tail) {
  std::string whole = std::string(start) + std::string(tail);
  if (whole.size() <= kMaxFileNameBytes) return whole;
  // Without this check the subtraction below could wrap around.
  if (start.size() >= kMaxFileNameBytes) return utf8_prefix(whole, kMaxFileNameBytes);
  return std::string(start) + utf8_prefix(tail, kMaxFileNameBytes - start.size());
}

}  // namespace lirra
