/*
 * Checks what happens when code fails fatally: on the main thread the process exits with 101,
 * while a guarded worker ends alone and the process lives on. Cases that end the process run in a
 * child through EXPECT_EXIT, which compares the exit code and the text on stderr. The hook is
 * shared by the whole process, so a test that replaces it either does so in a child or puts the
 * old one back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <stdexcept>

#include "lirra/fatal.h"

using namespace lirra;

TEST(FatalDeathTest, OnTheMainThreadTheProcessExits101AfterTheDefaultHook) {
  // This style starts the test program afresh for the child instead of continuing from a bare
  // fork, which matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_main_guarded([]() -> int { fatal("boom on main"); }),
              ::testing::ExitedWithCode(101), "thread 'main' failed at .*boom on main");
  EXPECT_EXIT(run_main_guarded([]() -> int { throw std::runtime_error("escaped"); }),
              ::testing::ExitedWithCode(101), "escaped");
  EXPECT_EXIT(fatal("unguarded"), ::testing::ExitedWithCode(101), "unguarded");
}

TEST(FatalDeathTest, AWorkerThreadEndsAloneAndTheChainedHooksRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Run in a child so the hooks installed here do not leak into other tests.
  EXPECT_EXIT(
      {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        bool ours = false;
        FatalHook previous = take_fatal_hook();
        set_fatal_hook([&, previous](const FatalInfo& info) {
          // The text has to be printed before calls is raised, because the main thread exits the
          // process as soon as it sees 2. The two workers may print in either order, so the
          // pattern below accepts both.
          previous(info);  // chains to the default printer
          std::lock_guard lock(m);
          if (info.thread == "worker-x" && info.payload == "bad state" && info.line > 0 &&
              info.file.find("fatal_test.cpp") != std::string::npos) {
            // Decides the exit code: 7 when the named worker's details arrived as expected, 8
            // otherwise. Both differ from the 101 of a fatal exit.
            ours = true;
          }
          ++calls;
          cv.notify_all();
        });
        spawn_guarded("worker-x", [] { fatal("bad state"); });
        spawn_guarded("", [] {
          // Thrown in a thread with an empty name, so this also covers the "unnamed" label.
          throw 42;  // a payload that is not text
        });
        // The process is still alive once both threads have failed.
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 2; });
        std::exit(ours && calls == 2 ? 7 : 8);
      },
      ::testing::ExitedWithCode(7),
      "thread 'worker-x' failed at .*bad state(.|\n)*thread 'unnamed' failed(.|\n)*non-string panic payload|"
      "thread 'unnamed' failed(.|\n)*non-string panic payload(.|\n)*thread 'worker-x' failed at .*bad state");
}

TEST(Fatal, RunGuardedReportsWhetherTheBodyFinished) {
  FatalHook previous = take_fatal_hook();
  std::atomic<int> calls{0};
  set_fatal_hook([&](const FatalInfo&) { ++calls; });
  bool finished = false;
  std::thread t([&] { finished = run_guarded([] { fatal("x"); }); });
  // finished is a plain bool; the join orders the thread's write before the read below.
  t.join();
  EXPECT_FALSE(finished);
  EXPECT_EQ(calls, 1);
  std::thread t2([&] { finished = run_guarded([] {}); });
  t2.join();
  EXPECT_TRUE(finished);
  // Still 1: a body that returns normally does not reach the hook.
  EXPECT_EQ(calls, 1);
  // The installed hook refers to the local calls, so it must be replaced before this function
  // returns.
  set_fatal_hook(previous);
}
