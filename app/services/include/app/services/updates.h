// Asking the maker's web service whether a newer version exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app::updates {

struct VersionTriple {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};
std::optional<VersionTriple> parse_version(std::string_view text);

struct UpdateManifest {
  std::optional<std::string> latest, minSupported, url, notes;
};
// The object form or the array form of four; strict about everything else.
lirra::Result<UpdateManifest> decode_manifest(std::string_view body);

struct UpdateCheckResult {
  std::optional<std::string> latest, url, notes;
  bool updateAvailable = false;
  bool updateRequired = false;
};
lirra::ordered_json to_json(const UpdateCheckResult& r);
UpdateCheckResult compare(const UpdateManifest& m, std::string_view running_version);

// GET {base}/api/updates/lirra?platform=linux and compare.
lirra::Result<UpdateCheckResult> run_update_check(const std::string& api_base,
                                                  std::string_view running_version);

}  // namespace app::updates
