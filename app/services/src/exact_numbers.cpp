#include "exact_numbers.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "lirra/platform.h"

namespace app::exact_numbers {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at the start of `s`, or 0 when `s` does not start
// with one. Sets `integer` when it has no fraction and no exponent.
size_t number_length(std::string_view s, bool& integer) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || !digit(s[i])) return 0;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && digit(s[i])) ++i;
  }
  integer = true;
  if (i < s.size() && s[i] == '.') {
    integer = false;
    ++i;
    if (i >= s.size() || !digit(s[i])) return 0;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integer = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return 0;
    while (i < s.size() && digit(s[i])) ++i;
  }
  return i;
}

// Whether the library reads this integer text exactly (64 bits, signed or
// unsigned).
bool fits_64_bits(const std::string& text) {
  errno = 0;
  if (text[0] == '-') {
    (void)std::strtoll(text.c_str(), nullptr, 10);
  } else {
    (void)std::strtoull(text.c_str(), nullptr, 10);
  }
  return errno != ERANGE;
}

}  // namespace

lirra::Result<Protected> protect(std::string_view text) {
  std::string nonce;
  do {
    std::array<std::byte, 8> rnd{};
    LIRRA_TRY_VOID(lirra::random_bytes(rnd));
    nonce = "lirra-number-";
    for (std::byte b : rnd) {
      nonce += "0123456789abcdef"[static_cast<unsigned>(b) >> 4];
      nonce += "0123456789abcdef"[static_cast<unsigned>(b) & 15];
    }
  } while (text.find(nonce) != std::string_view::npos);

  Protected out;
  out.text.reserve(text.size());
  bool in_string = false;
  bool after_token = false;  // the previous character ends a literal or number
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.text += c;
      if (c == '\\' && i + 1 < text.size()) {
        out.text += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      after_token = false;
      out.text += c;
      ++i;
      continue;
    }
    bool integer = false;
    const size_t n = (c == '-' || digit(c)) && !after_token ? number_length(text.substr(i), integer) : 0;
    if (n > 0) {
      std::string number(text.substr(i, n));
      if (!integer || !fits_64_bits(number)) {
        std::string placeholder = "\"" + nonce + "#" + std::to_string(out.numbers.size()) + "\"";
        out.text += placeholder;
        out.numbers.emplace_back(std::move(placeholder), std::move(number));
      } else {
        out.text += number;
      }
      i += n;
      after_token = true;
      continue;
    }
    after_token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '+' || c == '.';
    out.text += c;
    ++i;
  }
  return out;
}

std::string restore(std::string written, const Protected& p) {
  for (const auto& [placeholder, number] : p.numbers) {
    // A placeholder can be in the output once at most (it was one value).
    const size_t at = written.find(placeholder);
    if (at != std::string::npos) written.replace(at, placeholder.size(), number);
  }
  return written;
}

}  // namespace app::exact_numbers
