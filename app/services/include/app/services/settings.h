// The user's settings file "settings.json" and the onboarding marker
// "onboarded", both in the roaming data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app {

struct Settings {
  std::optional<std::string> gpu;
  std::optional<std::string> splitMode;
  std::optional<bool> analytics;
  std::optional<bool> checkUpdates;

  bool operator==(const Settings&) const = default;
};

// Resolves the roaming data folder; nullopt when it cannot be found.
using FolderResolver = std::function<std::optional<std::filesystem::path>()>;
// The platform's roaming data folder.
FolderResolver roaming_folder_resolver();

// Decoding of a Settings value (file text or command argument): object form
// (unknown keys skipped, one of the four keys twice is an error, null or
// missing gives absent) or array form (fields in order, at most four).
lirra::Result<Settings> decode_settings(const lirra::json& value);
// The whole file text: also refuses a byte-order mark and trailing text.
lirra::Result<Settings> decode_settings_text(std::string_view text);

// {"gpu":..,"splitMode":..,"analytics":..,"checkUpdates":..} in that order.
lirra::ordered_json settings_json(const Settings& s);
// The file text: two-space indentation, all four keys, nulls for absent
// values, no line feed after the closing brace.
std::string settings_file_text(const Settings& s);

// False exactly when gpu is present and is "off".
bool gpu_allowed(const Settings& s);

class SettingsStore {
 public:
  explicit SettingsStore(FolderResolver roaming) : roaming_(std::move(roaming)) {}

  // The store's files in the roaming data folder ("settings.json" and the
  // marker), both written whole through lirra::AtomicFile.
  static std::span<const std::string_view> files();

  std::optional<std::filesystem::path> settings_file_path() const;
  std::optional<std::filesystem::path> onboarded_marker_path() const;

  // Never fails. No file (or no folder) gives the all-absent record; a file
  // that exists but gives no settings record gives analytics false and the
  // rest absent, so that usage statistics stay off until the next save.
  Settings load() const;
  // Through lirra::write_file_atomic: the old file is replaced whole, keeps
  // its permission bits, and a link at its name is written through.
  lirra::Result<void> save(const Settings& s) const;
  bool is_onboarded() const;
  lirra::Result<void> set_onboarded(bool on) const;

 private:
  FolderResolver roaming_;
};

}  // namespace app
