// How much memory the system can give this process right now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lirra {

// Bytes this process could still allocate without pushing the system or its
// control group into reclaiming or killing: the kernel's MemAvailable, and
// below it the room left under every memory limit of the process's control
// group and its ancestors (cgroup v2 memory.max, or v1 memory.limit_in_bytes,
// minus the usage less the file cache that reclaim drops before the kernel
// kills: memory.stat's active and inactive file pages, less those mapped into
// processes).
// nullopt when nothing can be read.
//
// `root` is where "/proc" and "/sys" are looked up ("/" on a real system; a
// test hands a folder laid out the same way).
std::optional<uint64_t> available_memory(const std::filesystem::path& root = "/");

// The MemAvailable line of /proc/meminfo text, in bytes.
std::optional<uint64_t> meminfo_available(std::string_view meminfo);

// Whether files under `path` (or its nearest existing folder) are kept in
// memory (tmpfs, ramfs), so that writing them takes memory too.
bool files_kept_in_memory(const std::filesystem::path& path);

}  // namespace lirra
