/*
 * Converts between UTF-16 bytes and code points, replaces substrings and makes hexadecimal ids
 * from random bytes. The functions share no state of their own, so each call stands alone.
 */
#include "text.h"

#include <array>
#include <cstddef>
#include <random>

#include "lirra/platform.h"

namespace telemetry::detail {

std::u32string decode_utf16le(const std::vector<uint8_t>& bytes) {
  std::vector<char16_t> units;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  std::u32string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits above 0x10000. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra step of i then skips the second half.
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  return out;
}

std::vector<uint8_t> encode_utf16le(std::u32string_view cps) {
  std::vector<uint8_t> out;
  auto unit = [&](char32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>((u >> 8) & 0xFF));
  };
  for (char32_t c : cps) {
    if (c >= 0x10000) {
      // The reverse split: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give D83D and whose
      // lower ten bits 0x200 give DE00.
      c -= 0x10000;
      unit(0xD800 + (c >> 10));
      unit(0xDC00 + (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}


std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position without moving forward, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search goes on behind the hit in the source text, so inserted text is not searched
    // again. Replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string lower_hex(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // The high half goes first: 0x4F becomes "4f".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string random_hex(size_t n) {
  std::vector<uint8_t> bytes(n);
  if (!lirra::random_bytes(std::as_writable_bytes(std::span(bytes)))) {
    // The OS source failed: fall back to the library's device.
    std::random_device dev;
    // Each draw supplies one byte; its higher bits are dropped.
    for (auto& b : bytes) b = static_cast<uint8_t>(dev());
  }
  return lower_hex(bytes.data(), bytes.size());
}

}  // namespace telemetry::detail
