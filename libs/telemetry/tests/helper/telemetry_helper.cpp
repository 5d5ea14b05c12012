// Child process for the telemetry tests: starts a client and then fails or
// exits the way the program does, so that crash files and the files left at
// exit can be checked from outside.
//
//   telemetry_test_helper crash <mode> <data dir> <api base> <message>
//   telemetry_test_helper shutdown <data dir> <api base> <event count>
//
// crash prints the location of its first fatal error on standard output
// before raising it.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "lirra/fatal.h"
#include "lirra/platform.h"
#include "telemetry/telemetry.h"

using telemetry::TelemetryClient;

namespace {

TelemetryClient start(const std::string& dir, const std::string& base, bool analytics) {
  telemetry::http_global_init();
  telemetry::StartOptions options;
  options.api_base = [base] { return base; };
  return TelemetryClient::start("lirra", "0.8.0", dir, analytics, options);
}

void print_location(const std::source_location& loc) {
  std::printf("%s:%u:%u\n", loc.file_name(), static_cast<unsigned>(loc.line()),
              static_cast<unsigned>(loc.column()));
  std::fflush(stdout);
}

// Fails on a thread of its own (named when `name` is not empty) and waits for it.
void fail_on_thread(const std::string& name, const std::string& message,
                    const std::source_location& loc) {
  std::thread t([&] {
    if (!name.empty()) lirra::set_current_thread_name(name);
    lirra::run_guarded([&] { lirra::fatal(message, loc); });
  });
  t.join();
}

int crash(const std::string& mode, const std::string& dir, const std::string& base,
          const std::string& message) {
  bool analytics = mode != "off" && mode != "on-later";
  TelemetryClient client = start(dir, base, analytics);
  if (mode == "off-later") client.set_enabled(false);
  if (mode == "on-later") client.set_enabled(true);

  auto loc = std::source_location::current();
  if (mode == "main") {
    print_location(loc);
    lirra::fatal(message, loc);
  }
  if (mode == "non-text") {
    print_location(loc);
    lirra::fatal_non_text(loc);
  }
  if (mode == "unnamed") {
    print_location(loc);
    fail_on_thread("", message, loc);
    return 0;
  }
  if (mode == "named" || mode == "off" || mode == "off-later" || mode == "on-later") {
    print_location(loc);
    fail_on_thread("job-runner", message, loc);
    return 0;
  }
  if (mode == "twice") {
    print_location(loc);
    fail_on_thread("first", message, loc);
    fail_on_thread("second", "second failure", loc);
    return 0;
  }
  if (mode == "race") {
    // Several threads fail at the same moment with long, distinct messages.
    constexpr int kThreads = 8;
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        std::string text = "racer " + std::to_string(i) + " " + std::string(1900, 'a' + i);
        lirra::set_current_thread_name("racer-" + std::to_string(i));
        go.arrive_and_wait();
        lirra::run_guarded([&] { lirra::fatal(text, loc); });
      });
    }
    for (auto& t : threads) t.join();
    return 0;
  }
  std::fprintf(stderr, "unknown crash mode %s\n", mode.c_str());
  return 2;
}

int shutdown(const std::string& dir, const std::string& base, int events) {
  TelemetryClient client = start(dir, base, true);
  for (int i = 0; i < events; ++i) client.track_value("transcribe_run", i);
  client.shutdown();
  // The process ends now, as the program does, whatever the thread is doing.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "crash") return crash(args[1], args[2], args[3], args[4]);
  if (args.size() == 4 && args[0] == "shutdown") {
    return shutdown(args[1], args[2], std::atoi(args[3].c_str()));
  }
  std::fprintf(stderr, "usage: telemetry_test_helper crash|shutdown ...\n");
  return 2;
}
