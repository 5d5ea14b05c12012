#include "context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "lirra/fatal.h"
#include "lirra/platform.h"

namespace app::gtk {

namespace {

struct Job {
  ContextBuilder builder;
  std::optional<config::AppContext> result;
  std::string failure;  // the builder's own message, for the one line
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  lirra::set_current_thread_name(kContextThreadName);
  lirra::run_guarded([job] { job->result.emplace(job->builder()); });
  return nullptr;
}

}  // namespace

config::AppContext build_context_on_thread(ContextBuilder builder) {
  Job job{std::move(builder), std::nullopt, {}};

  // The builder's own failure is reported by the main thread's one line, not
  // by the hook's default printout; other threads keep the hook as it was.
  lirra::FatalHook previous = lirra::take_fatal_hook();
  lirra::set_fatal_hook([&job, previous](const lirra::FatalInfo& info) {
    if (info.thread == kContextThreadName) {
      job.failure = info.payload.value_or("non-text failure");
      return;
    }
    previous(info);
  });

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Reserved address space; pages are committed as the stack grows.
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    lirra::set_fatal_hook(previous);
    lirra::fatal("unable to create thread with 8MiB stack: " + lirra::os_error_text(rc));
  }
  rc = pthread_join(thread, nullptr);
  lirra::set_fatal_hook(previous);
  if (rc != 0) lirra::fatal("failed to join on thread: " + lirra::os_error_text(rc));

  if (!job.result) {
    std::string line = "lirra: the generated application context failed during its creation";
    if (!job.failure.empty()) line += ": " + job.failure;
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

}  // namespace app::gtk
