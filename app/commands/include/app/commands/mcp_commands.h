// The MCP client panel's commands: mcp_info, mcp_add_claude and
// mcp_remove_claude.
#pragma once

#include "app/commands/dispatch.h"
#include "app/services/mcp_setup.h"

namespace app {

void add_mcp_commands(Dispatcher& d, mcp_setup::Locations where);

}  // namespace app
