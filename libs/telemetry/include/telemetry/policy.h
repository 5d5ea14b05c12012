// The analytics opt-outs outside the settings: marker files and the registry
// value "DisableAnalytics" under "Software\Quorvel".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lirra/platform.h"

namespace telemetry {

// Registry value types as the Windows registry numbers them.
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegDwordBigEndian = 5;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// A registry value as raw bytes with its type.
struct RawRegistryValue {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

// The raw form of a value that a RegistryStore reports: a 32-bit number as
// REG_DWORD, a 64-bit number as REG_QWORD, a text as NUL-terminated UTF-16
// REG_SZ.
RawRegistryValue raw_registry_value(const lirra::RegistryValue& value);

// The value as a number: REG_DWORD (little-endian) or REG_DWORD_BIG_ENDIAN
// with exactly 4 bytes.
std::optional<uint32_t> registry_number(const RawRegistryValue& value);
// The value as text: REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ, UTF-16LE (an odd
// last byte ignored, ill-formed sequences as U+FFFD), trailing NULs removed,
// remaining NULs of REG_MULTI_SZ as line feeds.
std::optional<std::string> registry_text(const RawRegistryValue& value);
// Whether one hive's value switches analytics off: a non-zero number, or a
// text that reads "1", "on", "yes" or "true" after trimming and lower-casing.
bool registry_value_disables(const RawRegistryValue& value);

// True when a marker file "no_analytics.txt" (a file, not a folder) lies in
// the executable's folder or the data folder, or the
// registry value switches analytics off under the current user or the machine.
bool analytics_disabled_by_policy(const std::optional<std::filesystem::path>& executable_dir,
                                  const std::filesystem::path& data_dir,
                                  const lirra::RegistryStore& registry);

}  // namespace telemetry
