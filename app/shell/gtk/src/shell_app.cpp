#include "shell_app.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/core.h"
#include "asset_server.h"
#include "bridge.h"
#include "dialogs.h"
#include "glib_error.h"
#include "lirra/fatal.h"
#include "lirra/platform.h"
#include "main_queue.h"
#include "main_window.h"
#include "telemetry/telemetry.h"

namespace app::gtk {

namespace {

inline constexpr const char* kAutomationFlag = "--automation";

// Events of the core, in the order they are emitted, to the page.
class PageEvents : public EventSink {
 public:
  PageEvents(MainQueue& queue, Bridge& bridge) : queue_(queue), bridge_(bridge) {}
  lirra::Result<void> emit(std::string name, lirra::ordered_json payload) override {
    std::string text = lirra::dump_compact(payload);
    Bridge* bridge = &bridge_;
    queue_.post([bridge, name = std::move(name), text = std::move(text)] { bridge->deliver(name, text); });
    return {};
  }

 private:
  MainQueue& queue_;
  Bridge& bridge_;
};

class GtkShell : public Shell {
 public:
  explicit GtkShell(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  std::optional<std::filesystem::path> local_data_dir() const override { return system_local_data_dir(); }
  std::optional<std::filesystem::path> roaming_data_dir() const override { return system_roaming_data_dir(); }
  std::shared_ptr<EventSink> events() override { return events_; }
  lirra::Result<void> open_url(const std::string& url) override {
    g_autoptr(GError) err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return lirra::Error(error_text(err));
    return {};
  }
  void spawn(std::function<void()> task) override { lirra::spawn_guarded("", std::move(task)); }

 private:
  std::shared_ptr<EventSink> events_;
};

// Everything the running program holds; lives until the process ends.
struct Program {
  config::AppContext context;
  ProgramOptions options;
  MainQueue queue;
  Dialogs dialogs;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<AssetServer> assets;
  std::unique_ptr<GtkShell> shell;
  std::shared_ptr<Core> core;
  std::unique_ptr<MainWindow> window;
};

void on_activate(GApplication* application, gpointer data) {
  auto* p = static_cast<Program*>(data);
  if (p->window) {
    // A second start: show the window "main", then give it the focus.
    p->window->present();
    return;
  }
  p->bridge = std::make_unique<Bridge>(p->context, p->queue, p->dialogs);
  // The jobs' output folder: what the asset server serves and what the crash
  // dialog names.
  auto output_folder = []() -> std::optional<std::filesystem::path> {
    auto d = system_local_data_dir();
    if (!d) return std::nullopt;
    return *d / "output";
  };
  p->assets = std::make_unique<AssetServer>(output_folder);
  p->assets->keep_log(p->options.automation);
  if (auto r = p->assets->start(); !r.ok()) lirra::fatal("running the application failed: " + r.error().full());
  p->window = std::make_unique<MainWindow>(GTK_APPLICATION(application), p->context, *p->bridge, *p->assets,
                                           output_folder, p->options.automation);
  p->dialogs.set_parent(p->window->window());
  MainWindow* window = p->window.get();
  p->bridge->set_test_hooks(p->assets.get(), [window](const std::string& uris) { window->drop_uri_list(uris); });

  // The set-up hook, before the page can send its first command.
  p->shell = std::make_unique<GtkShell>(std::make_shared<PageEvents>(p->queue, *p->bridge));
  p->core = Core::setup_app(*p->shell);
  p->bridge->set_dispatcher(&p->core->dispatcher());
  std::shared_ptr<EngineShared> engine = p->core->state().engine;
  p->window->set_job_running([engine] { return engine->get_status().state == "working"; });
  p->window->load_page();
  p->window->present();
}

}  // namespace

ProgramOptions parse_command_line(int argc, char** argv) {
  ProgramOptions o;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i] || argv[i][0] == '\0') continue;
    if (std::strcmp(argv[i], kAutomationFlag) == 0) {
      o.automation = true;
      continue;
    }
    std::fprintf(stderr, "lirra: ignoring the argument %s\n", argv[i]);
  }
  return o;
}

void run_application(config::AppContext context, const ProgramOptions& options) {
  // The window system first: without a display nothing can be shown, and the
  // program ends like any other failed start (GtkApplication's own start-up
  // would end it with status 1 and a warning of its own).
  if (!gtk_init_check(nullptr, nullptr)) lirra::fatal("running the application failed: cannot open the display");
  auto* p = new Program{std::move(context), options, {}, {}, {}, {}, {}, {}, {}};  // lives until exit
  GtkApplication* application = gtk_application_new(p->context.config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(application, "activate", G_CALLBACK(on_activate), p);

  g_autoptr(GError) err = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &err)) {
    lirra::fatal("running the application failed: " + error_text(err));
  }
  char prog[] = "lirra";
  char* args[] = {prog, nullptr};
  // In a second copy the run hands the activation over to the running one
  // (which shows its window) and returns: this copy ends before any set-up,
  // window or telemetry.
  int status = g_application_run(G_APPLICATION(application), 1, args);
  // The window is closed: telemetry shuts down (its 400 ms pause), then the
  // process ends; a running job ends with it, without a result event. A
  // second copy never set anything up.
  if (p->core) p->core->on_exit();
  end_process(status);
}

}  // namespace app::gtk
