// The one rule for making a file name fit the file system's limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lirra {

// The longest file name, in bytes, that the file systems we write to take
// (NAME_MAX on Linux).
inline constexpr size_t kMaxFileNameBytes = 255;

// The longest start of UTF-8 `text` of at most `bytes` bytes that ends on a
// character boundary.
std::string utf8_prefix(std::string_view text, size_t bytes);

// name + ending as one file name. When that would pass kMaxFileNameBytes,
// `name` is cut at a UTF-8 character boundary until it fits and the ending is
// kept whole; a name that fits stays exactly as it is. An ending that alone
// reaches the limit cuts the whole instead.
std::string fit_file_name(std::string_view name, std::string_view ending);

// start + tail as one file name, cutting the tail instead ("source." + a very
// long extension).
std::string fit_file_name_tail(std::string_view start, std::string_view tail);

}  // namespace lirra
