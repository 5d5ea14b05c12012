// The telemetry client: anonymous usage events and crash reports sent to the
// maker's web service unless the user opts out.
//
// Every operation of the client only puts a message on an unbounded channel;
// one background thread named "telemetry" owns the queue, the files and the
// HTTP client.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lirra/channel.h"
#include "lirra/platform.h"
#include "telemetry/event.h"

namespace telemetry {

// The waits of the client and its worker.
struct Timing {
  // Longest wait for the next message before the upload rule is checked.
  std::chrono::milliseconds wait_slice{5000};
  // A non-empty queue is uploaded when this much time passed since the last upload.
  std::chrono::milliseconds batch_interval{30000};
  // Whole-request time-out of every upload.
  std::chrono::milliseconds request_timeout{10000};
  // What shutdown() gives the worker before returning.
  std::chrono::milliseconds shutdown_grace{400};
};

// What start() looks up on its own unless told otherwise.
struct StartOptions {
  // The folder of the running executable; default lirra::executable_dir().
  std::function<std::optional<std::filesystem::path>()> executable_dir;
  // The registry read for the opt-out; default lirra::system_registry().
  std::shared_ptr<const lirra::RegistryStore> registry;
  // The web-service base address; default api_base_url().
  std::function<std::string()> api_base;
  Timing timing;
};

// The handle to the telemetry thread. Copies are cheap and share the channel,
// the start time and the run id. A default-constructed client drops everything.
class TelemetryClient {
 public:
  TelemetryClient() = default;

  // Decides the analytics policy, installs the crash hook, starts the thread
  // "telemetry" and records "app_open". `data_dir` holds the telemetry files;
  // an empty path means no folder is known and no files are kept at all.
  // `analytics` is the user's setting (absent counts as on). Never fails.
  static TelemetryClient start(const std::string& app, const std::string& version,
                               const std::filesystem::path& data_dir,
                               std::optional<bool> analytics, const StartOptions& options = {});

  // Records an event without / with a value. Never blocks, never fails visibly.
  void track(const std::string& name) const;
  void track_value(const std::string& name, double value) const;

  // Applies a changed analytics setting; a policy opt-out always wins.
  void set_enabled(std::optional<bool> requested) const;

  // Asks the telemetry thread to finish and waits the grace period (400 ms)
  // without joining it.
  void shutdown() const;

  // An event of this client: s = run id, t = milliseconds since start.
  Event new_event(const std::string& name, std::optional<double> value) const;

  // 16 lower-case hexadecimal digits; empty for a default-constructed client.
  const std::string& run_id() const;

 private:
  lirra::Sender<TelemetryMessage> sender_;
  std::chrono::steady_clock::time_point started_{};
  std::shared_ptr<const std::string> run_id_;
  std::chrono::milliseconds shutdown_grace_{400};
};

// The web service's base address without a trailing path: "QUORVEL_API_BASE"
// when set (unchanged, also when empty), else the build's default.
std::string api_base_url();

// The telemetry data folder: the roaming data folder, or an empty path when
// it cannot be resolved.
std::filesystem::path default_data_dir();

// Initialises the HTTP library. Call once on the main thread before any other
// thread starts; start() calls it too. Never cleaned up.
void http_global_init();

// The process-wide analytics flags that the crash hook reads.
bool analytics_enabled();
bool analytics_policy_off();
// The data folder of the first start with a known folder; empty before.
std::filesystem::path telemetry_data_dir();

// Whole milliseconds from `start` to `now`; 0 when `now` is earlier.
uint64_t millis_since(std::chrono::steady_clock::time_point start,
                      std::chrono::steady_clock::time_point now);

}  // namespace telemetry
