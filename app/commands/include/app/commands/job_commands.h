// The commands that hand work to the job engine: transcribe_files,
// separate_files, cancel_job, and dev_autodrop (songs named for the page to
// submit at start).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "app/commands/shell.h"
#include "app/services/models.h"

namespace app {

// `model_source` names the separation model whose file must be present for
// a job that splits a song.
void add_job_commands(Dispatcher& d, std::shared_ptr<AppState> st, Shell& shell,
                      std::function<models::ModelSource()> model_source);

// The paths in LIRRA_AUTODROP, split at ';' and trimmed.
std::vector<std::string> dev_autodrop();
std::vector<std::string> split_autodrop(const std::string& value);

}  // namespace app
