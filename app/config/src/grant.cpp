/*
 * Decides which commands a caller may run and which addresses the opener may open.
 * build_capability_table turns the fixed command list into a lookup table keyed by full command
 * name. admit checks a command and its caller against that table and collects the URL scopes that
 * apply. check_open_url then tests an address against the scopes in that Admission, so it has to
 * be given the result of admit for the same command.
 */
#include "app/config/grant.h"

#include <array>

namespace app::config {

namespace {

// The commands of the default sets, by plugin, as the window "main" gets them.
struct PluginCommands {
  const char* plugin;
  std::vector<const char*> commands;
};

// The table is built once, on the first call. A name added here becomes a grant for the window
// "main" with no other change, and a name left out is refused as a plugin command.
const std::vector<PluginCommands>& granted_commands() {
  static const std::vector<PluginCommands> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
        "shell_version", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return table;
}

// Links the opener's grant entries to their UrlScope: it is stored as scope_id in the entry and
// used as the key in command_scopes.
constexpr uint64_t kOpenerScope = 1;

// After a mismatch the matcher returns to just behind the last star and lets it cover one more
// character. With "a*b*c" and "axxbyyc" the first star ends up covering "xx" and the second "yy".
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point for the last "*".
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Pattern left over here means the text was too short: "a*b*c" against "axxbyy" still has "c" to
  // match.
  return pi == p.size();
}

// An empty list matches nothing, so an entry without webview patterns can admit only through its
// windows.
bool any_matches(const std::vector<Glob>& globs, const std::string& text) {
  for (const auto& g : globs) {
    if (g.matches(text)) return true;
  }
  return false;
}

bool url_pattern_matches(const lirra::json& object, const std::string& url) {
  // An entry that is no object or has no string under "url" counts as not matching.
  if (!object.is_object() || !object.contains("url") || !object["url"].is_string()) return false;
  return Glob(object["url"].get<std::string>()).matches(url);
}

}  // namespace

bool Glob::matches(std::string_view text) const { return glob_match(pattern_, text); }

CapabilityTable build_capability_table(const std::string& maker_site) {
  CapabilityTable table;
  for (const auto& plugin : granted_commands()) {
    for (const char* command : plugin.commands) {
      GrantEntry entry;
      entry.windows.emplace_back("main");
      if (std::string_view(plugin.plugin) == "opener") entry.scope_id = kOpenerScope;
      // The key has the form "plugin:dialog|open", the same text that admit looks up. A command
      // listed twice would get a second entry, not replace the first.
      table.allowed[std::string("plugin:") + plugin.plugin + "|" + command].push_back(std::move(entry));
    }
  }
  UrlScope opener;
  // The slash before the star ends the host name, so a longer host that merely begins with the
  // site does not match. The bare address needs the second pattern, and maker_site must come
  // without a trailing slash.
  opener.allow.push_back(lirra::json{{"url", maker_site + "/*"}});
  opener.allow.push_back(lirra::json{{"url", maker_site}});
  table.command_scopes[kOpenerScope] = std::move(opener);
  return table;
}

lirra::Result<Admission> admit(const CapabilityTable& table, std::string_view command, const Caller& caller) {
  Admission admission;
  std::string name(command);
  bool shell_command = name.rfind("plugin:", 0) == 0;
  // Local commands without the "plugin:" prefix are admitted without a lookup, even when no such
  // command exists. From a remote caller they go on to the table like plugin commands.
  if (!shell_command && caller.local) {
    admission.application_command = true;
    return admission;
  }
  auto refused = [&] { return lirra::Error("Command " + name + " not allowed by ACL"); };
  // A denial is looked up first and so wins over a grant for the same command.
  if (table.denied.count(name)) return refused();
  auto it = table.allowed.find(name);
  if (it == table.allowed.end()) return refused();
  bool admitted = false;
  for (const GrantEntry& entry : it->second) {
    // An entry without remote_origin serves local callers only; one with it serves remote callers
    // only, and only those whose origin matches.
    bool origin_ok = entry.remote_origin ? (!caller.local && entry.remote_origin->matches(caller.origin)) : caller.local;
    if (!origin_ok) continue;
    if (!any_matches(entry.webviews, caller.webview) && !any_matches(entry.windows, caller.window)) continue;
    // The loop goes on after the first match, so the scopes of all matching entries add up.
    admitted = true;
    if (entry.scope_id) {
      auto scope = table.command_scopes.find(*entry.scope_id);
      if (scope != table.command_scopes.end()) admission.scopes.push_back(scope->second);
    }
  }
  if (!admitted) return refused();
  // "plugin:opener|open_url" -> "opener"
  std::string plugin = name.substr(7, name.find('|') == std::string::npos ? std::string::npos : name.find('|') - 7);
  // Scopes set for a whole plugin are added to those of the single command.
  auto wide = table.plugin_scopes.find(plugin);
  if (wide != table.plugin_scopes.end()) admission.scopes.push_back(wide->second);
  return admission;
}

// An address needs at least one matching allow pattern and no matching deny pattern, so an
// Admission without scopes refuses every address. The program named in with appears only in the
// error text and plays no part in the decision.
lirra::Result<void> check_open_url(const Admission& admission, const std::string& url,
                                   const std::optional<std::string>& with) {
  // Both flags are gathered over all scopes before the decision, so a deny in one scope beats an
  // allow in another, whatever their order.
  bool denied = false;
  bool allowed = false;
  for (const UrlScope& scope : admission.scopes) {
    for (const auto& d : scope.deny) denied = denied || url_pattern_matches(d, url);
    for (const auto& a : scope.allow) allowed = allowed || url_pattern_matches(a, url);
  }
  if (denied || !allowed) {
    std::string text = "Not allowed to open url " + url;
    if (with) text += " with " + *with;
    return lirra::Error(text);
  }
  return {};
}

}  // namespace app::config
