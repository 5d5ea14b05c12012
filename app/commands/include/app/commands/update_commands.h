// The update commands: check_updates (a background task) and
// open_update_url.
#pragma once

#include <functional>
#include <string>

#include "app/commands/dispatch.h"
#include "app/commands/shell.h"

namespace app {

// `api_base` gives the maker's web-service address at the time of a check.
void add_update_commands(Dispatcher& d, Shell& shell, std::function<std::string()> api_base);

// Opens a URL with the system's default handler.
using UrlOpener = std::function<lirra::Result<void>(const std::string& url)>;
// Hands `url` to `opener` when it starts with "https://".
lirra::Result<void> open_update_url(const UrlOpener& opener, const std::string& url);

}  // namespace app
