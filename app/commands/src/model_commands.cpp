/*
 * Connects the model commands to the state's shared download slot. Starting gathers the settings
 * for one download and hands them to the slot together with a way to spawn its task; cancelling
 * acts on that same slot.
 */
#include "app/commands/model_commands.h"

#include "app/names.h"

namespace app {

void add_model_commands(Dispatcher& d, std::shared_ptr<AppState> st, Shell& shell, ModelCommandOptions options) {
  Shell* sh = &shell;
  auto model_source = options.model_source;
  const long low_speed_seconds = options.low_speed_seconds;

  d.add(command::kStemsModelInfo, [sh, model_source](const Args&) -> Answer {
    return models::stems_model_info(sh->local_data_dir(), model_source().bytes);
  });

  d.add(command::kDownloadStemsModel, [st, sh, model_source, low_speed_seconds](const Args&) -> Answer {
    models::DownloadSettings s;
    s.local_data_dir = sh->local_data_dir();
    // Asked once per download, so address, size and digest come from the same answer.
    const models::ModelSource source = model_source();
    s.server_base = source.base;
    s.expected_bytes = source.bytes;
    s.expected_sha256 = source.sha256;
    std::shared_ptr<EventSink> events = sh->events();
    // The closure shares ownership of the event sink, so the sink lasts as long as the download's
    // settings do.
    s.emit = [events](const std::string& name, const lirra::ordered_json& payload) {
      (void)events->emit(name, payload);
    };
    s.low_speed_seconds = low_speed_seconds;
    // A refusal by the slot becomes the command's error.
    LIRRA_TRY_VOID(st->download.start(
        s, [st] { st->telemetry_client.track("model_download"); },
        [sh](std::function<void()> task) { sh->spawn(std::move(task)); }));
    return lirra::ordered_json(nullptr);
  });

  d.add(command::kCancelDownload, [st](const Args&) -> Answer {
    st->download.cancel();
    return lirra::ordered_json(nullptr);
  });
}

}  // namespace app
