/*
 * Reports fatal failures through a replaceable hook, then unwinds to the enclosing run_guarded or,
 * without one on this thread, ends the process with status 101. A failure raised here runs the
 * hook first and then throws ThreadEnd, which the guard recognises and does not report twice;
 * other exceptions that escape a guarded body reach the hook from the guard. The hook is shared
 * between threads under a mutex, while the guard depth belongs to each thread.
 */
#include "lirra/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "lirra/platform.h"

namespace lirra {
namespace {

std::mutex& hook_mutex() {
  static auto* m = new std::mutex;  // leaked: used until the process ends
  return *m;
}
// Leaked like the mutex, which must be held while the reference is used. An empty slot stands for
// the default hook.
FatalHook& hook_slot() {
  static auto* h = new FatalHook;
  return *h;
}

// Thrown to unwind a guarded thread after the hook has run.
struct ThreadEnd {};

// A count rather than a flag, so that leaving an inner guard does not unguard the outer one.
thread_local int guard_depth = 0;

[[noreturn]] void raise(FatalInfo info) {
  FatalHook hook = take_fatal_hook();
  hook(info);
  if (guard_depth > 0) throw ThreadEnd{};
  std::fflush(stderr);
  // Skips destructors and exit handlers and does not flush stdio itself, hence the flush before
  // it.
  std::_Exit(101);
}

// Must run on the failing thread, whose label it records. No payload means that the failure
// carried no text.
FatalInfo info_for(std::optional<std::string> payload, const char* file, unsigned line,
                   unsigned column) {
  FatalInfo info;
  info.payload = std::move(payload);
  info.file = file ? file : "";
  info.line = line;
  info.column = column;
  info.thread = current_thread_label();
  return info;
}

// Turns whatever escaped a guarded body into a hook call.
void handle_escape(std::exception_ptr ep) {
  FatalInfo info;
  try {
    std::rethrow_exception(ep);
  } catch (const ThreadEnd&) {
    return;  // the hook already ran
  } catch (const std::exception& e) {
    info = info_for(std::string(e.what()), "<exception>", 0, 0);
  } catch (...) {
    info = info_for(std::nullopt, "<exception>", 0, 0);
  }
  FatalHook hook = take_fatal_hook();
  hook(info);
}

}  // namespace

void default_fatal_hook(const FatalInfo& info) {
  std::string text = "thread '" + info.thread + "' failed at " + info.file + ":" +
                     std::to_string(info.line) + ":" + std::to_string(info.column) + ":\n" +
                     info.payload.value_or("non-string panic payload") + "\n";
  // One write for the whole message keeps reports from different threads from mixing.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Returns a copy and leaves the hook in place; callers run it after the lock is released, so a
// hook may itself call set_fatal_hook.
FatalHook take_fatal_hook() {
  std::lock_guard lock(hook_mutex());
  FatalHook h = hook_slot();
  if (!h) h = default_fatal_hook;
  return h;
}

void set_fatal_hook(FatalHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

void fatal(std::string message, std::source_location loc) {
  raise(info_for(std::move(message), loc.file_name(), loc.line(), loc.column()));
}

void fatal_non_text(std::source_location loc) {
  raise(info_for(std::nullopt, loc.file_name(), loc.line(), loc.column()));
}

bool run_guarded(const std::function<void()>& body) {
  ++guard_depth;
  bool ok = true;
  try {
    body();
  } catch (...) {
    ok = false;
    std::exception_ptr ep = std::current_exception();
    // The hook itself must not throw out of here.
    try {
      handle_escape(ep);
    } catch (...) {
    }
  }
  // Lowered only after the hook has run: a fatal call inside the hook still throws and is
  // swallowed above instead of ending the process.
  --guard_depth;
  return ok;
}

void spawn_guarded(std::string name, std::function<void()> body) {
  std::thread t([name = std::move(name), body = std::move(body)] {
    // Named before the body starts, so that a failure report carries the name.
    if (!name.empty()) set_current_thread_name(name);
    run_guarded(body);
  });
  t.detach();
}

int run_main_guarded(const std::function<int()>& body) {
  int status = 0;
  if (!run_guarded([&] { status = body(); })) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return status;
}

}  // namespace lirra
