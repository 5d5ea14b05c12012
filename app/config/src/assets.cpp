/*
 * Looks up brotli-compressed page files by path, unpacks them, and works out the content security
 * policy and content type that go with them. A requested path goes through resolve_page_asset,
 * which tries several file names against AssetProvider::get, and get hands the stored bytes to
 * brotli_decode. The hashes that page_hashes collects have the form policy_with_hashes merges into
 * a policy text. A failed lookup or decode comes back as an empty optional, with no reason
 * attached.
 */
#include "app/config/assets.h"

#include <algorithm>
#include <brotli/decode.h>

namespace app::config {

// No output space is offered, so the decoder keeps the result in its own buffer and the inner loop
// takes it out chunk by chunk. A truncated stream ends the outer loop with a request for more
// input, which is not success and gives nullopt.
std::optional<std::string> brotli_decode(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    // Zero on entry asks for as much output as there is; on return it holds the length of the
    // chunk.
    size_t size = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(st, &size);
    while (size > 0) {
      out.append(reinterpret_cast<const char*>(chunk), size);
      chunk = BrotliDecoderTakeOutput(st, &size);
    }
  }
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after a complete stream also make it invalid.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  // The binary search needs the assets sorted by path in byte order; otherwise files that are
  // present could be reported as missing.
  auto it = std::lower_bound(table_.assets.begin(), table_.assets.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == table_.assets.end() || it->path != path) return std::nullopt;
  return brotli_decode(it->brotli);
}

std::vector<CspHash> AssetProvider::page_hashes(std::string_view page) const {
  std::vector<CspHash> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const PageHashes& p : table_.pages) {
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

// For "/settings" the order is "/settings", "/settings.html", "/settings/index.html" and last
// "/index.html", so an unknown path gets the main page. A file that does not decode counts as
// absent, and the result carries the name that matched, not the one asked for.
std::optional<ServedAsset> resolve_page_asset(const AssetProvider& provider, std::string_view path) {
  std::string base(path);
  const std::string candidates[] = {base, base + ".html", base + "/index.html", "/index.html"};
  for (const std::string& c : candidates) {
    if (auto bytes = provider.get(c)) return ServedAsset{c, std::move(*bytes)};
  }
  return std::nullopt;
}

namespace {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\n\r");
  return std::string(s.substr(b, e - b + 1));
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

void add_sources(std::vector<Directive>& dirs, const std::string& name, const std::vector<std::string>& sources) {
  // Without hashes of a kind its directive is neither created nor changed.
  if (sources.empty()) return;
  auto it = std::find_if(dirs.begin(), dirs.end(), [&](const Directive& d) { return d.name == name; });
  if (it == dirs.end()) {
    // A specific directive replaces default-src for its kind, so a new one starts with 'self' to
    // keep the origin's own files loadable.
    dirs.push_back({name, {"'self'"}});
    // push_back may have moved the elements, so the iterator is taken anew.
    it = dirs.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.insert(it->sources.begin(), "'self'");
  }
  for (const auto& s : sources) {
    if (std::find(it->sources.begin(), it->sources.end(), s) == it->sources.end()) it->sources.push_back(s);
  }
}

}  // namespace

std::string policy_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes) {
  std::vector<Directive> dirs;
  size_t start = 0;
  // A policy ending in ";" brings start to exactly policy.size() for one more, empty part, which
  // is dropped. After the last part start is one past the size and the loop ends.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string part = trim(policy.substr(start, end - start));
    if (!part.empty()) {
      Directive d;
      size_t pos = 0;
      while (pos < part.size()) {
        size_t sp = part.find(' ', pos);
        if (sp == std::string::npos) sp = part.size();
        std::string word = part.substr(pos, sp - pos);
        if (!word.empty()) {
          if (d.name.empty()) d.name = word;
          else d.sources.push_back(word);
        }
        pos = sp + 1;
      }
      dirs.push_back(std::move(d));
    }
    start = end + 1;
  }
  std::vector<std::string> scripts, styles;
  for (const CspHash& h : hashes) {
    (h.kind == CspHash::Kind::kScript ? scripts : styles).emplace_back(h.source);
  }
  add_sources(dirs, "script-src", scripts);
  add_sources(dirs, "style-src", styles);
  std::string out;
  for (const Directive& d : dirs) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

const char* page_content_type(std::string_view path) {
  auto ends = [&](std::string_view ext) {
    return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  // ".mjs" needs its own test because its last three characters are "mjs", not ".js".
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

}  // namespace app::config
