/*
 * Looks for an opt-out outside the app's own setting: first a marker file in the executable's
 * folder or the data folder, then a registry value under the user's and the machine's root. The
 * first one that says off ends the search. Registry values are turned into a type and raw bytes,
 * then judged as a number or as text.
 */
#include "telemetry/policy.h"

#include <system_error>

#include "text.h"
#include "lirra/utf8.h"

namespace fs = std::filesystem;

namespace telemetry {
namespace {

constexpr const char* kMarkerFile = "no_analytics.txt";
constexpr const char* kRegistryKey = "Software\\Quorvel";
constexpr const char* kRegistryValue = "DisableAnalytics";

bool is_marker_file(const fs::path& folder) {
  std::error_code ec;
  // Only a regular file counts, not a folder of that name. Errors, such as a folder that cannot be
  // read, count as no marker.
  return fs::is_regular_file(folder / kMarkerFile, ec);
}

}  // namespace

RawRegistryValue raw_registry_value(const lirra::RegistryValue& value) {
  RawRegistryValue raw;
  if (const auto* n = std::get_if<uint32_t>(&value)) {
    raw.type = kRegDword;
    // Lowest byte first, the order registry_number() expects for this type: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) raw.bytes.push_back(static_cast<uint8_t>(*n >> (8 * i)));
  } else if (const auto* q = std::get_if<uint64_t>(&value)) {
    raw.type = kRegQword;
    for (int i = 0; i < 8; ++i) raw.bytes.push_back(static_cast<uint8_t>(*q >> (8 * i)));
  } else {
    raw.type = kRegSz;
    std::u32string cps = detail::decode_utf8(std::get<std::string>(value));
    cps.push_back(U'\0');
    raw.bytes = detail::encode_utf16le(cps);
  }
  return raw;
}

std::optional<uint32_t> registry_number(const RawRegistryValue& value) {
  // Exactly four bytes are needed, so a 64-bit value is not a number here. The type is checked as
  // well because the text "1" with its terminator is also four bytes, 31 00 00 00.
  if (value.bytes.size() != 4) return std::nullopt;
  const auto& b = value.bytes;
  if (value.type == kRegDword) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  if (value.type == kRegDwordBigEndian) {
    return static_cast<uint32_t>(b[3]) | (static_cast<uint32_t>(b[2]) << 8) |
           (static_cast<uint32_t>(b[1]) << 16) | (static_cast<uint32_t>(b[0]) << 24);
  }
  return std::nullopt;
}

std::optional<std::string> registry_text(const RawRegistryValue& value) {
  if (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz) {
    return std::nullopt;
  }
  std::u32string cps = detail::decode_utf16le(value.bytes);
  while (!cps.empty() && cps.back() == U'\0') cps.pop_back();
  // Trailing zeros are already gone, so the zeros left separate the entries of a list. A list
  // holding only "1" still reads as "1", while "1" and "2" become two lines that match no accepted
  // word.
  if (value.type == kRegMultiSz) {
    for (auto& c : cps) {
      if (c == U'\0') c = U'\n';
    }
  }
  return detail::encode_utf8(cps);
}

bool registry_value_disables(const RawRegistryValue& value) {
  // A number decides alone: 0 leaves analytics on, anything else turns it off. Text must be one of
  // the four words after trimming and lower-casing, so " Yes " turns it off but "2" does not.
  if (auto n = registry_number(value)) return *n != 0;
  auto text = registry_text(value);
  if (!text) return false;
  std::u32string t = detail::trim(detail::decode_utf8(*text));
  for (auto& c : t) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  return t == U"1" || t == U"on" || t == U"yes" || t == U"true";
}

bool analytics_disabled_by_policy(const std::optional<fs::path>& executable_dir,
                                  const fs::path& data_dir,
                                  const lirra::RegistryStore& registry) {
  if (executable_dir && is_marker_file(*executable_dir)) return true;
  if (is_marker_file(data_dir)) return true;
  for (auto root : {lirra::RegistryRoot::CurrentUser, lirra::RegistryRoot::LocalMachine}) {
    auto value = registry.read(root, kRegistryKey, kRegistryValue);
    // A missing value moves on to the next root. So does one that does not disable, so 0 for the
    // user does not overrule 1 for the machine.
    if (!value) continue;
    if (registry_value_disables(raw_registry_value(*value))) return true;
  }
  return false;
}

}  // namespace telemetry
