/*
 * Registers the update check, which runs as a task, and the command that opens an update page
 * through the shell. Both keep a pointer to the shell, so it must outlive the dispatcher.
 */
#include "app/commands/update_commands.h"

#include "app/names.h"
#include "app/services/updates.h"

namespace app {

void add_update_commands(Dispatcher& d, Shell& shell, std::function<std::string()> api_base) {
  Shell* sh = &shell;

  d.add_task(command::kCheckUpdates, [sh, api_base](const Args&) -> Answer {
    // api_base is called on each check, not once at registration.
    LIRRA_TRY(auto r, updates::run_update_check(api_base(), sh->version()));
    return updates::to_json(r);
  });

  d.add(command::kOpenUpdateUrl, [sh](const Args& a) -> Answer {
    LIRRA_TRY(auto url, a.text("url"));
    LIRRA_TRY_VOID(open_update_url([sh](const std::string& u) { return sh->open_url(u); }, url));
    return lirra::ordered_json(nullptr);
  });
}

lirra::Result<void> open_update_url(const UrlOpener& opener, const std::string& url) {
  if (url.size() < 8 || url.compare(0, 8, "https://") != 0) {
    return lirra::Error("refusing to open a non-https url");
  }
  auto r = opener(url);
  if (!r.ok()) return lirra::Error("could not open the browser: " + r.error().message());
  return {};
}

}  // namespace app
