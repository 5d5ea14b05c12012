/*
 * Registers the panel's three commands as thin calls into mcp_setup. Each handler keeps its own
 * copy of `where`, and a failed add or remove passes its error on as the reply.
 */
#include "app/commands/mcp_commands.h"

#include "app/names.h"

namespace app {

void add_mcp_commands(Dispatcher& d, mcp_setup::Locations where) {
  d.add(command::kMcpInfo, [where](const Args&) -> Answer { return mcp_setup::mcp_info(where); });
  d.add(command::kMcpAddClaude, [where](const Args&) -> Answer {
    LIRRA_TRY_VOID(mcp_setup::mcp_add_claude(where));
    return lirra::ordered_json(nullptr);
  });
  d.add(command::kMcpRemoveClaude, [where](const Args&) -> Answer {
    LIRRA_TRY_VOID(mcp_setup::mcp_remove_claude(where));
    return lirra::ordered_json(nullptr);
  });
}

}  // namespace app
