// lirra: the desktop application. One GTK window with the page in a web view;
// the core behind it (app/core) does the work.
#include "app/config/context.h"
#include "context_thread.h"
#include "generated.h"
#include "lirra/fatal.h"
#include "shell_app.h"
#include "telemetry/telemetry.h"

namespace {

int app_main(int argc, char** argv) {
  app::gtk::ProgramOptions options = app::gtk::parse_command_line(argc, argv);
  telemetry::http_global_init();
  app::config::AssetTable table = app::generated::asset_table();
  app::config::AppContext context = app::gtk::build_context_on_thread(
      [table] { return app::config::build_app_context(table, app::gtk::icons::all()); });
  app::gtk::run_application(std::move(context), options);
}

}  // namespace

int main(int argc, char** argv) {
  return lirra::run_main_guarded([argc, argv] { return app_main(argc, argv); });
}
