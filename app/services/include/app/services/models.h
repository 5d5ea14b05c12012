// The separation model file: whether it is installed, and its download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app::models {

inline constexpr uint64_t STEMS_MODEL_SIZE_MB = 158;
inline constexpr uint64_t STEMS_MODEL_BYTES = 165675008;  // 158 MiB

// The model download server: $QUORVEL_MODEL_BASE, else the build setting.
std::string model_server_base();

// {"installed": bool, "sizeMb": 158}
lirra::ordered_json stems_model_info(const std::optional<std::filesystem::path>& local_data_dir);

using DownloadCancelFlag = std::shared_ptr<std::atomic<bool>>;
using EmitFn = std::function<void(const std::string& name, const lirra::ordered_json& payload)>;

struct DownloadSettings {
  std::optional<std::filesystem::path> local_data_dir;
  std::string server_base;
  EmitFn emit;
  std::chrono::milliseconds progress_interval{200};
  // A body that delivers less than this many bytes per second for this long
  // counts as interrupted.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
};

// The body of one download task. Emits "model:progress", then "model:done"
// or "model:error"; `finish` runs before that final event.
void run_model_download(const DownloadSettings& s, const DownloadCancelFlag& cancel,
                        const std::function<void()>& finish);

// The one download slot of the application ("download_cancel").
class DownloadSlot {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  // "download_stems_model": refuses while a download runs; otherwise records
  // the usage event and starts the task.
  lirra::Result<void> start(const DownloadSettings& s, const std::function<void()>& track,
                            const Spawn& spawn);
  // "cancel_download".
  void cancel();
  bool running() const;

 private:
  mutable std::mutex m_;
  DownloadCancelFlag flag_;
};

}  // namespace app::models
