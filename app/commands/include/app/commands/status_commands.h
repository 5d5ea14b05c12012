// The engine's status for the page: get_status.
#pragma once

#include <memory>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"

namespace app {

void add_status_commands(Dispatcher& d, std::shared_ptr<AppState> st);

}  // namespace app
