/*
 * Reports, adds and removes this app's entry in the JSON configuration of an outside desktop
 * client. Two callbacks in Locations give the folders, one leading to the helper executable and
 * the other to the client's file; they are asked again on each call and nothing is cached here.
 * Reporting parses the plain text, while both rewriters load a copy whose inexact numbers are
 * swapped for placeholders, change one key in memory and write as the last step, so an early
 * return leaves the file as it was.
 */
#include "app/services/mcp_setup.h"

#include <string_view>

#include "exact_numbers.h"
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

constexpr const char* kNoConfigFolder =
    "cannot resolve the configuration folder (neither XDG_CONFIG_HOME nor HOME is set to an "
    "absolute path)";

// The configuration's text when it can be read as UTF-8.
std::optional<std::string> read_config_text(const Locations& loc) {
  auto path = mcp_client_config_path(loc);
  if (!path) return std::nullopt;
  auto text = lirra::read_file(*path);
  // A failed read and invalid UTF-8 give the same nullopt, so a caller that must tell a missing
  // file from an unreadable one has to check that itself, as mcp_add_claude does.
  if (!text.ok() || !lirra::is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

// Read strictly: a byte-order mark makes it no JSON object, so a file we
// cannot rewrite exactly is never touched.
std::optional<lirra::json> parse_config(std::string_view text) {
  auto j = lirra::parse_record(text, {});
  if (!j.ok()) return std::nullopt;
  return std::move(j).value();
}

// The document for a rewrite, with its numbers kept exactly as written.
struct EditableConfig {
  // Holds placeholder strings where such numbers stood. Each protect call picks a new random
  // nonce, so doc can only be restored with the numbers made alongside it.
  lirra::json doc;
  exact_numbers::Protected numbers;
};
std::optional<EditableConfig> read_editable_config(const Locations& loc) {
  auto text = read_config_text(loc);
  if (!text) return std::nullopt;
  auto numbers = exact_numbers::protect(*text);
  if (!numbers.ok()) return std::nullopt;
  auto doc = parse_config(numbers->text);
  if (!doc) return std::nullopt;
  return EditableConfig{std::move(*doc), std::move(numbers).value()};
}

std::string sidecar_file_name() { return std::string(kSidecarName) + lirra::exe_suffix(); }

// The configuration belongs to the outside client: replace it whole or not
// at all, keeping its permissions and any link at its name.
lirra::Result<void> write_config(const fs::path& path, const EditableConfig& cfg) {
  // Restoring has to follow the dump, because placeholders are searched for in the output text
  // with their quotes: a 1.50 in the file is a string in doc and comes out as 1.50 again.
  return lirra::write_file_atomic(path, exact_numbers::restore(pretty(cfg.doc), cfg.numbers));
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
  auto text = read_config_text(loc);
  if (!text) return std::nullopt;
  // Numbers are not protected here, so this value is for looking things up and not for writing
  // back.
  return parse_config(*text);
}

lirra::ordered_json mcp_info(const Locations& loc) {
  auto exe = mcp_sidecar_path(loc);
  bool configured = false;
  if (auto cfg = read_mcp_client_config(loc); cfg && cfg->is_object()) {
    auto it = cfg->find("mcpServers");
    // Only the key's presence counts; the command stored under it is not compared with exe.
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
  if (!path) return lirra::Error(kNoConfigFolder);
  if (!client_folder_exists(loc)) {
    return lirra::Error("Claude Desktop does not seem to be installed (no Claude folder in " +
                        lirra::path_display(path->parent_path().parent_path()) + "). Install it from " +
                        kClaudeDownloadUrl + ", or use the config snippet with another MCP client.");
  }
  EditableConfig cfg;
  std::error_code ec;
  fs::file_status st = fs::status(*path, ec);
  // Only a definite "not found" starts an empty document. Another status error, such as a denied
  // folder, goes on to the read, whose failure refuses the rewrite instead of replacing contents
  // nobody could see.
  if (st.type() == fs::file_type::not_found) {
    cfg.doc = lirra::json::object();
  } else {
    auto read = read_editable_config(loc);
    if (!read || !read->doc.is_object()) {
      return lirra::Error("claude_desktop_config.json is not a JSON object; not touching it");
    }
    cfg = std::move(*read);
  }
  auto servers = cfg.doc.find("mcpServers");
  if (servers == cfg.doc.end()) {
    cfg.doc["mcpServers"] = lirra::json::object();
  } else if (!servers->is_object()) {
    return lirra::Error("the mcpServers entry in claude_desktop_config.json is not an object");
  }
  lirra::json entry;
  entry["command"] = lirra::path_display(*exe);
  // Looked up again because servers may still be the end iterator. An existing entry is replaced
  // whole, including extra keys in it; other servers stay.
  cfg.doc["mcpServers"][kEntryKey] = std::move(entry);
  return write_config(*path, cfg);
}

lirra::Result<void> mcp_remove_claude(const Locations& loc) {
  auto path = mcp_client_config_path(loc);
  if (!path) return lirra::Error(kNoConfigFolder);
  auto cfg = read_editable_config(loc);
  // Nothing to remove counts as success, and the file is not rewritten.
  if (!cfg || !cfg->doc.is_object()) return {};
  auto servers = cfg->doc.find("mcpServers");
  if (servers == cfg->doc.end() || !servers->is_object() || !servers->contains(kEntryKey)) return {};
  servers->erase(kEntryKey);
  return write_config(*path, *cfg);
}

}  // namespace app::mcp_setup
