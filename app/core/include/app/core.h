// The application core: start-up, the application state, and exit; it
// registers every feature's commands (app/commands) with one dispatcher. A
// desktop shell (or the headless host) provides the platform services
// through `Shell` and feeds commands to `dispatcher()`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "app/commands/shell.h"
#include "app/engine/engine.h"
#include "app/services/mcp_setup.h"
#include "app/services/models.h"
#include "app/services/settings.h"
#include "telemetry/telemetry.h"

namespace app {

// The platform's folders (XDG on Linux).
std::optional<std::filesystem::path> system_local_data_dir();
std::optional<std::filesystem::path> system_roaming_data_dir();

// Replaceable pieces, for tests.
struct CoreOptions {
  // The libraries behind the job engine; the real ones when null.
  std::shared_ptr<EngineBackend> backend;
  telemetry::StartOptions telemetry;
  std::optional<mcp_setup::Locations> mcp;
  std::function<std::string()> api_base;  // default telemetry::api_base_url
  std::function<models::ModelSource()> model_source;  // default models::model_source
  long download_low_speed_seconds = 60;
};

class Core {
 public:
  // The set-up hook: clears the job output of earlier runs, loads the
  // settings, starts telemetry and the job engine, and registers the
  // commands. Runs once, on the main thread.
  static std::shared_ptr<Core> setup_app(Shell& shell, CoreOptions options = {});

  const Dispatcher& dispatcher() const { return dispatcher_; }
  AppState& state() { return *state_; }

  // The exit event: shuts telemetry down (a 400 ms pause, no join).
  void on_exit();

 private:
  Core(Shell& shell, CoreOptions options);
  void register_commands();

  Shell& shell_;
  CoreOptions options_;
  SettingsStore settings_store_;
  std::shared_ptr<AppState> state_;
  Dispatcher dispatcher_;
};

// Ends the process with `status` without running static destructors: detached
// threads may still be working.
[[noreturn]] void end_process(int status);

}  // namespace app
