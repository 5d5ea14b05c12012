/*
 * Turns calls on a copyable handle into messages for one background thread, and holds the
 * process-wide flags that the crash hook can read without asking that thread. Starting settles the
 * opt-out first, then publishes the folder and the flag, installs the hook, and only then creates
 * the channel and the thread. Events are stamped on the calling thread, so time spent waiting in
 * the channel does not shift them. A changed setting takes effect at once in the shared flag, and
 * in the worker when it reaches the message.
 */
#include <atomic>
#include <system_error>
#include <thread>

#include "lirra/fatal.h"
#include "lirra/http.h"
#include "telemetry/crash.h"
#include "telemetry/policy.h"
#include "telemetry/telemetry.h"
#include "telemetry/worker.h"
#include "text.h"

#ifndef LIRRA_API_BASE_DEFAULT
#error "LIRRA_API_BASE_DEFAULT must name the web service's default base address"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace telemetry {

void http_global_init() { lirra::http::global_init(); }
namespace {

// Process-wide state read by the crash hook on whichever thread fails. All of
// it is trivially destructible or leaked, so a thread still running while the
// process exits never sees it destroyed.
std::atomic<bool> g_analytics_enabled{false};
std::atomic<bool> g_analytics_policy_off{false};
// A raw pointer, so that a whole path can be published in one atomic step. Once published, the
// path is neither changed nor freed, because a failing thread may be copying it.
std::atomic<const fs::path*> g_data_dir{nullptr};

}  // namespace

bool analytics_enabled() { return g_analytics_enabled.load(std::memory_order_relaxed); }
bool analytics_policy_off() { return g_analytics_policy_off.load(std::memory_order_relaxed); }
fs::path telemetry_data_dir() {
  // Acquire pairs with the release half of the exchange in start(), so a reader that sees the
  // pointer also sees the finished path.
  const fs::path* p = g_data_dir.load(std::memory_order_acquire);
  return p ? *p : fs::path();
}

// Declared for the tests in tests/support/telemetry_testing.h.
namespace for_tests {
void reset_process_state() {
  g_analytics_enabled = false;
  g_analytics_policy_off = false;
  g_data_dir = nullptr;  // the old path is leaked on purpose
}
}  // namespace for_tests

uint64_t millis_since(Clock::time_point start, Clock::time_point now) {
  // Without this guard a negative difference would wrap to a huge unsigned number.
  if (now <= start) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string api_base_url() {
  if (auto v = lirra::env_utf8("QUORVEL_API_BASE")) return *v;
  return LIRRA_API_BASE_DEFAULT;
}

fs::path default_data_dir() {
  auto dir = lirra::roaming_data_dir();
  return dir ? *dir : fs::path();
}

TelemetryClient TelemetryClient::start(const std::string& app, const std::string& version,
                                       const fs::path& data_dir, std::optional<bool> analytics,
                                       const StartOptions& options) {
  http_global_init();

  std::optional<fs::path> exe_dir;
  if (options.executable_dir) {
    exe_dir = options.executable_dir();
  } else if (auto dir = lirra::executable_dir(); dir && !dir->empty()) {
    exe_dir = *dir;
  }
  auto registry = options.registry ? options.registry : lirra::system_registry();
  if (analytics_disabled_by_policy(exe_dir, data_dir, *registry)) {
    // start() raises this flag but does not lower it, so a later start that finds no opt-out still
    // stays off, and set_enabled() stays overruled.
    g_analytics_policy_off = true;
  }
  bool effective = analytics.value_or(true) && !analytics_policy_off();

  if (!data_dir.empty()) {
    const fs::path* expected = nullptr;
    auto* copy = new fs::path(data_dir);
    // The first known folder wins. A later start finds a non-null pointer, the exchange fails, and
    // its own copy is deleted because nobody else has seen it.
    if (!g_data_dir.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) {
      delete copy;
    }
  }
  g_analytics_enabled.store(effective, std::memory_order_relaxed);
  install_crash_hook();

  auto [tx, rx] = lirra::make_channel<TelemetryMessage>();
  // 8 random bytes become the 16 digits of the run id.
  auto run_id = std::make_shared<const std::string>(detail::random_hex(8));
  Clock::time_point started = Clock::now();

  WorkerParams params;
  params.data_dir = data_dir;
  params.app = app;
  params.version = version;
  params.enabled = effective;
  params.run_id = *run_id;
  // Worker and client count from the same instant, so the times in "app_open" and the worker's own
  // events are comparable.
  params.start = started;
  params.timing = options.timing;
  params.api_base = options.api_base;
  try {
    // The thread body must be copyable; the receiver is handed over once.
    auto shared_rx = std::make_shared<lirra::Receiver<TelemetryMessage>>(std::move(rx));
    lirra::spawn_guarded("telemetry", [shared_rx, params = std::move(params)]() mutable {
      telemetry_worker(std::move(*shared_rx), std::move(params));
    });
  } catch (const std::system_error&) {
    // No thread: the receiver is gone and every send is dropped.
  }

  TelemetryClient client;
  client.sender_ = std::move(tx);
  client.started_ = started;
  client.run_id_ = std::move(run_id);
  client.shutdown_grace_ = options.timing.shutdown_grace;
  client.track("app_open");
  return client;
}

Event TelemetryClient::new_event(const std::string& name, std::optional<double> value) const {
  Event e;
  e.e = name;
  e.d = value;
  e.s = run_id();
  e.t = millis_since(started_, Clock::now());
  return e;
}

const std::string& TelemetryClient::run_id() const {
  // A static string gives the returned reference something to point to when the client was
  // default-constructed.
  static const std::string empty;
  return run_id_ ? *run_id_ : empty;
}

void TelemetryClient::track(const std::string& name) const {
  sender_.send(TelemetryMessage{new_event(name, std::nullopt)});
}

void TelemetryClient::track_value(const std::string& name, double value) const {
  sender_.send(TelemetryMessage{new_event(name, value)});
}

void TelemetryClient::set_enabled(std::optional<bool> requested) const {
  bool effective = requested.value_or(true) && !analytics_policy_off();
  g_analytics_enabled.store(effective, std::memory_order_relaxed);
  sender_.send(TelemetryMessage{TelemetryMessage::SetEnabled{effective}});
}

void TelemetryClient::shutdown() const {
  sender_.send(TelemetryMessage{TelemetryMessage::Shutdown{}});
  // The worker sends nothing back, so the full grace is slept even if it finishes sooner. An
  // enabled worker with a data folder saves its queue before the last upload, so the process may
  // end while that request is still running.
  std::this_thread::sleep_for(shutdown_grace_);
}

}  // namespace telemetry
