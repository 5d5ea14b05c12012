// The rules of the asset protocol, without the server: which request names
// which file, whether that file may be served, and which bytes of it.
//
// A page address is "http://asset.localhost/" + the file's absolute path
// percent-encoded as one component + "?token=" + the run's secret; the
// server decodes the path once before it asks here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lirra/error.h"

namespace app::gtk {

inline constexpr const char* kAssetHost = "asset.localhost";

// Percent-decoding of a path component; nullopt for a broken escape or a NUL.
std::optional<std::string> percent_decode(std::string_view text);

// The value of `key` in a query string ("a=1&token=x"), percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// Compares in time independent of where the texts differ.
bool same_secret(std::string_view a, std::string_view b);

// The file that a request path names, when it lies inside `root` after
// every link and ".." is resolved, and is a regular file. `request_path` is
// the address path as the HTTP server hands it over, already percent-decoded
// once: "/" followed by the file's absolute path. Errors: "not found" (no such
// file) or "outside the allowed scope".
lirra::Result<std::filesystem::path> file_in_scope(const std::filesystem::path& root, std::string_view request_path);

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// A "range" header against a file of `size` bytes. nullopt in `range` means
// the whole file (no header, a unit other than bytes, several ranges, or a
// malformed one); `unsatisfiable` asks for status 416.
struct RangeAnswer {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};
RangeAnswer parse_range(std::string_view header, uint64_t size);

// The content type of a job file, from its extension (letter case ignored).
const char* asset_content_type(const std::filesystem::path& file);

}  // namespace app::gtk
