/*
 * Registers the commands that read and save the settings and the onboarded mark, and decodes the
 * settings argument. Saving keeps a fixed order: decode, telemetry switch, store, then the shared
 * copy in AppState under its mutex, and last a message to the job side if the gpu choice changed.
 * The handlers keep a plain pointer to the store, so it must outlive the dispatcher.
 */
#include "app/commands/settings_commands.h"

#include "app/names.h"

namespace app {

using Json = lirra::ordered_json;

lirra::Result<Settings> settings_arg(const Args& args, const char* key) {
  LIRRA_TRY(const lirra::json* v, args.member(key));
  if (v->is_object()) {
    for (const auto& repeated : args.repeated_keys(key)) {
      // Only these four fields may not repeat: two "gpu" keys are refused, while {"x":1,"x":2}
      // passes.
      for (const char* field : {"gpu", "splitMode", "analytics", "checkUpdates"}) {
        if (repeated == field) return args.invalid(key, "duplicate field `" + repeated + "`");
      }
    }
  }
  auto s = decode_settings(*v);
  if (!s.ok()) return args.invalid(key, s.error().message());
  return *s;
}

void add_settings_commands(Dispatcher& d, std::shared_ptr<AppState> st, const SettingsStore& settings) {
  const SettingsStore* store = &settings;

  d.add(command::kGetSettings, [store](const Args&) -> Answer { return settings_json(store->load()); });

  d.add(command::kSetSettings, [st, store](const Args& a) -> Answer {
    LIRRA_TRY(Settings next, settings_arg(a, "settings"));
    st->telemetry_client.set_enabled(next.analytics);
    LIRRA_TRY_VOID(store->save(next));
    bool gpu_changed;
    {
      std::lock_guard lock(st->settings_mutex);
      // Compared before the copy is overwritten. The message goes out after the lock is released,
      // so sending never holds the mutex.
      gpu_changed = st->current_settings.gpu != next.gpu;
      st->current_settings = next;
    }
    if (gpu_changed) {
      LIRRA_TRY_VOID(send_job(st->job_sender, JobMessage{JobMessage::SetGpu{gpu_allowed(next)}}));
    }
    return Json(nullptr);
  });

  d.add(command::kOnboarded, [store](const Args&) -> Answer { return Json(store->is_onboarded()); });

  d.add(command::kSetOnboarded, [store](const Args& a) -> Answer {
    LIRRA_TRY(bool on, a.boolean("on"));
    LIRRA_TRY_VOID(store->set_onboarded(on));
    return Json(nullptr);
  });

  d.add(command::kSettingsOpened, [st](const Args&) -> Answer {
    st->telemetry_client.track("settings_open");
    return Json(nullptr);
  });
}

}  // namespace app
