/*
 * Checks how much memory is reported as available, first from meminfo text alone and then from a
 * whole fake file system. Each table case writes its proc and sys/fs/cgroup files below a
 * temporary root and passes that root to available_memory, so the result doesn't depend on the
 * machine. A last test reads the running system and asks just for a positive figure.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lirra/files.h"
#include "lirra/memory.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, since an ofstream doesn't make them and would fail without a
// sound.
void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

constexpr uint64_t kMiB = 1024 * 1024;
// 4194304 kB is 4096 MiB, the figure expected wherever no control group is tighter. MemTotal and
// MemFree hold other values, so reading the wrong line would show.
const std::string kMeminfo = "MemTotal:       24682120 kB\nMemFree:        16705188 kB\n"
                             "MemAvailable:    4194304 kB\nBuffers:          1000 kB\n";

}  // namespace

TEST(AvailableMemory, MemAvailableIsReadInBytes) {
  EXPECT_EQ(lirra::meminfo_available(kMeminfo), 4096 * kMiB);
  EXPECT_EQ(lirra::meminfo_available("MemTotal: 10 kB\n"), std::nullopt);
  // A value that isn't a number gives nothing, just like a missing line, rather than zero, which
  // would read as a full machine.
  EXPECT_EQ(lirra::meminfo_available("MemAvailable: lots kB\n"), std::nullopt);
  EXPECT_EQ(lirra::meminfo_available("MemAvailable: 12\n"), std::nullopt);  // no unit
}

TEST(AvailableMemory, TheTightestOfTheSystemAndEveryControlGroupLimitCounts) {
  // `files` maps paths to contents, and `expected` is in bytes, at most the 4096 MiB that the
  // shared meminfo text offers.
  struct Case {
    const char* name;
    std::string cgroup;  // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // below sys/fs/cgroup
    std::optional<uint64_t> expected;
  };
  // A group's room is its limit minus its usage, plus active and inactive file cache, minus mapped
  // pages; the smallest room wins. With 1024 MiB allowed, 960 used, 600 and 280 cached and 30
  // mapped, 914 MiB remain. Where mapped pages exceed the cache, the credit stops at zero: 1024 -
  // 900 leaves 124 MiB. In the parent case the group itself has no limit, but the one above leaves
  // 512 - 500 = 12 MiB. Usage of 200 against a limit of 100 gives 0, not a wrapped unsigned
  // number.
  const Case cases[] = {
      {"no control group file", "", {}, 4096 * kMiB},
      {"v2 without a limit", "0::/app\n", {{"app/memory.max", "max\n"}, {"app/memory.current", "5\n"}},
       4096 * kMiB},
      {"v2 limit minus usage",
       "0::/user/app\n",
       {{"user/app/memory.max", std::to_string(1024 * kMiB)},
        {"user/app/memory.current", std::to_string(300 * kMiB)}},
       724 * kMiB},
      {"v2 limit of a parent group",
       "0::/user/app\n",
       {{"user/app/memory.max", "max"},
        {"user/app/memory.current", "1"},
        {"user/memory.max", std::to_string(512 * kMiB)},
        {"user/memory.current", std::to_string(500 * kMiB)}},
       12 * kMiB},
      {"v2 beside v1, mounted as unified",
       "1:name=systemd:/\n0::/job\n",
       {{"unified/job/memory.max", std::to_string(2048 * kMiB)},
        {"unified/job/memory.current", std::to_string(48 * kMiB)}},
       2000 * kMiB},
      {"v1 memory controller among others",
       "5:cpu,memory:/box\n4:pids:/\n0::/\n",
       {{"memory/box/memory.limit_in_bytes", std::to_string(800 * kMiB) + "\n"},
        {"memory/box/memory.usage_in_bytes", std::to_string(100 * kMiB) + "\n"}},
       700 * kMiB},
      {"v1 unlimited (the page-rounded maximum)",
       "4:memory:/box\n",
       {{"memory/box/memory.limit_in_bytes", "9223372036854771712"},
        {"memory/box/memory.usage_in_bytes", "7779557376"}},
       4096 * kMiB},
      {"inactive file cache does not count as used (v2)",
       "0::/app\n",
       {{"app/memory.max", std::to_string(1024 * kMiB)},
        {"app/memory.current", std::to_string(900 * kMiB)},
        {"app/memory.stat", "anon 1000\nfile 5000\ninactive_file " + std::to_string(500 * kMiB) + "\n"}},
       624 * kMiB},
      {"nor in v1, where the hierarchy's total counts",
       "4:memory:/box\n",
       {{"memory/box/memory.limit_in_bytes", std::to_string(1024 * kMiB)},
        {"memory/box/memory.usage_in_bytes", std::to_string(900 * kMiB)},
        {"memory/box/memory.stat", "inactive_file 1\ntotal_inactive_file " + std::to_string(100 * kMiB) + "\n"}},
       224 * kMiB},
      // A song read twice (decoded, then copied) lies on the active list;
      // the kernel drops it too before it kills. Mapped pages (code in use)
      // stay used.
      {"active file cache of earlier jobs does not count as used (v2)",
       "0::/app\n",
       {{"app/memory.max", std::to_string(1024 * kMiB)},
        {"app/memory.current", std::to_string(960 * kMiB)},
        {"app/memory.stat", "anon " + std::to_string(80 * kMiB) + "\nactive_file " +
                                std::to_string(600 * kMiB) + "\ninactive_file " + std::to_string(280 * kMiB) +
                                "\nfile_mapped " + std::to_string(30 * kMiB) + "\n"}},
       (1024 - 960 + 600 + 280 - 30) * kMiB},
      {"nor in v1",
       "4:memory:/box\n",
       {{"memory/box/memory.limit_in_bytes", std::to_string(1024 * kMiB)},
        {"memory/box/memory.usage_in_bytes", std::to_string(1000 * kMiB)},
        {"memory/box/memory.stat", "active_file 7\ntotal_active_file " + std::to_string(400 * kMiB) +
                                       "\ntotal_inactive_file " + std::to_string(100 * kMiB) +
                                       "\ntotal_mapped_file " + std::to_string(20 * kMiB) + "\n"}},
       (1024 - 1000 + 400 + 100 - 20) * kMiB},
      {"mapped pages beyond the file lists free nothing",
       "0::/app\n",
       {{"app/memory.max", std::to_string(1024 * kMiB)},
        {"app/memory.current", std::to_string(900 * kMiB)},
        {"app/memory.stat", "active_file 10\ninactive_file 10\nfile_mapped " + std::to_string(50 * kMiB) + "\n"}},
       124 * kMiB},
      {"usage above the limit leaves nothing",
       "0::/\n",
       {{"memory.max", "100"}, {"memory.current", "200"}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case keeps one case's group files from tightening the next one's
    // result.
    lirra_test::TempDir root;
    put(root.path() / "proc/meminfo", kMeminfo);
    // An empty `cgroup` means that the file is absent, not that it exists without content.
    if (!c.cgroup.empty()) put(root.path() / "proc/self/cgroup", c.cgroup);
    for (const auto& [file, text] : c.files) put(root.path() / "sys/fs/cgroup" / file, text);
    EXPECT_EQ(lirra::available_memory(root.path()), c.expected);
  }
  // With no meminfo to read there is no figure at all, which callers can tell apart from a reading
  // of 0.
  lirra_test::TempDir empty;
  EXPECT_EQ(lirra::available_memory(empty.path()), std::nullopt);
}

TEST(AvailableMemory, TheRunningSystemGivesAReading) {
  // The amount differs from machine to machine and moment to moment, so nothing more exact than
  // above zero can be asserted.
  auto here = lirra::available_memory();
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
}
