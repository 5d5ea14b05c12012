// The job engine: one worker thread that loads the transcription model and
// then runs transcription, separation and stems-mode jobs from the job
// channel, one at a time, reporting through events and the shared status.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/engine/backend.h"
#include "app/events.h"
#include "lirra/channel.h"
#include "lirra/error.h"
#include "lirra/json.h"

namespace app {

// Number of a job; 0 never names one.
using JobId = uint64_t;

struct JobMessage {
  struct Transcribe {
    std::string path;  // as the command received it (UTF-8)
    JobId id = 0;
    bool stems = false;  // split into stems first
  };
  struct Separate {
    std::string path;
    JobId id = 0;
  };
  struct SetGpu {
    bool gpu = true;  // the separation model may use the graphics card
  };
  std::variant<Transcribe, Separate, SetGpu> kind;
};

using JobSender = lirra::Sender<JobMessage>;
using JobReceiver = lirra::Receiver<JobMessage>;

// Error text of a send after the worker thread has ended.
inline constexpr const char* kWorkerNotRunning = "transcription worker is not running";
// A stems job whose model file did not load, on the graphics card or the CPU.
inline constexpr const char* kModelUnusable = "the separation model could not be loaded; download it again";
// A job that ran out of memory; the worker goes on with the next job.
inline constexpr const char* kOutOfMemory = "out of memory";

// Queues one message; "transcription worker is not running" once the worker
// thread is gone.
lirra::Result<void> send_job(const JobSender& sender, JobMessage message);

struct EngineStatus {
  std::string state;  // "loading", "ready", "working" or "error"
  std::optional<std::string> message;  // only with "error"
  bool operator==(const EngineStatus&) const = default;
};
// {"state", "message"}; an absent message is null.
lirra::ordered_json to_json(const EngineStatus& status);

// The id whose cancellation was asked for last; 0 when none.
using CancelSlot = std::atomic<uint64_t>;

// What the worker shares with the command handlers.
struct EngineShared {
  // The engine status; the mutex is held only while the value is copied or
  // replaced.
  EngineStatus get_status() const;
  void replace_status(EngineStatus status);

  CancelSlot cancel_slot{0};

 private:
  mutable std::mutex mutex_;
  EngineStatus status_{"loading", std::nullopt};
};

// Asks the job `id` to stop (a plain store, overwriting an earlier request).
void cancel_job(EngineShared& shared, JobId id);

// Records usage events (the telemetry client, or a fake in tests). Never
// blocks, never fails towards the caller.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual void track(const std::string& name) = 0;
  virtual void track_value(const std::string& name, double value) = 0;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Everything the worker thread takes over at its start.
struct WorkerStart {
  std::shared_ptr<EventSink> events;
  std::shared_ptr<UsageRecorder> usage;  // null: nothing is recorded
  std::shared_ptr<EngineBackend> backend;
  std::shared_ptr<EngineShared> shared;
  JobReceiver jobs;
  // The separation model may use the graphics card.
  bool gpu = true;
  // Folder holding "output" with the job folders.
  DataDirFn local_data_dir;
  MonotonicClock now;
  // Bytes of memory the system can give a job right now, nullopt when it
  // cannot tell; lirra::available_memory when empty.
  std::function<std::optional<uint64_t>()> available_memory;
  // Diagnostic lines (the GPU fallback); standard error when empty.
  std::function<void(const std::string&)> diagnostic;
};

// The whole life of the engine: loads the model, then handles messages until
// the channel closes. A fatal internal error inside a job answers that job
// with a failed result, sets the status "error" and ends the loop, after
// which sends on the channel fail.
void run_worker(WorkerStart start);

// Starts run_worker on a thread of its own (no name, never joined).
void start_worker(WorkerStart start);

// The gpu flag of a stored gpu setting: false only for exactly "off".
bool gpu_flag_from_setting(const std::optional<std::string>& gpu_setting);

}  // namespace app
