// The page's files, compiled into the program Brotli-compressed, and the
// lookups the window's page protocol makes on them.
//
// The table is generated at build time from the page build's output folder
// (make_asset_table): entries sorted by path, the digests of the page's
// scripts, and each HTML page's own inline-script and inline-style digests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::config {

struct AssetEntry {
  std::string_view path;  // begins with "/"
  std::span<const unsigned char> brotli;
};

// One source the page's policy admits: "'sha256-<base64>'".
struct CspHash {
  enum class Kind { kScript, kStyle };
  Kind kind = Kind::kScript;
  std::string_view source;
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const CspHash> hashes;
};

struct AssetTable {
  std::span<const AssetEntry> assets;      // sorted by path, byte-wise
  std::span<const CspHash> script_hashes;  // hold for every page
  std::span<const PageHashes> pages;       // sorted by page path
};

// The asset provider over one table. Decodes on every get; caches nothing.
class AssetProvider {
 public:
  explicit AssetProvider(AssetTable table) : table_(table) {}

  // The decoded file at exactly `path`; nullopt when the table has no such
  // path or its bytes do not decode.
  std::optional<std::string> get(std::string_view path) const;
  // Every entry, still compressed, in table order.
  std::span<const AssetEntry> list() const { return table_.assets; }
  // The table's script digests followed by `page`'s own.
  std::vector<CspHash> page_hashes(std::string_view page) const;

 private:
  AssetTable table_;
};

// A file of the page's origin as the page protocol serves it.
struct ServedAsset {
  std::string path;  // the table path that answered
  std::string bytes;
};

// Looks `path` up as asked, then with ".html", then with "/index.html"
// appended, and last as "/index.html": every other address of the page's
// origin shows the page itself.
std::optional<ServedAsset> resolve_page_asset(const AssetProvider& provider, std::string_view path);

// The page's policy with the page's digests added: script digests into
// "script-src", style digests into "style-src"; a missing directive is
// created holding 'self', and 'self' is put first into one that lacks it.
std::string policy_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes);

// The content type of a page file, from its extension.
const char* page_content_type(std::string_view path);

// Brotli-decodes `data`; nullopt when it is not a complete valid stream.
std::optional<std::string> brotli_decode(std::span<const unsigned char> data);

}  // namespace app::config
