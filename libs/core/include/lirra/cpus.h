// How many CPUs this process may really use: the affinity mask it runs under,
// lowered by a CPU quota of its control group where one is set.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace lirra {

// Where the answer comes from; replaceable so every case can be tested.
struct CpuSources {
  // CPUs in the affinity mask; nothing when it cannot be read.
  std::function<std::optional<size_t>()> affinity;
  // CPUs of the machine, used when the affinity cannot be read; 0 when unknown.
  std::function<size_t()> online;
  // The contents of a file ("/proc/self/cgroup", "/sys/fs/cgroup/..."), or
  // nothing when it cannot be read.
  std::function<std::optional<std::string>(const std::string& path)> read;
};

// The running system's sources.
CpuSources system_cpu_sources();

// The CPUs the process may use, at least 1: the affinity mask's count (else
// the machine's), capped by the tightest CPU quota of the process's control
// group or any group above it (cgroup v2 "cpu.max", v1 "cpu.cfs_quota_us" over
// "cpu.cfs_period_us"), rounded up to whole CPUs.
size_t usable_cpus(const CpuSources& sources);
// usable_cpus over the running system, read once per process.
size_t usable_cpus();

}  // namespace lirra
