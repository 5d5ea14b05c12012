// Small text helpers shared by the library's sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lirra/text.h"
#include "lirra/utf8.h"

namespace telemetry::detail {

using lirra::decode_utf8;
using lirra::encode_utf8;
// Code points of little-endian UTF-16 bytes; an odd last byte is ignored and
// unpaired surrogates become U+FFFD.
std::u32string decode_utf16le(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> encode_utf16le(std::u32string_view cps);

using lirra::is_white_space;
inline std::u32string trim(std::u32string_view text) { return lirra::trim_white_space(text); }

// Every non-overlapping occurrence of `from`, left to right, replaced by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

std::string lower_hex(const uint8_t* bytes, size_t n);
// n random bytes as lower-case hexadecimal (2n characters).
std::string random_hex(size_t n);

}  // namespace telemetry::detail
