/*
 * Checks the Linux side of the platform layer: where data folders lie, how environment variables
 * are read, thread labels, random bytes and backtrace text. The folder and environment tests
 * change the real process environment through EnvGuard, which puts it back when the scope ends.
 * The environment is shared by the whole process, so these tests rely on no other thread using it
 * meanwhile.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lirra/platform.h"

using namespace lirra;
namespace fs = std::filesystem;

namespace {
// Sets or clears environment variables for one test and restores them.
class EnvGuard {
 public:
  // Saves a variable the first time it is touched; later calls for the same name leave that copy
  // alone, so the value from before the guard is what comes back. A null `value` removes the
  // variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // The text is copied because the pointer from getenv may no longer hold after setenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value, 1); else unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
  }
 private:
  // An empty optional marks a variable that was unset, which is restored by removing it, not by
  // setting it to "".
  std::map<std::string, std::optional<std::string>> saved_;
};
}  // namespace

TEST(KnownFolders, FollowTheXdgRules) {
  // A null `local` or `roaming` means that the lookup must fail with "unknown path".
  struct Case { const char* xdg_data; const char* xdg_config; const char* home;
                const char* local; const char* roaming; };
  // Relative or empty XDG values count as unset and fall back to HOME, which must be absolute too.
  // The two folders are resolved separately: with just the data variable set, the data folder is
  // found and the configuration folder fails.
  const Case cases[] = {
      {"/d", "/c", "/h", "/d/com.quorvel.lirra", "/c/com.quorvel.lirra"},
      {nullptr, nullptr, "/h", "/h/.local/share/com.quorvel.lirra", "/h/.config/com.quorvel.lirra"},
      {"rel/data", "", "/h", "/h/.local/share/com.quorvel.lirra", "/h/.config/com.quorvel.lirra"},
      {nullptr, nullptr, "relative", nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
      {"/d", nullptr, nullptr, "/d/com.quorvel.lirra", nullptr},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each case's variables are restored before the next case
    // starts.
    EnvGuard env;
    env.set("XDG_DATA_HOME", c.xdg_data);
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("HOME", c.home);
    auto local = local_data_dir();
    auto roaming = roaming_data_dir();
    if (c.local) { ASSERT_TRUE(local.ok()); EXPECT_EQ(*local, fs::path(c.local)); }
    else { ASSERT_FALSE(local.ok()); EXPECT_EQ(local.error().message(), "unknown path"); }
    if (c.roaming) { ASSERT_TRUE(roaming.ok()); EXPECT_EQ(*roaming, fs::path(c.roaming)); }
    else { ASSERT_FALSE(roaming.ok()); EXPECT_EQ(roaming.error().message(), "unknown path"); }
  }
}

TEST(KnownFolders, AppdataPrefersTheVariableAndCreatesNothing) {
  EnvGuard env;
  env.set("APPDATA", "/roam");
  EXPECT_EQ(*appdata_dir(), fs::path("/roam"));
  env.set("APPDATA", nullptr);
  // With APPDATA gone, the XDG folder is returned bare, while roaming_data_dir adds the program's
  // own folder to the same base.
  env.set("XDG_CONFIG_HOME", "/nonexistent-xdg-config");
  EXPECT_EQ(*appdata_dir(), fs::path("/nonexistent-xdg-config"));
  EXPECT_EQ(*roaming_data_dir(), fs::path("/nonexistent-xdg-config/com.quorvel.lirra"));
  EXPECT_FALSE(fs::exists("/nonexistent-xdg-config"));
}

TEST(Platform, EnvironmentIsReadAsUtf8Only) {
  EnvGuard env;
  env.set("LIRRA_T_OK", "caf\xC3\xA9");
  // A lone 0xE9 is é in Latin-1 but an unfinished sequence in UTF-8. The result is the same as for
  // an unset variable.
  env.set("LIRRA_T_BAD", "caf\xE9");
  EXPECT_EQ(env_utf8("LIRRA_T_OK"), "caf\xC3\xA9");
  EXPECT_EQ(env_utf8("LIRRA_T_BAD"), std::nullopt);
  EXPECT_EQ(env_utf8("LIRRA_T_UNSET_XYZ"), std::nullopt);
}

TEST(Platform, ThreadLabelsRandomBytesAndExecutableFolder) {
  // Holds only if the test runs on the process's main thread.
  EXPECT_EQ(current_thread_label(), "main");
  std::string named, unnamed;
  // Each thread writes a string of its own, and both are read only after the joins, so no lock is
  // needed.
  std::thread a([&] { set_current_thread_name("telemetry"); named = current_thread_label(); });
  std::thread b([&] { unnamed = current_thread_label(); });
  a.join();
  b.join();
  EXPECT_EQ(named, "telemetry");
  EXPECT_EQ(unnamed, "unnamed");

  std::array<std::byte, 32> x{}, y{};
  ASSERT_TRUE(random_bytes(x).ok());
  ASSERT_TRUE(random_bytes(y).ok());
  // Two equal draws of 32 bytes are too unlikely to matter; equality would mean that the buffers
  // weren't filled.
  EXPECT_NE(x, y);

  auto dir = executable_dir();
  ASSERT_TRUE(dir.ok());
  // Ties the test to the name of its executable: renaming that target breaks this line.
  EXPECT_TRUE(fs::exists(*dir / "lirra_core_tests"));
  EXPECT_NE(backtrace_text().find("0: "), std::string::npos);
  EXPECT_EQ(backtrace_text().find('/'), std::string::npos) << backtrace_text();
  // Folders are cut from the front of a frame, while the symbol, offset and address stay. A frame
  // without a folder comes back unchanged.
  const std::pair<const char*, const char*> frames[] = {
      {"/home/ann/bin/lirra(_ZN3app3runEv+0x1f) [0x55d0]", "lirra(_ZN3app3runEv+0x1f) [0x55d0]"},
      {"/lib/x86_64-linux-gnu/libc.so.6(+0x29d90) [0x7f00]", "libc.so.6(+0x29d90) [0x7f00]"},
      {"/opt/app/lirra [0x55d0]", "lirra [0x55d0]"},
      {"lirra(main+0x5) [0x1]", "lirra(main+0x5) [0x1]"},
      {"[0x7f00]", "[0x7f00]"},
  };
  for (const auto& [raw, shown] : frames) EXPECT_EQ(backtrace_frame_text(raw), shown);
  EXPECT_FALSE(system_registry()->read(RegistryRoot::CurrentUser, "Software\\Quorvel", "DisableAnalytics"));
  EXPECT_STREQ(platform_name(), "linux");
  EXPECT_STREQ(exe_suffix(), "");
}
