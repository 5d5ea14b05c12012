// The separation model's commands: stems_model_info, download_stems_model
// (starts the download task and answers at once) and cancel_download.
#pragma once

#include <functional>
#include <memory>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "app/commands/shell.h"
#include "app/services/models.h"

namespace app {

struct ModelCommandOptions {
  // The model's server, size and digest at the time of a call.
  std::function<models::ModelSource()> model_source;
  // A download slower than the floor for this long fails.
  long low_speed_seconds = 60;
};

void add_model_commands(Dispatcher& d, std::shared_ptr<AppState> st, Shell& shell, ModelCommandOptions options);

}  // namespace app
