// The desktop program: a GtkApplication (single instance over D-Bus as
// "com.quorvel.lirra") with the window "main", the core behind it, and the
// exit through the telemetry shutdown.
#pragma once

#include "app/config/context.h"

namespace app::gtk {

struct ProgramOptions {
  // Started by a web driver: allows automation and opens the test doors.
  bool automation = false;
};

// The command line: the automation flag and the empty argument the web
// driver appends; anything else is reported on standard error and ignored.
ProgramOptions parse_command_line(int argc, char** argv);

// Runs the application with `context` and ends the process; a second start
// hands over to the running copy and exits with 0.
[[noreturn]] void run_application(config::AppContext context, const ProgramOptions& options);

}  // namespace app::gtk
