/*
 * Checks how build_context_on_thread runs a builder: on which thread, with how much stack, and
 * what happens on a failure. A failing builder is expected to end the process, so such cases run
 * in a forked child, whose exit status and standard error come back through run_in_child. The
 * first test runs in the test process itself.
 */
#include "context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "lirra/fatal.h"
#include "lirra/platform.h"

namespace app::gtk {
namespace {

struct ChildOutcome {
  // Real exit statuses are 0 to 255, so -1 can mean that the child did not exit normally, for
  // instance was killed by a signal.
  int status = -1;
  std::string stderr_text;
};

// Runs `body` in a child process and collects its exit status and standard error.
ChildOutcome run_in_child(const std::function<void()>& body) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    body();
    // Skips exit handlers and the flushing of stdio buffers copied from the parent, so the child
    // does not repeat the test runner's pending output.
    std::_Exit(0);
  }
  // The read loop sees the end only once no write end is open, so the parent gives up its own
  // first.
  close(fds[1]);
  ChildOutcome out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.stderr_text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The pipe is drained before this wait, because a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  std::string name;
  bool on_main = true;
  config::AppContext ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    name = lirra::current_thread_label();
    on_main = name == "main";
    return config::build_app_context({}, {});
  });
  EXPECT_GE(stack, kContextStackBytes);
  EXPECT_EQ(name, kContextThreadName);
  EXPECT_FALSE(on_main);
  EXPECT_EQ(ctx.config.product_name, "Quorvel Lirra");
}

TEST(ContextThread, AFailingBuilderEndsTheProcessWith101AndOneLineOnStandardError) {
  for (bool by_exception : {false, true}) {
    ChildOutcome out = run_in_child([by_exception] {
      (void)build_context_on_thread([by_exception]() -> config::AppContext {
        if (by_exception) throw std::runtime_error("no memory for the grant");
        lirra::fatal("a built-in text does not parse");
      });
      // Lands in the compared text, and so fails the test, if the call ever comes back.
      std::fputs("returned\n", stderr);
    });
    EXPECT_EQ(out.status, 101);
    std::string reason = by_exception ? "no memory for the grant" : "a built-in text does not parse";
    EXPECT_EQ(out.stderr_text, "lirra: the generated application context failed during its creation: " + reason + "\n");
  }
}

TEST(ContextThread, OtherThreadsKeepTheFatalHookWhileTheContextIsBuilt) {
  ChildOutcome out = run_in_child([] {
    (void)build_context_on_thread([] {
      // A failure on another thread meanwhile is still printed as usual.
      std::thread t([] { lirra::run_guarded([] { lirra::fatal("elsewhere"); }); });
      t.join();
      return config::build_app_context({}, {});
    });
  });
  // The guarded failure on the other thread must not end the process, unlike one in the builder
  // itself.
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.stderr_text.find("elsewhere"), std::string::npos);
}

}  // namespace
}  // namespace app::gtk
