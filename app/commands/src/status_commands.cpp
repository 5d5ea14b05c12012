/*
 * Registers the status command, which asks the engine afresh on each call.
 */
#include "app/commands/status_commands.h"

#include "app/names.h"

namespace app {

void add_status_commands(Dispatcher& d, std::shared_ptr<AppState> st) {
  d.add(command::kGetStatus, [st](const Args&) -> Answer { return to_json(st->engine->get_status()); });
}

}  // namespace app
