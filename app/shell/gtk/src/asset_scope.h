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

// A job file opened for serving. The descriptor that was checked is the one
// that is read, so renaming or replacing the name afterwards changes nothing.
class AssetFile {
 public:
  AssetFile(int fd, uint64_t size, std::filesystem::path real_path)
      : fd_(fd), size_(size), real_path_(std::move(real_path)) {}
  ~AssetFile();
  AssetFile(AssetFile&& other) noexcept;
  AssetFile& operator=(AssetFile&& other) noexcept;
  AssetFile(const AssetFile&) = delete;
  AssetFile& operator=(const AssetFile&) = delete;

  int fd() const { return fd_; }
  // The size when it was opened; the file may shrink while it is read.
  uint64_t size() const { return size_; }
  const std::filesystem::path& real_path() const { return real_path_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path real_path_;
};

// Opens the file that a request path names, once, and keeps it only when the
// opened file is a regular file whose real path lies inside `root`.
// `request_path` is the address path as the HTTP server hands it over,
// already percent-decoded once: "/" followed by the file's absolute path.
// A name that does not lie inside `root` is refused without being opened; a
// link as the last element is not followed; opening never waits (a FIFO or a
// device is refused, not read). Errors: "not found" (no such file, or not a
// regular file) or "outside the allowed scope".
lirra::Result<AssetFile> open_in_scope(const std::filesystem::path& root, std::string_view request_path);

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

// A "range" header against a file of `size` bytes. nullopt in `range` means
// the whole file (no header, a unit other than bytes, several ranges, or a
// malformed one); `unsatisfiable` asks for status 416. A position too large
// for 64 bits counts as one past the end of the file.
struct RangeAnswer {
  std::optional<ByteRange> range;
  bool unsatisfiable = false;
};
RangeAnswer parse_range(std::string_view header, uint64_t size);

// The length that a request's Content-Length text states: one decimal
// number, digits only. A sign, blanks, anything else, or several values (the
// list into which repeated headers are joined) state none. A number too large
// for 64 bits reads as the largest, past any limit.
std::optional<uint64_t> content_length(std::string_view text);

// The content type of a job file, from its extension (letter case ignored).
const char* asset_content_type(const std::filesystem::path& file);

}  // namespace app::gtk
