// The permission grant: which of the shell's own commands ("plugin:dialog|open")
// the page may call, and which addresses the URL opener may open for it.
//
// Fixed at build time and only read afterwards. Application commands (names
// without "plugin:") have no entries: the application's own page may call all
// of them, a remote page none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirra/error.h"
#include "lirra/json.h"

namespace app::config {

// A glob pattern over a whole text: "*" is any run of characters ("/"
// included, also none), "?" one character; everything else is literal and
// case-sensitive.
class Glob {
 public:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

struct UrlScope {
  std::vector<lirra::json> allow;  // objects {"url": pattern}
  std::vector<lirra::json> deny;
};

struct GrantEntry {
  std::optional<uint64_t> scope_id;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  // Local: the application's own page. Otherwise a pattern of remote page
  // addresses.
  std::optional<Glob> remote_origin;
};

struct CapabilityTable {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<uint64_t, UrlScope> command_scopes;
  std::map<std::string, UrlScope> plugin_scopes;
};

// The grant of the window "main": the default command sets of the shell's
// nine core plugins and of the file dialogs, and the URL opener's open_url
// limited to `maker_site` ("https://host") and every address under it.
CapabilityTable build_capability_table(const std::string& maker_site);

// Who sends a command.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  bool local = true;       // the application's own page
  std::string origin;      // the page's address when remote
};

// What an admitted command gets: the URL scopes that apply to it.
struct Admission {
  bool application_command = false;
  std::vector<UrlScope> scopes;
};

// The decision for one command: admitted with its scopes, or the error
// "Command {} not allowed by ACL".
lirra::Result<Admission> admit(const CapabilityTable& table, std::string_view command, const Caller& caller);

// The URL opener's check: "Not allowed to open url {}" (with " with {}" when
// a program was named) unless an allowed pattern and no denied one matches.
lirra::Result<void> check_open_url(const Admission& admission, const std::string& url,
                                   const std::optional<std::string>& with);

}  // namespace app::config
