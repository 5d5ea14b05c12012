/*
 * Checks the rules by which a marker file or a registry value turns analytics off. The first two
 * tests ask analytics_disabled_by_policy for its verdict, each keeping the other source empty so
 * that one source alone decides. The last test goes a level lower and feeds raw typed bytes to the
 * functions that read them as number or text.
 */
#include <gtest/gtest.h>

#include "telemetry/policy.h"
#include "test_support.h"

using namespace telemetry;
using namespace telemetry_test;
using lirra::RegistryRoot;

TEST(AnalyticsPolicy, MarkerFilesCountOnlyAsFiles) {
  struct Case {
    const char* where;  // "exe" or "data"
    bool folder;
    bool off;
  };
  // The same name in either folder counts, but a directory of that name does not.
  const Case cases[] = {{"exe", false, true}, {"exe", true, false},
                        {"data", false, true}, {"data", true, false}};
  FakeRegistry none;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.where) + (c.folder ? " folder" : " file"));
    TempDir exe, data;
    fs::path marker = (std::string(c.where) == "exe" ? exe.path() : data.path()) /
                      "no_analytics.txt";
    if (c.folder) {
      fs::create_directory(marker);
    } else {
      // The file is empty: its presence is enough.
      write_text(marker, "");
    }
    EXPECT_EQ(analytics_disabled_by_policy(exe.path(), data.path(), none), c.off);
  }
  TempDir data;
  write_text(data / "no_analytics.txt", "");
  // An unknown program folder must not stop the data folder from being checked.
  EXPECT_TRUE(analytics_disabled_by_policy(std::nullopt, data.path(), none));
}

TEST(AnalyticsPolicy, RegistryValuesOfBothHives) {
  using V = std::optional<lirra::RegistryValue>;
  struct Case {
    const char* name;
    V user;
    V machine;
    bool off;
  };
  // One disabling hive is enough: a user value of 0 doesn't outweigh "true" for the machine. Text
  // is compared without regard to case or outer spaces, so " YES " counts. The number 2 disables,
  // being non-zero, but the text "2" is not an accepted word.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false},
      {"user 0, machine true", uint32_t{0}, std::string("true"), true},
      {"user yes in capitals with spaces", std::string(" YES "), std::nullopt, true},
      {"user 2 as text", std::string("2"), std::nullopt, false},
      {"user off", std::string("off"), std::nullopt, false},
      {"user number 2", uint32_t{2}, std::nullopt, true},
      {"machine number 1", std::nullopt, uint32_t{1}, true},
      {"user no, machine On", std::string("no"), std::string("On"), true},
      {"a 64-bit number is neither number nor text", uint64_t{1}, std::nullopt, false},
      {"text with a trailing NUL", std::string("1\0", 2), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    if (c.user) reg.values[RegistryRoot::CurrentUser] = *c.user;
    if (c.machine) reg.values[RegistryRoot::LocalMachine] = *c.machine;
    TempDir data;
    EXPECT_EQ(analytics_disabled_by_policy(std::nullopt, data.path(), reg), c.off);
  }
}

TEST(AnalyticsPolicy, RawRegistryValuesFollowTheNumberAndTextRules) {
  // Lays text out as UTF-16 with the low byte first: U+3000 becomes the bytes 00 30.
  auto utf16 = [](std::u16string s) {
    std::vector<uint8_t> b;
    for (char16_t u : s) {
      b.push_back(static_cast<uint8_t>(u & 0xFF));
      b.push_back(static_cast<uint8_t>(u >> 8));
    }
    return b;
  };
  struct Case {
    const char* name;
    RawRegistryValue value;
    bool off;
  };
  // A number must be exactly four bytes long, so the eight-byte dword counts for nothing although
  // its first byte is 1. Binary and 64-bit values are neither number nor text.
  const Case cases[] = {
      {"dword 2", {kRegDword, {2, 0, 0, 0}}, true},
      {"dword 0", {kRegDword, {0, 0, 0, 0}}, false},
      {"dword of 8 bytes", {kRegDword, {1, 0, 0, 0, 0, 0, 0, 0}}, false},
      {"big-endian 1", {kRegDwordBigEndian, {0, 0, 0, 1}}, true},
      {"big-endian 0", {kRegDwordBigEndian, {0, 0, 0, 0}}, false},
      {"raw bytes", {kRegBinary, {1, 1, 1, 1}}, false},
      {"qword", {kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}}, false},
      {"sz true", {kRegSz, utf16(u"true")}, true},
      {"sz true with an odd last byte", {kRegSz, [&] {
                                           auto b = utf16(u"true");
                                           // Leaves nine bytes; the last is half a unit and is
                                           // ignored, so the text still reads "true".
                                           b.push_back(0x41);
                                           return b;
                                         }()},
       true},
      {"expand sz On", {kRegExpandSz, utf16(u"On\0")}, true},
      {"sz with Unicode spaces", {kRegSz, utf16(u"\u00a0yes\u3000")}, true},
      {"sz with an unpaired surrogate", {kRegSz, utf16(u"1\xd800")}, false},
      {"multi sz 1", {kRegMultiSz, utf16(std::u16string(u"1\0\0", 3))}, true},
      {"multi sz 1 and x", {kRegMultiSz, utf16(std::u16string(u"1\0x\0\0", 5))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(registry_value_disables(c.value), c.off);
  }
  // The strings of a list are joined by line breaks. "1" alone therefore disables, while "1"
  // followed by "x" matches no accepted word.
  EXPECT_EQ(registry_text({kRegMultiSz, utf16(std::u16string(u"1\0x\0\0", 5))}), "1\nx");
  // An unpaired surrogate becomes U+FFFD, the three bytes shown, so a damaged "1" no longer equals
  // "1".
  EXPECT_EQ(registry_text({kRegSz, utf16(u"a\xdc00")}), "a\xef\xbf\xbd");
  EXPECT_EQ(registry_number({kRegDwordBigEndian, {0x12, 0x34, 0x56, 0x78}}), 0x12345678u);
  // The same four bytes as above, now read with the lowest byte first.
  EXPECT_EQ(registry_number({kRegDword, {0x12, 0x34, 0x56, 0x78}}), 0x78563412u);
}
