// Fatal internal errors.
//
// A fatal error is a bug or an unrecoverable state, never bad input. It runs
// the process-wide hook chain on the failing thread and then ends only that
// thread: a guarded worker thread simply returns, the main thread exits with
// status 101. Nothing ever reaches std::terminate.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace lirra {

struct FatalInfo {
  // The error's text; empty optional when the payload was not text.
  std::optional<std::string> payload;
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  // "main", the thread's own name, or "unnamed".
  std::string thread;
};

using FatalHook = std::function<void(const FatalInfo&)>;

// The hook installed now (the default printer when none was set).
FatalHook take_fatal_hook();
// Installs `hook` for every later fatal error. Callers that chain keep the
// hook returned by take_fatal_hook() and call it themselves.
void set_fatal_hook(FatalHook hook);
// The default: one line with the thread, the location and the message on
// standard error.
void default_fatal_hook(const FatalInfo& info);

// Raises a fatal error on the calling thread. Inside a guarded thread body it
// runs the hook and ends the thread; outside one it runs the hook and exits
// with status 101.
[[noreturn]] void fatal(std::string message,
                        std::source_location loc = std::source_location::current());

// Same, with a payload that is not text.
[[noreturn]] void fatal_non_text(std::source_location loc = std::source_location::current());

// Runs `body` so that a fatal error or any escaping exception runs the hook
// and returns false; returns true when the body finished normally.
bool run_guarded(const std::function<void()>& body);

// Starts a detached thread with an optional name whose body is guarded.
void spawn_guarded(std::string name, std::function<void()> body);

// The main thread's guard: runs `body`; on a fatal error exits with 101.
int run_main_guarded(const std::function<int()>& body);

}  // namespace lirra
