/*
 * Checks how settings become JSON text, how such text is decoded again, and how a store keeps the
 * result on disk next to a separate onboarding marker. The store asks a callback for its
 * directory, so the disk tests point it into a temporary folder and compare what it returns with
 * the raw files there. A recurring distinction is that a missing file loads as all-empty settings,
 * while one that is present but undecodable loads with analytics set to false. Steps within a disk
 * test build on the files left by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "app/services/settings.h"

using namespace app;
namespace fs = std::filesystem;

#include "test_files.h"

using test_files::read;
using test_files::TempDir;
using test_files::write;

TEST(SettingsFile, TextIsTwoSpacePrettyWithAllKeysInOrder) {
  // Unset fields are written as null rather than left out, so the text lists all four keys even
  // for empty settings.
  EXPECT_EQ(settings_file_text({}),
            "{\n  \"gpu\": null,\n  \"splitMode\": null,\n  \"analytics\": null,\n  \"checkUpdates\": null\n}");
  // The two UTF-8 bytes of the accented letter must come out raw, while the inner quotes gain a
  // backslash.
  Settings s{"off", "caf\xC3\xA9 \"q\"", false, true};
  EXPECT_EQ(settings_file_text(s),
            "{\n  \"gpu\": \"off\",\n  \"splitMode\": \"caf\xC3\xA9 \\\"q\\\"\",\n  \"analytics\": false,\n"
            "  \"checkUpdates\": true\n}");
  EXPECT_EQ(lirra::dump_compact(settings_json({})),
            R"({"gpu":null,"splitMode":null,"analytics":null,"checkUpdates":null})");
}

TEST(SettingsFile, StrictDecoderTable) {
  struct Case { std::string text; bool ok; Settings expect; };
  // Arrays fill the fields by position: gpu, splitMode, analytics, checkUpdates. Two elements
  // leave the last two unset, and a fifth is refused. A repeated key fails when it is a known one,
  // even though unknown keys may repeat.
  const Case cases[] = {
      {R"({"gpu":"off","extra":[1,{"x":2}]})", true, {"off", {}, {}, {}}},
      {R"({"gpu":"auto","splitMode":"song","analytics":false,"checkUpdates":true})", true, {"auto", "song", false, true}},
      {R"({"gpu":null,"analytics":null})", true, {}},
      {" \t\r\n{\"gpu\":\"Off\"}\n ", true, {"Off", {}, {}, {}}},
      {R"(["off","song"])", true, {"off", "song", {}, {}}},
      {R"(["off","song",true,false])", true, {"off", "song", true, false}},
      {R"([])", true, {}},
      {R"({"x":1,"x":2,"gpu":"off"})", true, {"off", {}, {}, {}}},  // unknown keys may repeat
      {R"({"gpu":1,"splitMode":"song"})", false, {}},
      {R"({"analytics":"false"})", false, {}},
      {R"({"gpu":"off",})", false, {}},
      {"\xEF\xBB\xBF{\"gpu\":\"off\"}", false, {}},
      {R"({"gpu":"off","gpu":"auto"})", false, {}},
      {R"(["off","song",true,false,1])", false, {}},
      {R"({"gpu":"off"} x)", false, {}},
      {R"("off")", false, {}},
      {"3", false, {}},
      {"null", false, {}},
      {"true", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = decode_settings_text(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok && r.ok()) { EXPECT_EQ(*r, c.expect) << c.text; }
  }
  // A hand-edited file nested far too deep is refused, not followed.
  const std::string deep = "{\"gpu\":\"off\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets sit under the unknown key x, so the depth limit has to hold for values that are
  // otherwise ignored.
  auto too_deep = decode_settings_text(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "nesting deeper than 256 levels");
  // This value is already parsed, so the refusal comes from the decoding step and not from JSON
  // syntax.
  auto wrong = decode_settings(lirra::json("off"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().message().find("struct Settings"), std::string::npos);
}

TEST(SettingsFile, LoadSaveAndMarkerRules) {
  TempDir dir;
  // Neither folder level exists yet, so the first save has to create both.
  fs::path roaming = dir.path() / "roam" / "com.quorvel.lirra";
  SettingsStore store([&]() -> std::optional<fs::path> { return roaming; });
  EXPECT_EQ(store.load(), Settings{});  // no file yet
  Settings s{"off", "song", false, {}};
  ASSERT_TRUE(store.save(s).ok());
  EXPECT_EQ(store.load(), s);
  EXPECT_FALSE(fs::exists(roaming / "settings.json.tmp"));

  write(roaming / "settings.json", R"({"gpu":1,"splitMode":"song"})");
  // The valid splitMode is dropped along with the bad gpu, and analytics is false instead of unset
  // because a file was there.
  EXPECT_EQ(store.load(), (Settings{{}, {}, false, {}}));  // taken whole or not at all

  EXPECT_FALSE(store.is_onboarded());
  ASSERT_TRUE(store.set_onboarded(true).ok());
  EXPECT_EQ(read(roaming / "onboarded"), "1");
  EXPECT_TRUE(store.is_onboarded());
  ASSERT_TRUE(store.set_onboarded(false).ok());
  EXPECT_FALSE(store.is_onboarded());
  EXPECT_TRUE(store.set_onboarded(false).ok());  // nothing to delete: still fine
  fs::create_directory(roaming / "onboarded");
  EXPECT_TRUE(store.is_onboarded());  // a folder counts
  EXPECT_TRUE(store.set_onboarded(false).ok());
  EXPECT_TRUE(store.is_onboarded());  // and is not ours to delete

  // Without a directory, reads fall back to empty settings and count as onboarded, while writes
  // report an error.
  SettingsStore lost([]() -> std::optional<fs::path> { return std::nullopt; });
  EXPECT_EQ(lost.load(), Settings{});
  EXPECT_TRUE(lost.is_onboarded());
  EXPECT_EQ(lost.save(s).error().message(), "cannot resolve the app config directory");
  EXPECT_EQ(lost.set_onboarded(true).error().message(), "no config directory");
  EXPECT_EQ(lost.set_onboarded(false).error().message(), "no config directory");
}

TEST(SettingsFile, AFileThatGivesNoSettingsKeepsUsageStatisticsOff) {
  TempDir dir;
  fs::path roaming = dir.path() / "r";
  fs::create_directories(roaming);
  SettingsStore store([&]() -> std::optional<fs::path> { return roaming; });
  const Settings off{{}, {}, false, {}};
  const fs::path file = roaming / "settings.json";
  // In the last text the number lands in gpu's slot, which takes a string or null.
  for (const char* text : {"{\"analytics\":false,", "", "\xEF\xBB\xBF{}", "{\"gpu\":\"off\",\"gpu\":\"off\"}", "[1]"}) {
    write(file, text);
    EXPECT_EQ(store.load(), off) << text;
  }
  fs::remove(file);
  fs::create_directory(file);  // a folder of that name
  EXPECT_EQ(store.load(), off);
  fs::remove(file);
  fs::create_symlink(roaming / "nowhere", file);  // a dangling link is no file
  EXPECT_EQ(store.load(), Settings{});
  fs::remove(file);
  EXPECT_EQ(store.load(), Settings{});
  // Saving again is what turns them back to the user's choice.
  ASSERT_TRUE(store.save({}).ok());
  EXPECT_EQ(store.load(), Settings{});
}

TEST(SettingsFile, SavingKeepsPermissionsAndWritesThroughALink) {
  TempDir dir;
  fs::path roaming = dir.path() / "r";
  fs::create_directories(dir.path() / "dotfiles");
  fs::create_directories(roaming);
  const fs::path real = dir.path() / "dotfiles" / "lirra-settings.json";
  write(real, "{}");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, roaming / "settings.json");
  SettingsStore store([&]() -> std::optional<fs::path> { return roaming; });
  ASSERT_TRUE(store.save({"off", {}, {}, {}}).ok());
  // Replacing the link itself with a new file would leave the target stale, so both the link and
  // the target's content are checked.
  EXPECT_TRUE(fs::is_symlink(roaming / "settings.json"));
  EXPECT_EQ(read(real), settings_file_text({"off", {}, {}, {}}));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store.load(), (Settings{"off", {}, {}, {}}));
}

TEST(SettingsFile, AFailedSaveKeepsTheOldFileWhole) {
  TempDir dir;
  fs::path roaming = dir.path() / "r";
  SettingsStore store([&]() -> std::optional<fs::path> { return roaming; });
  ASSERT_TRUE(store.save({"off", {}, false, {}}).ok());
  // A full disk mid-write: the file-size limit makes the write fail after a
  // few bytes (the limit's signal is ignored so the write reports it).
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal ends the process, which would take the whole test run down.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  // Lowering just the soft limit lets an unprivileged process raise it again afterwards. Sixteen
  // bytes end right after the word auto, before its closing quote, so the new text cannot fit.
  tiny.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = store.save({"auto", "stems", true, true});
  // The limit covers the whole process, so it is restored before the assertions: a failing ASSERT
  // returns at once and would leave it in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_EQ(store.load(), (Settings{"off", {}, false, {}}));
  // One directory entry means that the failed save left no temporary file beside the settings.
  EXPECT_EQ(std::distance(fs::directory_iterator(roaming), {}), 1);
}

TEST(SettingsFile, GpuFlagIsExactlyOff) {
  // The match is exact in case and spacing, and an absent or unrecognised value leaves the GPU
  // allowed.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"auto", true}, {"off", false}, {"Off", true}, {" off", true}, {"OFF", true}};
  for (const auto& [gpu, allowed] : cases) {
    Settings s;
    s.gpu = gpu;
    EXPECT_EQ(gpu_allowed(s), allowed) << gpu.value_or("<absent>");
  }
}
