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

// Where the model comes from and what a complete copy is. Each value is an
// environment variable when set (tests point them at a stand-in model), else
// a build setting:
//   base    $QUORVEL_MODEL_BASE    the model download server
//   bytes   $QUORVEL_MODEL_BYTES   the model file's exact length
//                                  (default STEMS_MODEL_BYTES)
//   sha256  $QUORVEL_MODEL_SHA256  the file's SHA-256 in hexadecimal; empty
//                                  means no digest is checked (the default)
struct ModelSource {
  std::string base;
  uint64_t bytes = STEMS_MODEL_BYTES;
  std::string sha256;
};
ModelSource model_source();
// The model download server alone.
std::string model_server_base();

// {"installed": bool, "sizeMb": 158}
lirra::ordered_json stems_model_info(const std::optional<std::filesystem::path>& local_data_dir,
                                     uint64_t expected_bytes);

using DownloadCancelFlag = std::shared_ptr<std::atomic<bool>>;
using EmitFn = std::function<void(const std::string& name, const lirra::ordered_json& payload)>;

struct DownloadSettings {
  std::optional<std::filesystem::path> local_data_dir;
  std::string server_base;
  // A complete model has exactly this length and, when `expected_sha256` is
  // not empty, this digest. The length is also the progress events' total.
  uint64_t expected_bytes = STEMS_MODEL_BYTES;
  std::string expected_sha256;
  EmitFn emit;
  std::chrono::milliseconds progress_interval{200};
  // A body that delivers less than this many bytes per second for this long
  // counts as interrupted.
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
};

// The body of one download task. Emits "model:progress", then "model:done"
// or "model:error"; `finish` runs before that final event, whatever fails.
//
// The model file is installed only when it is complete (length and digest as
// configured); a model file already there that is not complete, or that
// failed to load, is replaced. A 206 answer must start exactly at the resume
// offset; the part file never grows past the expected length; a part file
// that cannot belong to the model (longer than it, refused by the server as
// beyond the end, or complete with a wrong digest) is deleted. A part file is
// resumed only together with the validator (strong ETag or Last-Modified) of
// the answer it came from, kept beside it and sent as If-Range; an answer
// from another version of the server's file starts the download over. The
// finished file is flushed to disk before it takes the model's name.
void run_model_download(const DownloadSettings& s, const DownloadCancelFlag& cancel,
                        const std::function<void()>& finish);

// The one download slot of the application ("download_cancel").
class DownloadSlot {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  // "download_stems_model": refuses while a download runs; otherwise records
  // the usage event and starts the task. A task that cannot be started, or
  // that is dropped without running, frees the slot again.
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
