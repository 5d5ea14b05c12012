#include "app/services/mcp_setup.h"

#include <fstream>
#include <iterator>

#include "lirra/files.h"
#include "lirra/platform.h"
#include "lirra/utf8.h"

namespace fs = std::filesystem;

namespace app::mcp_setup {
namespace {

bool client_folder_exists(const Locations& loc) {
  auto cfg = mcp_client_config_path(loc);
  if (!cfg || !cfg->has_parent_path()) return false;
  std::error_code ec;
  return fs::is_directory(cfg->parent_path(), ec);
}

std::string pretty(const lirra::json& j) { return lirra::dump_pretty(j); }

std::string sidecar_file_name() { return std::string(kSidecarName) + lirra::exe_suffix(); }

// The configuration belongs to the outside client: replace it whole or not
// at all.
lirra::Result<void> write_config(const fs::path& path, const lirra::json& doc) {
  return lirra::write_file_atomic(path, pretty(doc));
}

}  // namespace

Locations system_locations() {
  Locations loc;
  loc.exe_dir = []() -> std::optional<fs::path> {
    auto d = lirra::executable_dir();
    if (!d.ok()) return std::nullopt;
    return *d;
  };
  loc.appdata = []() -> std::optional<fs::path> {
    auto d = lirra::appdata_dir();
    if (!d.ok()) return std::nullopt;
    return *d;
  };
  return loc;
}

std::optional<fs::path> mcp_sidecar_path(const Locations& loc) {
  auto dir = loc.exe_dir();
  if (!dir) return std::nullopt;
  fs::path p = *dir / sidecar_file_name();
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::optional<fs::path> mcp_client_config_path(const Locations& loc) {
  auto base = loc.appdata();
  if (!base) return std::nullopt;
  return *base / "Claude" / "claude_desktop_config.json";
}

std::optional<lirra::json> read_mcp_client_config(const Locations& loc) {
  auto path = mcp_client_config_path(loc);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !lirra::is_valid_utf8(text)) return std::nullopt;
  // Read strictly: a byte-order mark makes it no JSON object, so a file we
  // cannot rewrite exactly is never touched.
  auto j = lirra::parse_record(text, {});
  if (!j.ok()) return std::nullopt;
  return *j;
}

lirra::ordered_json mcp_info(const Locations& loc) {
  auto exe = mcp_sidecar_path(loc);
  bool configured = false;
  if (auto cfg = read_mcp_client_config(loc); cfg && cfg->is_object()) {
    auto it = cfg->find("mcpServers");
    configured = it != cfg->end() && it->is_object() && it->contains(kEntryKey);
  }
  lirra::ordered_json info;
  info["exe"] = exe ? lirra::ordered_json(lirra::path_display(*exe)) : lirra::ordered_json(nullptr);
  info["claudeInstalled"] = client_folder_exists(loc);
  info["claudeConfigured"] = configured;
  if (exe) {
    lirra::json snippet;
    snippet["mcpServers"][kEntryKey]["command"] = lirra::path_display(*exe);
    info["snippet"] = pretty(snippet);
  } else {
    info["snippet"] = nullptr;
  }
  return info;
}

lirra::Result<void> mcp_add_claude(const Locations& loc) {
  auto exe = mcp_sidecar_path(loc);
  if (!exe) {
    return lirra::Error(sidecar_file_name() + " was not found next to the app. Reinstalling fixes this.");
  }
  auto path = mcp_client_config_path(loc);
  if (!path) return lirra::Error("cannot resolve %APPDATA%");
  if (!client_folder_exists(loc)) {
    return lirra::Error(std::string("Claude Desktop does not seem to be installed (no Claude folder in "
                                    "AppData). Install it from ") +
                        kClaudeDownloadUrl + ", or use the config snippet with another MCP client.");
  }
  lirra::json doc;
  std::error_code ec;
  fs::file_status st = fs::status(*path, ec);
  if (st.type() == fs::file_type::not_found) {
    doc = lirra::json::object();
  } else {
    auto read = read_mcp_client_config(loc);
    if (!read || !read->is_object()) {
      return lirra::Error("claude_desktop_config.json is not a JSON object; not touching it");
    }
    doc = std::move(*read);
  }
  auto servers = doc.find("mcpServers");
  if (servers == doc.end()) {
    doc["mcpServers"] = lirra::json::object();
  } else if (!servers->is_object()) {
    return lirra::Error("the mcpServers entry in claude_desktop_config.json is not an object");
  }
  lirra::json entry;
  entry["command"] = lirra::path_display(*exe);
  doc["mcpServers"][kEntryKey] = std::move(entry);
  return write_config(*path, doc);
}

lirra::Result<void> mcp_remove_claude(const Locations& loc) {
  auto path = mcp_client_config_path(loc);
  if (!path) return lirra::Error("cannot resolve %APPDATA%");
  auto doc = read_mcp_client_config(loc);
  if (!doc || !doc->is_object()) return {};
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object() || !servers->contains(kEntryKey)) return {};
  servers->erase(kEntryKey);
  return write_config(*path, *doc);
}

}  // namespace app::mcp_setup
