/*
 * Reads, checks and writes the user's settings record, and keeps a separate marker file whose
 * presence means that onboarding is done. Decoding turns a missing key or a JSON null into an
 * unset field and rejects a value of the wrong type; encoding writes null for an unset field, so
 * both directions agree. The store asks its folder resolver again for each path, and when there is
 * no folder each operation answers in its own way. Loading gives back settings even when it fails,
 * while saving reports the error.
 */
#include "app/services/settings.h"

#include <array>
#include <system_error>

#include "lirra/files.h"
#include "lirra/platform.h"

namespace fs = std::filesystem;

namespace app {
namespace {

// The order is part of the logic: set_field takes index 0 and 1 as strings and 2 and 3 as
// booleans, and the array form of the record is read in the same order.
constexpr std::array<const char*, 4> kKeys = {"gpu", "splitMode", "analytics", "checkUpdates"};

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kOnboardedMarker = "onboarded";
// SettingsStore::files() hands these names to the sweep of the roaming folder, so a further file
// kept there has to be added here to be swept too.
constexpr std::array<std::string_view, 2> kFiles = {kSettingsFile, kOnboardedMarker};

lirra::Result<void> set_field(Settings& s, size_t index, const lirra::json& v) {
  // A null leaves the field unset, which is how the nulls written by settings_json read back.
  if (v.is_null()) return {};
  if (index < 2) {
    if (!v.is_string()) return lirra::Error("invalid type: " + lirra::describe_value(v) + ", expected a string");
    (index == 0 ? s.gpu : s.splitMode) = v.get<std::string>();
  } else {
    if (!v.is_boolean()) return lirra::Error("invalid type: " + lirra::describe_value(v) + ", expected a boolean");
    (index == 2 ? s.analytics : s.checkUpdates) = v.get<bool>();
  }
  return {};
}

}  // namespace

lirra::Result<Settings> decode_settings(const lirra::json& value) {
  Settings s;
  if (value.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) LIRRA_TRY_VOID(set_field(s, i, *it));
    }
    return s;
  }
  // The array form may be shorter than four: ["off", null, false] sets gpu and analytics and
  // leaves the other two unset.
  if (value.is_array()) {
    if (value.size() > kKeys.size()) {
      return lirra::Error("invalid length " + std::to_string(value.size()) +
                          ", expected struct Settings with 4 elements");
    }
    for (size_t i = 0; i < value.size(); ++i) LIRRA_TRY_VOID(set_field(s, i, value[i]));
    return s;
  }
  return lirra::Error("invalid type: " + lirra::describe_value(value) + ", expected struct Settings");
}

lirra::Result<Settings> decode_settings_text(std::string_view text) {
  LIRRA_TRY(lirra::json value, lirra::parse_record(text, {kKeys[0], kKeys[1], kKeys[2], kKeys[3]}));
  return decode_settings(value);
}

lirra::ordered_json settings_json(const Settings& s) {
  lirra::ordered_json j;
  j["gpu"] = s.gpu ? lirra::ordered_json(*s.gpu) : lirra::ordered_json(nullptr);
  j["splitMode"] = s.splitMode ? lirra::ordered_json(*s.splitMode) : lirra::ordered_json(nullptr);
  j["analytics"] = s.analytics ? lirra::ordered_json(*s.analytics) : lirra::ordered_json(nullptr);
  j["checkUpdates"] =
      s.checkUpdates ? lirra::ordered_json(*s.checkUpdates) : lirra::ordered_json(nullptr);
  return j;
}

std::string settings_file_text(const Settings& s) { return lirra::dump_pretty(settings_json(s)); }

// An unset gpu allows the GPU, and so does any text other than exactly "off".
bool gpu_allowed(const Settings& s) { return !(s.gpu && *s.gpu == "off"); }

FolderResolver roaming_folder_resolver() {
  return []() -> std::optional<fs::path> {
    auto r = lirra::roaming_data_dir();
    if (!r.ok()) return std::nullopt;
    return *r;
  };
}

std::span<const std::string_view> SettingsStore::files() { return kFiles; }

std::optional<fs::path> SettingsStore::settings_file_path() const {
  auto dir = roaming_();
  if (!dir) return std::nullopt;
  return *dir / kSettingsFile;
}

std::optional<fs::path> SettingsStore::onboarded_marker_path() const {
  auto dir = roaming_();
  if (!dir) return std::nullopt;
  return *dir / kOnboardedMarker;
}

Settings SettingsStore::load() const {
  auto path = settings_file_path();
  if (!path) return {};
  std::error_code ec;
  const fs::file_status st = fs::status(*path, ec);
  // This test comes before the one on ec because the library sets ec for a missing path as well. A
  // missing file is an ordinary first start and leaves analytics unset, not off.
  if (st.type() == fs::file_type::not_found) return {};
  // Something is there but gives no settings (unreadable, not a file, not a
  // settings record): the user may have switched usage statistics off in it,
  // so they count as off until the settings are saved again.
  Settings unusable;
  unusable.analytics = false;
  if (ec || !fs::is_regular_file(st)) return unusable;
  auto text = lirra::read_file(*path);
  if (!text.ok()) return unusable;
  auto s = decode_settings_text(*text);
  return s.ok() ? *s : unusable;
}

lirra::Result<void> SettingsStore::save(const Settings& s) const {
  auto path = settings_file_path();
  if (!path) return lirra::Error("cannot resolve the app config directory");
  std::error_code ec;
  // A folder that already exists is no error here, so later saves pass straight through.
  fs::create_directories(path->parent_path(), ec);
  if (ec) return lirra::Error(ec.message());
  return lirra::write_file_atomic(*path, settings_file_text(s));
}

bool SettingsStore::is_onboarded() const {
  auto path = onboarded_marker_path();
  // Without a folder the marker cannot be written either, so answering false would bring
  // onboarding back each time.
  if (!path) return true;
  std::error_code ec;
  // symlink_status looks at the link itself, so a marker that is a dangling link still counts.
  return fs::exists(fs::symlink_status(*path, ec)) || fs::exists(*path, ec);
}

lirra::Result<void> SettingsStore::set_onboarded(bool on) const {
  auto path = onboarded_marker_path();
  if (!path) return lirra::Error("no config directory");
  std::error_code ec;
  // A marker that is already gone counts as success, so the call can be repeated.
  if (!on) {
    // Only the marker goes; a folder of that name is not ours to delete.
    if (!fs::is_directory(fs::symlink_status(*path, ec))) fs::remove(*path, ec);
    return {};
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return lirra::Error(ec.message());
  // The content is not read back; is_onboarded looks at existence alone.
  return lirra::write_file_atomic(*path, "1");
}

}  // namespace app
