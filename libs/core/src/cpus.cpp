/*
 * Works out how many CPUs the process may use: the size of its affinity mask, or the online count
 * when that gives nothing, lowered to the tightest cgroup CPU quota. System access goes through
 * the functions in CpuSources, so the calculation depends only on what they return. A source that
 * is unset or fails is passed over, and the result is at least 1.
 */
#include "lirra/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

namespace lirra {

namespace {

constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The whole text must be one number once outer spaces and newlines are trimmed: "-1\n" gives -1,
// while "12x" and empty text give nothing.
std::optional<long long> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Whole CPUs a quota of `quota` microseconds per `period` allows, rounded up;
// nothing for "no limit" or a value that makes no sense.
std::optional<size_t> quota_cpus(std::optional<long long> quota, std::optional<long long> period) {
  // A v1 group without a limit has the quota -1, which ends here.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounding up keeps part of a CPU usable: 150000 per 100000 gives 249999 / 100000 = 2, and 50000
  // gives 1 rather than 0.
  return static_cast<size_t>((*quota + *period - 1) / *period);
}

// cgroup v2 "cpu.max": "max 100000" or "{quota} {period}".
std::optional<size_t> cpu_max_cpus(const std::string& text) {
  const size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::string_view v(text);
  if (v.substr(0, space) == "max") return std::nullopt;
  return quota_cpus(parse_number(v.substr(0, space)), parse_number(v.substr(space + 1)));
}

// The folder of a group and of every group above it, deepest first, ending
// with the mount point itself.
std::vector<std::string> group_and_parents(const std::string& mount, std::string path) {
  std::vector<std::string> dirs;
  // A path that climbs out of the mount is dropped, which leaves just the mount point to look at.
  if (path.find("..") != std::string::npos) path.clear();
  while (!path.empty() && path != "/") {
    dirs.push_back(mount + path);
    const size_t slash = path.rfind('/');
    // Cuts the last element, so "/a/b" yields mount/a/b, then mount/a; the mount itself follows
    // after the loop.
    path.resize(slash == std::string::npos ? 0 : slash);
  }
  dirs.push_back(mount);
  return dirs;
}

// Keeps the smaller limit; an absent one changes nothing, so callers can pass failed parses
// straight in.
void lower(std::optional<size_t>& best, std::optional<size_t> limit) {
  if (limit && (!best || *limit < *best)) best = limit;
}

// The tightest quota over the process's groups, v2 and v1 alike.
std::optional<size_t> cgroup_cpus(const CpuSources& src) {
  const auto table = src.read("/proc/self/cgroup");
  if (!table) return std::nullopt;
  std::optional<size_t> best;
  std::istringstream lines(*table);
  std::string line;
  while (std::getline(lines, line)) {
    // "{hierarchy}:{controllers}:{path}"
    const size_t a = line.find(':');
    // Only the first two colons separate fields, so a path may contain more of them.
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string hierarchy = line.substr(0, a);
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    // The v2 entry has the form "0::/path". Parents are read too, because a quota on any of them
    // also binds the groups below.
    if (hierarchy == "0" && controllers.empty()) {
      for (const auto& dir : group_and_parents(kCgroupRoot, path))
        if (auto text = src.read(dir + "/cpu.max")) lower(best, cpu_max_cpus(*text));
      continue;
    }
    bool has_cpu = false;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ','))
      if (name == "cpu") has_cpu = true;
    if (!has_cpu) continue;
    // A v1 hierarchy may be mounted under its full controller list, such as "cpu,cpuacct", or
    // under plain "cpu"; both are tried, and missing files are skipped.
    for (const std::string& mount : {std::string(kCgroupRoot) + "/" + controllers,
                                    std::string(kCgroupRoot) + "/cpu"}) {
      for (const auto& dir : group_and_parents(mount, path)) {
        const auto quota = src.read(dir + "/cpu.cfs_quota_us");
        const auto period = src.read(dir + "/cpu.cfs_period_us");
        if (quota && period) lower(best, quota_cpus(parse_number(*quota), parse_number(*period)));
      }
    }
  }
  return best;
}

}  // namespace

CpuSources system_cpu_sources() {
  CpuSources s;
  s.affinity = []() -> std::optional<size_t> {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's mask is larger than cpu_set_t; usable_cpus then falls back to the
    // online count.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<size_t>(n);
  };
  s.online = []() -> size_t {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 0;
  };
  // Reads to the end of the stream instead of asking for a size, since files under /proc report a
  // size of 0.
  s.read = [](const std::string& path) -> std::optional<std::string> {
    std::ifstream f(path);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), {});
    if (f.bad()) return std::nullopt;
    return text;
  };
  return s;
}

size_t usable_cpus(const CpuSources& sources) {
  size_t n = 0;
  if (sources.affinity) {
    if (auto a = sources.affinity()) n = *a;
  }
  if (n == 0 && sources.online) n = sources.online();
  if (sources.read) {
    // A quota can only lower a known count: 8 CPUs with a quota of 2 give 2, with a quota of 16
    // still 8.
    if (auto q = cgroup_cpus(sources); q && (n == 0 || *q < n)) n = *q;
  }
  return std::max<size_t>(n, 1);
}

// Computed at the first call and kept, so later changes to affinity or quota go unnoticed.
size_t usable_cpus() {
  static const size_t n = usable_cpus(system_cpu_sources());
  return n;
}

}  // namespace lirra
