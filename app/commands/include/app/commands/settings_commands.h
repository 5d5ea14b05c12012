// The settings and onboarding commands: get_settings, set_settings,
// onboarded, set_onboarded, and settings_opened (the Settings screen's usage
// event).
#pragma once

#include <memory>

#include "app/commands/app_state.h"
#include "app/commands/dispatch.h"
#include "app/services/settings.h"

namespace app {

// `store` outlives the dispatcher.
void add_settings_commands(Dispatcher& d, std::shared_ptr<AppState> st, const SettingsStore& store);

// A `Settings` argument: an object read by the settings file's rules, with no
// settings field named twice (the first repeat in the text is refused).
lirra::Result<Settings> settings_arg(const Args& args, const char* key);

}  // namespace app
