/*
 * Asks the update server for a manifest and works out whether the running version is behind it.
 * The answer is streamed into memory under a size cap, decoded into four optional strings, and its
 * versions are parsed into number triples for the comparison. A version that cannot be parsed, on
 * either side, means that no update is claimed, while failures of the connection, the status or
 * the decoding come back as errors.
 */
#include "app/services/updates.h"

#include <array>

#include "lirra/http.h"
#include "app/version.h"
#include "lirra/platform.h"
#include "lirra/text.h"

namespace app::updates {
namespace http = lirra::http;
namespace {


// Accepts decimal digits after at most one '+': "+7" gives 7 and "007" gives 7, while "", "+",
// "-1" and "1a" give nothing.
std::optional<uint64_t> parse_piece(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, as the product itself would wrap. With v at
    // 1844674407370955161, a digit 5 still fits and gives exactly UINT64_MAX; for a digit 6 the
    // limit drops to 1844674407370955160 and the piece is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// This is 1048576 bytes; the error text for an oversized answer in run_update_check states the
// same limit in words.
constexpr size_t kMaxAnswerBytes = 1u << 20;

// The positions match the cases in field(), and the array form of the manifest is read in this
// order, so both must change together.
const std::array<const char*, 4> kKeys = {"latest", "minSupported", "url", "notes"};

lirra::Result<std::optional<std::string>> text_or_null(const lirra::json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return lirra::Error("invalid type: expected a string or null");
  return std::optional<std::string>(v.get<std::string>());
}

// Returns a reference into `m`, so assigning to the result fills the manifest. Index 3 is the
// default case.
std::optional<std::string>& field(UpdateManifest& m, size_t i) {
  switch (i) {
    case 0: return m.latest;
    case 1: return m.minSupported;
    case 2: return m.url;
    default: return m.notes;
  }
}

lirra::ordered_json opt(const std::optional<std::string>& s) {
  return s ? lirra::ordered_json(*s) : lirra::ordered_json(nullptr);
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  const std::string trimmed = lirra::trim_white_space(text);
  // The view now points into `trimmed`, which has to live until the loop is done.
  text = trimmed;
  std::array<uint64_t, 3> parts{};
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Stops at a fourth piece before it could be written past the end of `parts`.
    if (count == 3) return std::nullopt;
    auto v = parse_piece(piece);
    if (!v) return std::nullopt;
    parts[count++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

lirra::Result<UpdateManifest> decode_manifest(std::string_view body) {
  LIRRA_TRY(lirra::json v, lirra::parse_record(body, {kKeys[0], kKeys[1], kKeys[2], kKeys[3]}));
  UpdateManifest m;
  if (v.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = v.find(kKeys[i]);
      if (it == v.end()) continue;
      LIRRA_TRY(auto t, text_or_null(*it));
      field(m, i) = std::move(t);
    }
    return m;
  }
  if (v.is_array()) {
    // The array form must have all four elements, whereas an object may leave keys out and keeps
    // those fields unset.
    if (v.size() != 4) {
      return lirra::Error("invalid length " + std::to_string(v.size()) +
                          ", expected struct UpdateManifest with 4 elements");
    }
    for (size_t i = 0; i < 4; ++i) {
      LIRRA_TRY(auto t, text_or_null(v[i]));
      field(m, i) = std::move(t);
    }
    return m;
  }
  return lirra::Error("invalid type: expected struct UpdateManifest");
}

UpdateCheckResult compare(const UpdateManifest& m, std::string_view running_version) {
  UpdateCheckResult r;
  r.latest = m.latest;
  r.url = m.url;
  r.notes = m.notes;
  auto current = parse_version(running_version);
  auto newer = [&](const std::optional<std::string>& v) {
    if (!v || !current) return false;
    auto t = parse_version(*v);
    // An equal version is not newer, so a server that names the running version reports no update.
    return t && *t > *current;
  };
  r.updateAvailable = newer(m.latest);
  r.updateRequired = newer(m.minSupported);
  return r;
}

lirra::ordered_json to_json(const UpdateCheckResult& r) {
  lirra::ordered_json j;
  j["latest"] = opt(r.latest);
  j["url"] = opt(r.url);
  j["notes"] = opt(r.notes);
  j["updateAvailable"] = r.updateAvailable;
  j["updateRequired"] = r.updateRequired;
  return j;
}

lirra::Result<UpdateCheckResult> run_update_check(const std::string& api_base,
                                                  std::string_view running_version) {
  const std::string url = api_base + "/api/updates/" + kAppName + "?platform=" + lirra::platform_name();
  const std::string host = http::host_of(url);
  long status = 0;
  bool head = false;
  std::string body;
  bool too_large = false;
  http::StreamOptions opts;
  opts.total_timeout_s = 60;
  opts.user_agent = std::string("QuorvelLirra/") + kAppVersion;
  auto end = http::get_stream(
      url, opts,
      [&](const http::Head& h) {
        head = true;
        status = h.status;
        // The status is kept outside the callback because the checks after the transfer decide by
        // it which error to report.
        return status >= 200 && status <= 299;  // the body of another answer is not read
      },
      [&](const char* p, size_t n) {
        // A manifest is a few hundred bytes: a longer answer is not one, and
        // an endless one must not fill the memory.
        if (n > kMaxAnswerBytes - body.size()) {
          too_large = true;
          return false;
        }
        body.append(p, n);
        return true;
      });
  // The checks run from the earliest stage to the latest: no head at all, then a bad status, then
  // the body. The outcome in `end` is consulted late because the callbacks may have stopped the
  // transfer themselves.
  if (!head) {
    return lirra::Error("could not reach " + host + ": " +
                        (end.ok() ? std::string("no answer") : end.error().message()));
  }
  if (status < 200 || status > 299) {
    return lirra::Error("update check failed (" + http::status_text(status) + ")");
  }
  // Tested before `end`, so that a transfer stopped for its size is reported with the real reason.
  if (too_large) return lirra::Error("unexpected response from " + host + ": the answer is larger than 1 MiB");
  if (!end.ok()) return lirra::Error("unexpected response from " + host + ": " + end.error().message());
  auto manifest = decode_manifest(body);
  if (!manifest.ok()) {
    return lirra::Error("unexpected response from " + host + ": " + manifest.error().message());
  }
  return compare(*manifest, running_version);
}

}  // namespace app::updates
