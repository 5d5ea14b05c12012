// Registering our MCP server program with the outside MCP client (Claude
// Desktop) through that client's configuration file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app::mcp_setup {

inline constexpr const char* kSidecarName = "lirra-mcp";
inline constexpr const char* kEntryKey = "quorvel-lirra";
inline constexpr const char* kClaudeDownloadUrl = "https://claude.ai/download";

// Where to look; the defaults read the running executable's folder and the
// roaming application data base.
struct Locations {
  std::function<std::optional<std::filesystem::path>()> exe_dir;
  std::function<std::optional<std::filesystem::path>()> appdata;
};
Locations system_locations();

// The sidecar beside the executable, when it is a regular file.
std::optional<std::filesystem::path> mcp_sidecar_path(const Locations& loc);
// <appdata>/Claude/claude_desktop_config.json.
std::optional<std::filesystem::path> mcp_client_config_path(const Locations& loc);
// The configuration's JSON, when it can be read as UTF-8 JSON.
std::optional<lirra::json> read_mcp_client_config(const Locations& loc);

// McpInfo: {"exe","claudeInstalled","claudeConfigured","snippet"}.
lirra::ordered_json mcp_info(const Locations& loc);
lirra::Result<void> mcp_add_claude(const Locations& loc);
lirra::Result<void> mcp_remove_claude(const Locations& loc);

}  // namespace app::mcp_setup
