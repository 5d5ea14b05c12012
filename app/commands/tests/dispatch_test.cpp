/*
 * Checks the dispatcher from outside: a command name and raw argument text go in, and for a known
 * command one reply with JSON text comes out. Handlers added with add answer during the call,
 * while those added with add_task go to the runner as a job and answer when it runs. Argument
 * readers such as u64 and texts return an error that ends the handler early, and that error
 * becomes the reply. Several tests share a fixture that records a call only after its arguments
 * were read, so an empty record shows that no handler got past a bad argument.
 */
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "app/commands/dispatch.h"
#include "app/commands/settings_commands.h"

using namespace app;

namespace {
// A dispatcher with commands of every argument type; each records its call.
struct Fixture {
  std::vector<std::string> calls;
  // No runner is needed, since the fixture registers its commands with add only.
  Dispatcher d{nullptr};
  // The handlers capture this, so a fixture must stay where it was built: the handlers of a copy
  // would still write to the first one's calls.
  Fixture() {
    d.add("takes_u64", [this](const Args& a) -> lirra::Result<lirra::ordered_json> {
      LIRRA_TRY(uint64_t id, a.u64("id"));
      calls.push_back("u64:" + std::to_string(id));
      return lirra::ordered_json(nullptr);
    });
    d.add("takes_all", [this](const Args& a) -> lirra::Result<lirra::ordered_json> {
      LIRRA_TRY(auto srcs, a.texts("srcs"));
      LIRRA_TRY(auto flag, a.boolean("flag"));
      LIRRA_TRY(auto dir, a.text("dir"));
      LIRRA_TRY(auto s, app::settings_arg(a, "settings"));
      // Reached only when all four arguments were read, since each LIRRA_TRY returns on an error.
      calls.push_back("all");
      lirra::ordered_json j;
      j["n"] = srcs.size();
      j["flag"] = flag;
      j["dir"] = dir;
      // Settings without a gpu value show as "-".
      j["gpu"] = s.gpu.value_or("-");
      return j;
    });
    d.add("fails", [](const Args&) -> lirra::Result<lirra::ordered_json> {
      return lirra::Error("no files given");
    });
  }
};
}  // namespace

TEST(Dispatcher, UnsignedIdsOnlyFromPlainNonNegativeIntegers) {
  Fixture f;
  // 18446744073709551615 is 2^64 - 1, the largest id, and one more is refused. 1.0 and 1e3 are
  // whole in value but not written as plain integers. The -0 inside the note text must not spoil
  // the id 7 beside it. Arguments that are no object count as a missing key.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":0})", "null"},
      {R"({"id":18446744073709551615})", "null"},
      {R"({"id":7,"extra":"ignored"})", "null"},
      {R"({"id":18446744073709551616})", "invalid"},
      {R"({"id":1.0})", "invalid"},
      {R"({"id":1e3})", "invalid"},
      {R"({"id":-1})", "invalid"},
      {R"({"id":-0})", "invalid"},
      {R"({"id": -0 })", "invalid"},
      {R"({"note":"x\"-0","id":7})", "null"},
      {R"({"id":"7"})", "invalid"},
      {R"({"id":null})", "invalid"},
      {R"({"id":true})", "invalid"},
      {R"({})", "missing"},
      {R"([7])", "missing"},
      {R"("id")", "missing"},
  };
  for (const auto& [args, expect] : cases) {
    Reply r = f.d.call("takes_u64", args);
    if (expect == "null") {
      EXPECT_TRUE(r.ok) << args;
      EXPECT_EQ(r.json, "null");
    } else {
      EXPECT_FALSE(r.ok) << args;
      std::string want = expect == "missing"
                             ? "\"invalid args `id` for command `takes_u64`: command takes_u64 missing required key id\""
                             : "\"invalid args `id` for command `takes_u64`: ";
      // rfind from position 0 can match only at the start, so 0 means that the reply begins with
      // the wanted text.
      EXPECT_EQ(r.json.rfind(want, 0), 0u) << args << " -> " << r.json;
    }
  }
  // Four accepted cases leave four records; 7 appears twice, once from the case with "extra" and
  // once from the one with "note".
  EXPECT_EQ(f.calls, (std::vector<std::string>{"u64:0", "u64:18446744073709551615", "u64:7",
                                               "u64:7"}));
  // The minus sign survives into the message: -0 is reported as a floating point value, not taken
  // as the id 0.
  EXPECT_EQ(f.d.call("takes_u64", R"({"id":-0})").json,
            "\"invalid args `id` for command `takes_u64`: invalid type: floating point `-0.0`, "
            "expected u64\"");
}

TEST(Dispatcher, EveryRepeatedSettingsFieldIsRefusedNotOnlyTheFirstRepeat) {
  Fixture f;
  const std::pair<std::string, std::string> cases[] = {
      // A repeated unknown key before a repeated field no longer hides it.
      {R"({"srcs":[],"flag":true,"dir":"d","settings":{"x":1,"x":2,"gpu":"on","gpu":"off"}})",
       "duplicate field `gpu`"},
      {R"({"srcs":[],"flag":true,"dir":"d","settings":{"gpu":"on","gpu":"off","analytics":true,"analytics":false}})",
       "duplicate field `gpu`"},
      {R"({"srcs":[],"flag":true,"dir":"d","settings":{"x":1,"x":2,"y":3,"y":4,"splitMode":"a","splitMode":"b"}})",
       "duplicate field `splitMode`"},
      {R"({"srcs":[],"flag":true,"dir":"d","settings":{"x":1,"x":2,"gpu":"on"}})", ""},
  };
  // An empty expectation means success: in the last case x repeats, but gpu appears once.
  for (const auto& [args, expect] : cases) {
    Reply r = f.d.call("takes_all", args);
    if (expect.empty()) {
      EXPECT_TRUE(r.ok) << args << " -> " << r.json;
    } else {
      EXPECT_FALSE(r.ok) << args;
      EXPECT_NE(r.json.find(expect), std::string::npos) << args << " -> " << r.json;
    }
  }
}

TEST(Dispatcher, FirstBadArgumentWinsAndNothingRuns) {
  Fixture f;
  struct Case { std::string args; std::string key; };
  // Arguments are read in the order srcs, flag, dir, settings, and the error names the first that
  // fails. In the first case all three given values have the wrong type, yet only srcs is
  // reported.
  const Case cases[] = {
      {R"({"srcs":"a","flag":1,"dir":3})", "srcs"},
      {R"({"srcs":["a",1],"flag":true,"dir":"d","settings":{}})", "srcs"},
      {R"({"srcs":[],"flag":"true","dir":3})", "flag"},
      {R"({"srcs":[],"flag":false})", "dir"},
      {R"({"srcs":[],"flag":false,"dir":"d","settings":"off"})", "settings"},
      {R"({"srcs":[],"flag":false,"dir":"d","settings":{"gpu":1}})", "settings"},
      {R"({"srcs":[],"flag":false,"dir":"d","settings":{"gpu":"auto","gpu":"off"}})", "settings"},
  };
  for (const auto& c : cases) {
    Reply r = f.d.call("takes_all", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json.rfind("\"invalid args `" + c.key + "` for command `takes_all`", 0), 0u) << r.json;
  }
  // The handler may have started, but it returned at the bad argument before recording anything.
  EXPECT_TRUE(f.calls.empty());
  // Other keys may repeat, inside the settings and around them.
  EXPECT_TRUE(f.d.call("takes_all", R"({"srcs":[],"flag":true,"dir":"d","dir":"e","settings":{"x":1,"x":2}})").ok);
  // Settings may also come as an array, read by position: ["off"] sets gpu, as the reply below
  // shows.
  Reply ok = f.d.call("takes_all", R"({"srcs":["a","b"],"flag":true,"dir":"d","settings":["off"]})");
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"n":2,"flag":true,"dir":"d","gpu":"off"})");
}

TEST(Dispatcher, NamesMatchExactlyAndEveryRequestGetsOneReply) {
  Fixture f;
  // Case and surrounding spaces count. For an unknown name invoke returns false and leaves the
  // reply function uncalled, whereas call returns the not-found text.
  for (const char* name : {"Takes_u64", " takes_u64", "takes_u64 ", ""}) {
    bool replied = false;
    EXPECT_FALSE(f.d.invoke(name, "{}", [&](Reply) { replied = true; }));
    EXPECT_FALSE(replied);
    EXPECT_EQ(f.d.call(name, "{}").json, "\"Command " + std::string(name) + " not found\"");
  }
  EXPECT_EQ(f.d.call("fails", "{}").json, "\"no files given\"");
  int replies = 0;
  Reply last;
  // Passing no argument text at all is treated as a bytes payload, which has no keys to read, so
  // id fails with its own message.
  EXPECT_TRUE(f.d.invoke("takes_u64", std::nullopt, [&](Reply r) { ++replies; last = r; }));
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(last.json,
            "\"invalid args `id` for command `takes_u64`: command takes_u64 expected a value for key id but "
            "the IPC call used a bytes payload\"");
}

TEST(Dispatcher, TaskCommandsRunOnTheRunnerAndStillReplyOnce) {
  std::vector<std::function<void()>> queued;
  Dispatcher d([&](std::function<void()> job) { queued.push_back(std::move(job)); });
  d.add_task("check", [](const Args&) -> lirra::Result<lirra::ordered_json> { return lirra::ordered_json("done"); });
  std::vector<std::string> replies;
  ASSERT_TRUE(d.invoke("check", "{}", [&](Reply r) { replies.push_back(r.json); }));
  ASSERT_TRUE(d.invoke("check", "{}", [&](Reply r) { replies.push_back(r.json); }));
  // Nothing has run yet: invoke only handed two jobs to the runner.
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(queued.size(), 2u);
  // The jobs run in reverse order, and each still sends its one reply.
  queued[1]();
  queued[0]();
  EXPECT_EQ(replies, (std::vector<std::string>{"\"done\"", "\"done\""}));
}

TEST(Dispatcher, WhateverFailsEveryRequestGetsExactlyOneReply) {
  struct Case {
    const char* label;
    std::function<void()> raise;   // inside the handler
    bool runner_throws = false;    // the task cannot be started
    bool runner_drops = false;     // the task is dropped without running
    std::string reply;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, false, false, "\"out of memory\""},
      {"an exception", [] { throw std::runtime_error("boom"); }, false, false, "\"internal error: boom\""},
      {"no task", nullptr, true, false, "\"could not start the command: no threads\""},
      {"a dropped task", nullptr, false, true, "\"the command was dropped before it ran\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::function<void()>> queued;
    // The runner can fail in two ways: it throws instead of taking the job, or it returns and lets
    // the job be destroyed unrun. Both must still lead to a reply.
    Dispatcher d([&](std::function<void()> job) {
      if (c.runner_throws) throw std::runtime_error("no threads");
      if (!c.runner_drops) queued.push_back(std::move(job));
    });
    d.add_task("check_updates", [&](const Args&) -> lirra::Result<lirra::ordered_json> {
      if (c.raise) c.raise();
      return lirra::ordered_json("done");
    });
    std::vector<std::string> replies;
    // invoke returns true even when the runner throws, because the command exists; the failure
    // arrives through the reply.
    ASSERT_TRUE(d.invoke("check_updates", "{}", [&](Reply r) {
      EXPECT_FALSE(r.ok);
      replies.push_back(r.json);
    }));
    for (auto& job : queued) job();
    // Destroying a job that already ran must not add the "dropped" reply as a second one.
    queued.clear();
    EXPECT_EQ(replies, std::vector<std::string>{c.reply});
  }
  // The same holds on the calling thread.
  Dispatcher direct(nullptr);
  direct.add("x", [](const Args&) -> lirra::Result<lirra::ordered_json> { throw std::bad_alloc(); });
  EXPECT_EQ(direct.call("x", "{}").json, "\"out of memory\"");
}

TEST(Dispatcher, PathArgumentsRefuseANul) {
  Dispatcher d(nullptr);
  d.add("paths", [](const Args& a) -> lirra::Result<lirra::ordered_json> {
    LIRRA_TRY(auto one, a.path("dest"));
    LIRRA_TRY(auto many, a.paths("srcs"));
    return lirra::ordered_json(one + ":" + std::to_string(many.size()));
  });
  EXPECT_EQ(d.call("paths", R"({"dest":"/a/b.mid","srcs":["/x","/y"]})").json, "\"/a/b.mid:2\"");
  EXPECT_EQ(d.call("paths", R"({"dest":"/a/b.mid\u0000.txt","srcs":[]})").json, "\"invalid path\"");
  EXPECT_EQ(d.call("paths", R"({"dest":"/a","srcs":["/x","/y\u0000"]})").json, "\"invalid path\"");
  EXPECT_EQ(d.call("paths", R"({"dest":1,"srcs":[]})").json.rfind("\"invalid args `dest`", 0), 0u);
}

TEST(Dispatcher, DeeplyNestedArgumentsAreRefusedWithoutRunningTheHandler) {
  std::vector<std::function<void()>> queued;
  Dispatcher d([&](std::function<void()> job) { queued.push_back(std::move(job)); });
  int runs = 0;
  auto handler = [&](const Args& a) -> lirra::Result<lirra::ordered_json> {
    ++runs;
    LIRRA_TRY(auto s, a.text("s"));
    return lirra::ordered_json(s);
  };
  d.add("on_main", handler);
  d.add_task("on_task", handler);
  const std::string deep = "{\"s\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The outer object is one level and the 255 arrays are the rest, 256 in all, the deepest nesting
  // that passes.
  std::string at_limit = "{\"s\":\"x\",\"pad\":";
  for (int i = 0; i < 255; ++i) at_limit += "[";
  for (int i = 0; i < 255; ++i) at_limit += "]";
  at_limit += "}";
  for (const char* name : {"on_main", "on_task"}) {
    SCOPED_TRACE(name);
    std::vector<Reply> replies;
    ASSERT_TRUE(d.invoke(name, deep, [&](Reply r) { replies.push_back(r); }));
    // The refusal comes during invoke even for the task command, so no job is queued and the
    // handler never starts.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].json, std::string("\"invalid args for command `") + name +
                                   "`: nesting deeper than 256 levels\"");
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(runs, 0);
  }
  // One level less is an ordinary request.
  EXPECT_EQ(d.call("on_main", at_limit).json, "\"x\"");
  EXPECT_EQ(runs, 1);
}
