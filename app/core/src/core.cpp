#include "app/core.h"

#include <cstdio>
#include <cstdlib>

#include "app/engine/usage.h"
#include "app/names.h"
#include "app/commands/export_commands.h"
#include "app/commands/settings_commands.h"
#include "app/services/startup.h"
#include "app/services/updates.h"
#include "app/version.h"
#include "lirra/platform.h"

namespace fs = std::filesystem;

namespace app {

using Json = lirra::ordered_json;
using Answer = lirra::Result<Json>;

std::string Shell::version() const { return kAppVersion; }

std::optional<fs::path> system_local_data_dir() {
  auto r = lirra::local_data_dir();
  if (!r.ok()) return std::nullopt;
  return *r;
}

std::optional<fs::path> system_roaming_data_dir() {
  auto r = lirra::roaming_data_dir();
  if (!r.ok()) return std::nullopt;
  return *r;
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

Core::Core(Shell& shell, CoreOptions options)
    : shell_(shell),
      options_(std::move(options)),
      settings_store_([&shell]() { return shell.roaming_data_dir(); }),
      state_(std::make_shared<AppState>()),
      dispatcher_([&shell](std::function<void()> task) { shell.spawn(std::move(task)); }) {}

std::shared_ptr<Core> Core::setup_app(Shell& shell, CoreOptions options) {
  std::shared_ptr<Core> core(new Core(shell, std::move(options)));
  AppState& st = *core->state_;

  // 1. The job folders of earlier runs go.
  clear_output_folder(shell.local_data_dir());
  // 2. Settings.
  Settings settings = core->settings_store_.load();
  // 3-5. Telemetry, with its files in the roaming data folder.
  fs::path roaming = shell.roaming_data_dir().value_or(fs::path());
  st.telemetry_client = telemetry::TelemetryClient::start(kAppName, shell.version(), roaming,
                                                          settings.analytics, core->options_.telemetry);
  // 6. Whether the separation model may use the graphics card.
  bool gpu = gpu_allowed(settings);
  // 7-8. The job channel, the engine status and the cancel slot.
  auto [sender, receiver] = lirra::make_channel<JobMessage>();
  st.job_sender = std::move(sender);
  st.engine = std::make_shared<EngineShared>();
  // 9. The worker thread.
  DataDirFn data_dir = [&shell]() -> lirra::Result<fs::path> {
    auto d = shell.local_data_dir();
    if (!d) return lirra::Error("unknown path");
    return *d;
  };
  WorkerStart start;
  start.events = shell.events();
  start.usage = make_usage_recorder(st.telemetry_client);
  start.backend = core->options_.backend ? core->options_.backend : make_real_backend(data_dir);
  start.shared = st.engine;
  start.jobs = std::move(receiver);
  start.gpu = gpu;
  start.local_data_dir = data_dir;
  start.now = [] { return std::chrono::steady_clock::now(); };
  start_worker(std::move(start));
  // 10. The state.
  st.current_settings = std::move(settings);
  core->register_commands();
  return core;
}

void Core::on_exit() { state_->telemetry_client.shutdown(); }

namespace {

Json queued(uint64_t id, const std::string& path) {
  Json j;
  j["id"] = id;
  j["path"] = path;
  return j;
}

}  // namespace

void Core::register_commands() {
  Dispatcher& d = dispatcher_;
  std::shared_ptr<AppState> st = state_;
  Shell* shell = &shell_;
  const SettingsStore* store = &settings_store_;
  auto track = [st](const std::string& e) { st->telemetry_client.track(e); };
  auto mcp = options_.mcp.value_or(mcp_setup::system_locations());
  auto api_base = options_.api_base ? options_.api_base : [] { return telemetry::api_base_url(); };
  auto model_source = options_.model_source ? options_.model_source : [] { return models::model_source(); };
  long low_speed_seconds = options_.download_low_speed_seconds;

  // Queues one job per path; ids are taken only once the request is valid.
  auto queue_jobs = [st](const std::vector<std::string>& paths,
                         const std::function<JobMessage(const std::string&, JobId)>& make) -> Answer {
    Json list = Json::array();
    for (const auto& p : paths) {
      JobId id = st->next_job_id.fetch_add(1);
      LIRRA_TRY_VOID(send_job(st->job_sender, make(p, id)));
      list.push_back(queued(id, p));
    }
    return list;
  };

  d.add(command::kGetStatus, [st](const Args&) -> Answer { return to_json(st->engine->get_status()); });

  d.add(command::kTranscribeFiles, [st, shell, queue_jobs, model_source](const Args& a) -> Answer {
    LIRRA_TRY(auto paths, a.paths("paths"));
    LIRRA_TRY(bool stems, a.boolean("stems"));
    if (paths.empty()) return lirra::Error("no files given");
    if (stems && !stems_model_installed(shell->local_data_dir(), model_source().bytes)) {
      return lirra::Error("NO_STEMS_MODEL");
    }
    return queue_jobs(paths, [stems](const std::string& p, JobId id) {
      return JobMessage{JobMessage::Transcribe{p, id, stems}};
    });
  });

  d.add(command::kSeparateFiles, [shell, queue_jobs, model_source](const Args& a) -> Answer {
    LIRRA_TRY(auto paths, a.paths("paths"));
    if (paths.empty()) return lirra::Error("no files given");
    if (!stems_model_installed(shell->local_data_dir(), model_source().bytes)) return lirra::Error("NO_STEMS_MODEL");
    return queue_jobs(paths, [](const std::string& p, JobId id) {
      return JobMessage{JobMessage::Separate{p, id}};
    });
  });

  d.add(command::kCancelJob, [st](const Args& a) -> Answer {
    LIRRA_TRY(uint64_t id, a.u64("id"));
    cancel_job(*st->engine, id);
    return Json(nullptr);
  });

  d.add(command::kGetSettings, [store](const Args&) -> Answer { return settings_json(store->load()); });

  d.add(command::kSetSettings, [st, store](const Args& a) -> Answer {
    LIRRA_TRY(Settings next, settings_arg(a, "settings"));
    st->telemetry_client.set_enabled(next.analytics);
    LIRRA_TRY_VOID(store->save(next));
    bool gpu_changed;
    {
      std::lock_guard lock(st->settings_mutex);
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

  d.add(command::kExportFile, [track](const Args& a) -> Answer {
    LIRRA_TRY(auto src, a.path("src"));
    LIRRA_TRY(auto dest, a.path("dest"));
    LIRRA_TRY_VOID(export_file(track, src, dest));
    return Json(nullptr);
  });

  d.add(command::kExportSheet, [track](const Args& a) -> Answer {
    LIRRA_TRY(auto src, a.path("src"));
    LIRRA_TRY(auto dest, a.path("dest"));
    LIRRA_TRY_VOID(export_sheet(track, src, dest));
    return Json(nullptr);
  });

  d.add(command::kExportAll, [track](const Args& a) -> Answer {
    LIRRA_TRY(auto srcs, a.paths("srcs"));
    LIRRA_TRY(auto names, a.texts("names"));
    LIRRA_TRY(auto dir, a.path("dir"));
    LIRRA_TRY(auto name, a.text("track"));
    LIRRA_TRY(uint32_t n, export_all(track, srcs, names, dir, name));
    return Json(n);
  });

  d.add(command::kDevAutodrop, [](const Args&) -> Answer { return Json(dev_autodrop()); });

  d.add(command::kOpenUpdateUrl, [shell](const Args& a) -> Answer {
    LIRRA_TRY(auto url, a.text("url"));
    LIRRA_TRY_VOID(open_update_url([shell](const std::string& u) { return shell->open_url(u); }, url));
    return Json(nullptr);
  });

  d.add(command::kSettingsOpened, [track](const Args&) -> Answer {
    track("settings_open");
    return Json(nullptr);
  });

  d.add(command::kStemsModelInfo, [shell, model_source](const Args&) -> Answer {
    return models::stems_model_info(shell->local_data_dir(), model_source().bytes);
  });

  d.add(command::kDownloadStemsModel, [st, shell, model_source, low_speed_seconds](const Args&) -> Answer {
    models::DownloadSettings s;
    s.local_data_dir = shell->local_data_dir();
    const models::ModelSource source = model_source();
    s.server_base = source.base;
    s.expected_bytes = source.bytes;
    s.expected_sha256 = source.sha256;
    std::shared_ptr<EventSink> events = shell->events();
    s.emit = [events](const std::string& name, const Json& payload) { (void)events->emit(name, payload); };
    s.low_speed_seconds = low_speed_seconds;
    LIRRA_TRY_VOID(st->download.start(
        s, [st] { st->telemetry_client.track("model_download"); },
        [shell](std::function<void()> task) { shell->spawn(std::move(task)); }));
    return Json(nullptr);
  });

  d.add(command::kCancelDownload, [st](const Args&) -> Answer {
    st->download.cancel();
    return Json(nullptr);
  });

  d.add_task(command::kCheckUpdates, [shell, api_base](const Args&) -> Answer {
    LIRRA_TRY(auto r, updates::run_update_check(api_base(), shell->version()));
    return updates::to_json(r);
  });

  d.add(command::kMcpInfo, [mcp](const Args&) -> Answer { return mcp_setup::mcp_info(mcp); });
  d.add(command::kMcpAddClaude, [mcp](const Args&) -> Answer {
    LIRRA_TRY_VOID(mcp_setup::mcp_add_claude(mcp));
    return Json(nullptr);
  });
  d.add(command::kMcpRemoveClaude, [mcp](const Args&) -> Answer {
    LIRRA_TRY_VOID(mcp_setup::mcp_remove_claude(mcp));
    return Json(nullptr);
  });
}

}  // namespace app
