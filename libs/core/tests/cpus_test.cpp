/*
 * Runs usable_cpus against a table of made-up machines and then against the real one. A row
 * supplies the affinity, the online count and the cgroup files, which fake() wraps in the
 * callbacks that usable_cpus reads from. The expected counts start from the affinity, or from the
 * online count when that is unreadable, are lowered by the tightest quota, and do not drop below
 * one.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "lirra/cpus.h"

using namespace lirra;

namespace {

struct CpuCase {
  const char* name;
  // nullopt stands for an affinity that cannot be read, which is different from a count.
  std::optional<size_t> affinity;
  size_t online;
  // Maps a path to its content; a path left out reads as a missing file.
  std::map<std::string, std::string> files;
  size_t expected;
};

CpuSources fake(const CpuCase& c) {
  CpuSources s;
  // The callbacks capture copies, so the sources do not depend on the row they were made from.
  s.affinity = [a = c.affinity] { return a; };
  s.online = [n = c.online] { return n; };
  s.read = [files = c.files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

// The v2 form: the path after "0::" is the group, looked up below /sys/fs/cgroup.
const std::string kV2 = "0::/user.slice/job.scope\n";
// The v1 form has one line per controller set. The cpu line sits between two others, so a reader
// that takes the first or last line would miss the quota.
const std::string kV1 =
    "12:pids:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n";

}  // namespace

TEST(UsableCpus, FollowAffinityAndTheTightestQuota) {
  // A quota is the allowed time divided by the period, rounded up: 250000/100000 is 2.5 and gives
  // 3, 150000/100000 gives 2, and 5000/100000 still gives 1. Limits on parent groups count as
  // well, so "max" on the job with 200000 on its parent gives 2. In the hybrid row v1 allows 4 and
  // v2 allows 2, so 2 wins. Content that does not parse, or a v1 quota without its period, sets no
  // limit.
  const CpuCase cases[] = {
      {"affinity alone", 8, 8, {}, 8},
      {"taskset to two cores", 2, 8, {{"/proc/self/cgroup", kV2}}, 2},
      {"affinity unreadable: the machine's CPUs", std::nullopt, 6, {}, 6},
      {"nothing known: one", std::nullopt, 0, {}, 1},
      {"v2 without a limit", 8, 8,
       {{"/proc/self/cgroup", kV2}, {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "max 100000\n"}}, 8},
      {"v2 quota of 2.5 CPUs rounds up", 8, 8,
       {{"/proc/self/cgroup", kV2}, {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "250000 100000\n"}}, 3},
      {"v2 quota on a parent group", 8, 8,
       {{"/proc/self/cgroup", kV2},
        {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}}, 2},
      {"v2 inside a container: the group is the mount's root", 8, 8,
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000\n"}}, 1},
      {"quota above the affinity leaves the affinity", 2, 8,
       {{"/proc/self/cgroup", kV2}, {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "400000 100000\n"}}, 2},
      {"a quota below one CPU still gives one", 8, 8,
       {{"/proc/self/cgroup", kV2}, {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "5000 100000\n"}}, 1},
      {"garbage in cpu.max is no limit", 4, 4,
       {{"/proc/self/cgroup", kV2}, {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "lots\n"}}, 4},
      {"v1 quota", 8, 8,
       {{"/proc/self/cgroup", kV1},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}}, 3},
      {"v1 without a limit", 8, 8,
       {{"/proc/self/cgroup", kV1},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}}, 8},
      {"v1 mounted as cpu, limit at the container's root", 8, 8,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1 quota without its period is no limit", 8, 8,
       {{"/proc/self/cgroup", kV1},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "100000\n"}}, 8},
      {"hybrid: the tighter of v1 and v2", 8, 8,
       {{"/proc/self/cgroup", kV1 + kV2},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "200000 100000\n"}}, 2},
  };
  // EXPECT rather than ASSERT, so the remaining rows still run after a failure, and the name tells
  // which row it was.
  for (const CpuCase& c : cases) EXPECT_EQ(usable_cpus(fake(c)), c.expected) << c.name;
}

TEST(UsableCpus, TheRunningSystemGivesAtLeastOne) {
  EXPECT_GE(usable_cpus(), 1u);
  // The sources on the right have no online or read callback, leaving the affinity alone. Quotas
  // can lower the real count below that but not raise it.
  EXPECT_LE(usable_cpus(), usable_cpus(CpuSources{system_cpu_sources().affinity, {}, {}}));
}
