// The body of the thread "telemetry": queue, batches, uploads and files.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lirra/channel.h"
#include "telemetry/event.h"
#include "telemetry/telemetry.h"

namespace telemetry {

inline constexpr const char* kInstallIdFile = "telemetry-id";
inline constexpr const char* kQueueFile = "telemetry-queue.jsonl";
inline constexpr const char* kCrashFile = "crash-pending.json";
// Every file the library keeps in its data folder. Each is written whole
// through lirra::AtomicFile, so a run killed while writing one may leave a
// temporary file of it there (lirra::remove_stale_temp_files).
inline constexpr std::array<std::string_view, 3> kDataFiles = {kInstallIdFile, kQueueFile, kCrashFile};
// Upload as soon as this many events are queued.
inline constexpr size_t kBatchThreshold = 20;
// After a failed upload only the newest this many events are kept.
inline constexpr size_t kQueueLimit = 500;

struct WorkerParams {
  std::filesystem::path data_dir;  // empty: keep no files
  std::string app;
  std::string version;
  bool enabled = false;
  std::string run_id;
  std::chrono::steady_clock::time_point start;
  Timing timing;
  std::function<std::string()> api_base;  // default api_base_url()
};

// Runs until a Shutdown message arrives or every sender is gone.
void telemetry_worker(lirra::Receiver<TelemetryMessage> rx, WorkerParams params);

// An install id read from "telemetry-id": the lower-case form when the
// trimmed text is at least 16 hexadecimal digits, else nothing.
std::optional<std::string> accept_install_id(std::string_view text);

// The upload bodies, compact JSON with sorted keys.
std::string batch_upload_body(const std::string& app, const std::deque<Event>& events,
                              const std::string& install_id, const std::string& os,
                              const std::string& version);

}  // namespace telemetry
