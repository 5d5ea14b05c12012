#include "lirra/memory.h"

#include <sys/vfs.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "lirra/files.h"

namespace fs = std::filesystem;

namespace lirra {
namespace {

std::optional<uint64_t> parse_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> read_number(const fs::path& file) {
  auto text = read_file(file);
  if (!text.ok()) return std::nullopt;
  return parse_number(*text);
}

// The value of `key` in a "key value" per line text (memory.stat).
std::optional<uint64_t> stat_value(std::string_view text, std::string_view key) {
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return parse_number(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

struct GroupFiles {
  const char* limit;
  const char* usage;
  // Keys in memory.stat (v1: the hierarchy's totals).
  const char* active_file;
  const char* inactive_file;
  const char* mapped_file;
};
constexpr GroupFiles kV2{"memory.max", "memory.current", "active_file", "inactive_file", "file_mapped"};
constexpr GroupFiles kV1{"memory.limit_in_bytes", "memory.usage_in_bytes", "total_active_file",
                         "total_inactive_file", "total_mapped_file"};

// Room left under one control group's limit: the limit less the usage, where
// the file cache the kernel drops under pressure before it kills (both file
// lists, active and inactive: the songs read and the files written by
// earlier jobs) does not count as used, except the pages mapped into
// processes (the programs' own code, which they go on using); nullopt when
// it has no limit ("max", or v1's huge page-rounded maximum) or cannot be
// read.
std::optional<uint64_t> room_in(const fs::path& group, const GroupFiles& files) {
  auto limit = read_number(group / files.limit);
  if (!limit || *limit >= (uint64_t{1} << 62)) return std::nullopt;
  auto usage = read_number(group / files.usage);
  if (!usage) return std::nullopt;
  if (auto stat = read_file(group / "memory.stat"); stat.ok()) {
    const uint64_t cache = stat_value(*stat, files.active_file).value_or(0) +
                           stat_value(*stat, files.inactive_file).value_or(0);
    const uint64_t mapped = stat_value(*stat, files.mapped_file).value_or(0);
    const uint64_t reclaimable = cache > mapped ? cache - mapped : 0;
    *usage -= std::min(*usage, reclaimable);
  }
  return *limit > *usage ? *limit - *usage : 0;
}

// The smallest room under the limits of `group` and every group above it,
// up to `mount`.
std::optional<uint64_t> room_up_to(const fs::path& mount, std::string_view group,
                                   const GroupFiles& files) {
  std::optional<uint64_t> least;
  fs::path rel = fs::path(std::string(group)).relative_path();
  for (;;) {
    if (auto room = room_in(mount / rel, files)) {
      least = least ? std::min(*least, *room) : *room;
    }
    if (rel.empty()) break;
    rel = rel.parent_path();
  }
  return least;
}

}  // namespace

std::optional<uint64_t> meminfo_available(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  for (size_t at = 0; at < meminfo.size();) {
    size_t nl = meminfo.find('\n', at);
    std::string_view line = meminfo.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? meminfo.size() : nl + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!line.ends_with(" kB")) return std::nullopt;
    line.remove_suffix(3);
    auto kib = parse_number(line);
    if (!kib) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> available_memory(const fs::path& root) {
  std::optional<uint64_t> least;
  auto take = [&](std::optional<uint64_t> v) {
    if (v) least = least ? std::min(*least, *v) : *v;
  };
  if (auto meminfo = read_file(root / "proc/meminfo"); meminfo.ok()) {
    take(meminfo_available(*meminfo));
  }
  // "0::/path" for cgroup v2; "N:controllers:/path" for v1, with "memory"
  // among the controllers.
  auto groups = read_file(root / "proc/self/cgroup");
  if (!groups.ok()) return least;
  const fs::path sys = root / "sys/fs/cgroup";
  std::string_view text = *groups;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    const size_t c1 = line.find(':');
    const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string_view group = line.substr(c2 + 1);
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      // The unified hierarchy: at the cgroup mount itself, or beside the v1
      // ones as "unified".
      for (const char* mount : {"", "unified"}) {
        take(room_up_to(sys / mount, group, kV2));
      }
      continue;
    }
    bool memory = false;
    for (size_t s = 0; s <= controllers.size();) {
      size_t comma = controllers.find(',', s);
      if (comma == std::string_view::npos) comma = controllers.size();
      memory = memory || controllers.substr(s, comma - s) == "memory";
      s = comma + 1;
    }
    if (memory) take(room_up_to(sys / "memory", group, kV1));
  }
  return least;
}

bool files_kept_in_memory(const fs::path& path) {
  constexpr long kTmpfs = 0x01021994;
  constexpr long kRamfs = 0x858458f6;
  fs::path p = path;
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  struct statfs st {};
  if (p.empty() || ::statfs(p.c_str(), &st) != 0) return false;
  return static_cast<long>(st.f_type) == kTmpfs || static_cast<long>(st.f_type) == kRamfs;
}

}  // namespace lirra
