/*
 * Starts the application core and wires it together: clean-up of old files, settings, telemetry,
 * the job worker and the command table. Core::setup_app runs these steps in a fixed order, because
 * later ones use what earlier ones produced. Jobs travel through one channel, whose sender sits in
 * the shared AppState and whose receiver moves into the worker. Several lambdas keep a reference
 * to the Shell, so it has to outlive the core and its worker.
 */
#include "app/core.h"

#include <cstdio>
#include <cstdlib>

#include "app/commands/export_commands.h"
#include "app/commands/job_commands.h"
#include "app/commands/mcp_commands.h"
#include "app/commands/model_commands.h"
#include "app/commands/settings_commands.h"
#include "app/commands/status_commands.h"
#include "app/commands/update_commands.h"
#include "app/engine/usage.h"
#include "app/services/startup.h"
#include "app/version.h"
#include "lirra/platform.h"

namespace fs = std::filesystem;

namespace app {

// A failed lookup becomes an empty optional, and its error text is dropped.
std::optional<fs::path> system_local_data_dir() {
  auto r = lirra::local_data_dir();
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::optional<fs::path> system_roaming_data_dir() {
  auto r = lirra::roaming_data_dir();
  if (!r.ok()) return std::nullopt;
  return *r;
}

void end_process(int status) {
  // _Exit need not write out buffered output, so both streams are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Core::Core(Shell& shell, CoreOptions options)
    : shell_(shell),
      options_(std::move(options)),
      settings_store_([&shell]() { return shell.roaming_data_dir(); }),
      state_(std::make_shared<AppState>()),
      dispatcher_([&shell](std::function<void()> task) { shell.spawn(std::move(task)); }) {}

std::shared_ptr<Core> Core::setup_app(Shell& shell, CoreOptions options) {
  // The constructor is private, which std::make_shared could not call.
  std::shared_ptr<Core> core(new Core(shell, std::move(options)));
  AppState& st = *core->state_;

  // 1. The job folders of earlier runs go, and so does what a killed run
  // left half-named beside the files of the roaming data folder.
  clear_output_folder(shell.local_data_dir());
  // Both clean-ups come before the worker starts, so they cannot remove the files of a job from
  // this run.
  sweep_roaming_folder(shell.roaming_data_dir());
  // 2. Settings.
  Settings settings = core->settings_store_.load();
  // 3-5. Telemetry, with its files in the roaming data folder.
  fs::path roaming = shell.roaming_data_dir().value_or(fs::path());
  // Without a roaming data folder an empty path is passed on, and start-up continues.
  st.telemetry_client = telemetry::TelemetryClient::start(kAppName, shell.version(), roaming,
                                                          settings.analytics, core->options_.telemetry);
  // 6. Whether the separation model may use the graphics card.
  bool gpu = gpu_allowed(settings);
  // 7-8. The job channel, the engine status and the cancel slot.
  auto [sender, receiver] = lirra::make_channel<JobMessage>();
  st.job_sender = std::move(sender);
  st.engine = std::make_shared<EngineShared>();
  // 9. The worker thread.
  DataDirFn data_dir = [&shell]() -> lirra::Result<fs::path> {
    // The folder is looked up at each call, so a missing one shows as an error to whoever asks and
    // does not stop start-up.
    auto d = shell.local_data_dir();
    if (!d) return lirra::Error("unknown path");
    return *d;
  };
  WorkerStart start;
  start.events = shell.events();
  start.usage = make_usage_recorder(st.telemetry_client);
  // A backend from the options replaces the real one, which would otherwise get the same folder
  // lookup as the worker.
  start.backend = core->options_.backend ? core->options_.backend : make_real_backend(data_dir);
  start.shared = st.engine;
  start.jobs = std::move(receiver);
  start.gpu = gpu;
  start.local_data_dir = data_dir;
  // The steady clock never runs backwards, so measured times are not upset when the system time is
  // changed.
  start.now = [] { return std::chrono::steady_clock::now(); };
  start_worker(std::move(start));
  // 10. The state.
  st.current_settings = std::move(settings);
  // Registration comes last because the commands are handed the state that the steps above have
  // filled.
  core->register_commands();
  return core;
}

void Core::on_exit() { state_->telemetry_client.shutdown(); }

void Core::register_commands() {
  Dispatcher& d = dispatcher_;
  // The job and model commands get the same model source, so a replacement in the options reaches
  // both.
  auto model_source = options_.model_source ? options_.model_source : [] { return models::model_source(); };
  auto api_base = options_.api_base ? options_.api_base : [] { return telemetry::api_base_url(); };
  add_status_commands(d, state_);
  add_job_commands(d, state_, shell_, model_source);
  add_settings_commands(d, state_, settings_store_);
  add_export_commands(d, state_);
  add_model_commands(d, state_, shell_, {model_source, options_.download_low_speed_seconds});
  add_update_commands(d, shell_, api_base);
  // value_or evaluates its argument first, so system_locations() runs even when the options supply
  // locations.
  add_mcp_commands(d, options_.mcp.value_or(mcp_setup::system_locations()));
}

}  // namespace app
