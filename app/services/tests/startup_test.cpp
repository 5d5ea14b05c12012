#include <gtest/gtest.h>

#include <fstream>

#include "app/services/settings.h"
#include "app/services/startup.h"

using namespace app;
namespace fs = std::filesystem;

#include "test_files.h"

using test_files::read;
using test_files::TempDir;
using test_files::write;

namespace {
void touch(const fs::path& p) { std::ofstream(p) << "x"; }
}  // namespace

TEST(Startup, ClearsOutputWithReadOnlyEntriesButNeverFollowsLinks) {
  TempDir d;
  fs::path local = d.path() / "local";
  fs::path keep = d.path() / "keep";
  fs::create_directories(local / "output" / "job-1" / "deep");
  fs::create_directories(keep);
  touch(keep / "precious.txt");
  touch(local / "output" / "job-1" / "a.mid");
  touch(local / "output" / "job-1" / "deep" / "ro.wav");
  fs::permissions(local / "output" / "job-1" / "deep" / "ro.wav", fs::perms::owner_read);
  fs::permissions(local / "output" / "job-1" / "deep", fs::perms::owner_read | fs::perms::owner_exec);
  fs::create_directory_symlink(keep, local / "output" / "job-1" / "link");
  fs::create_symlink(keep / "precious.txt", local / "output" / "file-link");
  touch(local / "other.txt");

  clear_output_folder(local);
  EXPECT_FALSE(fs::exists(fs::symlink_status(local / "output")));
  EXPECT_TRUE(fs::exists(keep / "precious.txt"));  // link targets survive
  EXPECT_TRUE(fs::exists(local / "other.txt"));
}

TEST(Startup, LeavesAnythingButARealOutputFolderAlone) {
  TempDir d;
  fs::path a = d.path() / "a";
  fs::create_directories(a);
  touch(a / "output");  // a plain file
  clear_output_folder(a);
  EXPECT_TRUE(fs::is_regular_file(a / "output"));

  fs::path b = d.path() / "b";
  fs::create_directories(b);
  fs::path target = d.path() / "elsewhere";
  fs::create_directories(target);
  touch(target / "x");
  fs::create_directory_symlink(target, b / "output");  // a link named output
  clear_output_folder(b);
  EXPECT_TRUE(fs::exists(target / "x"));

  fs::create_directories(d.path() / "rel" / "output");
  clear_output_folder(fs::path("relative/base"));  // never a relative base
  clear_output_folder(std::nullopt);
  EXPECT_TRUE(fs::exists(d.path() / "rel" / "output"));
}

TEST(Startup, StemsModelLocation) {
  TempDir d;
  EXPECT_EQ(*stems_model_path(d.path()), d.path() / "models" / "stemsplit_fp16weights.onnx");
  EXPECT_EQ(stems_model_path(std::nullopt).error().message(), "unknown path");
  EXPECT_FALSE(stems_model_installed(std::nullopt, 5));
  EXPECT_FALSE(stems_model_installed(d.path(), 5));
  fs::create_directories(d.path() / "models");
  const fs::path model = d.path() / "models" / "stemsplit_fp16weights.onnx";
  test_files::write(d.path() / "models" / "stemsplit_fp16weights.onnx.part", "model");
  EXPECT_FALSE(stems_model_installed(d.path(), 5));
  fs::create_directories(model);  // a folder is no model
  EXPECT_FALSE(stems_model_installed(d.path(), 5));
  fs::remove(model);
  test_files::write(model, "mode");  // one byte short: unfinished
  EXPECT_FALSE(stems_model_installed(d.path(), 5));
  test_files::write(model, "model");
  EXPECT_TRUE(stems_model_installed(d.path(), 5));
  EXPECT_FALSE(stems_model_installed(d.path(), 6));

  // A file that failed to load no longer counts; a new file at the path does.
  mark_stems_model_unusable(model);
  EXPECT_FALSE(stems_model_installed(d.path(), 5));
  test_files::write(d.path() / "models" / "new", "MODEL");
  fs::rename(d.path() / "models" / "new", model);
  EXPECT_TRUE(stems_model_installed(d.path(), 5));
  EXPECT_FALSE(fs::exists(d.path() / "nothing-created"));
}

TEST(Startup, TheSweepRemovesOnlyTheTemporaryFilesOfTheRoamingFoldersOwnFiles) {
  TempDir dir;
  fs::path roaming = dir.path() / "r";
  fs::create_directories(roaming);
  write(roaming / "settings.json", R"({"gpu":"off"})");
  // Left by kills between naming a complete file and renaming it over the
  // real one: one of each file the program writes into this folder.
  const fs::path stale[] = {roaming / ".settings.json.0123456789ab.tmp",
                            roaming / ".onboarded.0123456789ab.tmp",
                            roaming / ".telemetry-id.0123456789ab.tmp",
                            roaming / ".telemetry-queue.jsonl.fedcba987654.tmp",
                            roaming / ".crash-pending.json.0123456789ab.tmp"};
  for (const auto& f : stale) write(f, "{}");
  // The user's own files and other programs', also of the same form.
  const fs::path users[] = {roaming / ".settings.json.backup.tmp",
                            roaming / ".my-notes.txt.0123456789ab.tmp",
                            roaming / "..0123456789ab.tmp",
                            roaming / ".no_analytics.txt.0123456789ab.tmp",
                            roaming / ".settings.json.old.0123456789ab.tmp"};
  for (const auto& f : users) write(f, "mine");

  sweep_roaming_folder(roaming);
  for (const auto& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : users) EXPECT_EQ(read(f), "mine") << f;
  EXPECT_EQ(read(roaming / "settings.json"), R"({"gpu":"off"})");
  sweep_roaming_folder(std::nullopt);  // no folder: nothing happens

  // Loading the settings leaves the folder alone: after start other writers
  // may be busy in it.
  const fs::path busy = roaming / ".telemetry-id.00aa11bb22cc.tmp";
  write(busy, "x");
  SettingsStore store([&]() -> std::optional<fs::path> { return roaming; });
  EXPECT_EQ(store.load(), (Settings{"off", {}, {}, {}}));
  EXPECT_TRUE(fs::exists(busy));
}
