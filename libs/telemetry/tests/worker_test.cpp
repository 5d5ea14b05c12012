/*
 * Drives telemetry_worker through its channel and checks what reaches the outside: the requests a
 * local HTTP server receives and the files left in the data folder. The fixture starts the worker
 * with run(), the tests feed it with send() and set_enabled(), and finish() queues the shutdown
 * and joins the thread. Files are checked after finish(), when the worker can no longer change
 * them. A test may run several workers in turn on the same folder, but each needs its finish()
 * before the next run(), since assigning to a std::thread that is still joinable ends the process.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "lirra/channel.h"
#include "lirra/json.h"
#include "telemetry/worker.h"
#include "test_support.h"

using namespace telemetry;
using namespace telemetry_test;
using namespace std::chrono_literals;

namespace {

// Both the worker's run_id and the default "s" of ev(), so events made here and events the worker
// adds itself carry the same value.
constexpr const char* kRun = "0123456789abcdef";

// Takes d and t before s, unlike Event's own order of name, d, s, t, so that s can have a default.
Event ev(const std::string& name, std::optional<double> d, std::optional<uint64_t> t,
         std::optional<std::string> s = kRun) {
  return Event{name, d, std::move(s), t};
}

// Runs the worker on a thread of the test and joins it at the end.
class WorkerTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early with the worker still running. Joining here, before
  // the members go, keeps the folder and server alive for the worker's last step and avoids
  // destroying a joinable thread.
  ~WorkerTest() override {
    if (thread_.joinable()) finish();
  }

  void run(bool enabled, std::string base, Timing timing = quick()) {
    auto [tx, rx] = lirra::make_channel<TelemetryMessage>();
    tx_ = std::move(tx);
    WorkerParams p;
    p.data_dir = dir.path();
    p.app = "lirra";
    p.version = "0.8.0";
    p.enabled = enabled;
    p.run_id = kRun;
    p.start = std::chrono::steady_clock::now();
    p.timing = timing;
    p.api_base = [base] { return base; };
    thread_ = std::thread(telemetry_worker, std::move(rx), std::move(p));
  }
  void send(Event e) { tx_.send(TelemetryMessage{std::move(e)}); }
  void set_enabled(bool v) { tx_.send(TelemetryMessage{TelemetryMessage::SetEnabled{v}}); }
  // Shuts the worker down and waits for its last step.
  void finish() {
    // Shutdown goes through the same channel as the events, so those sent earlier are handled
    // first.
    tx_.send(TelemetryMessage{TelemetryMessage::Shutdown{}});
    thread_.join();
  }

  static Timing quick() {
    Timing t;
    t.wait_slice = 50ms;
    // Far longer than a test runs, so uploads come only from a full batch or from shutdown unless
    // a test sets a shorter interval.
    t.batch_interval = 1h;
    t.request_timeout = 2s;
    return t;
  }

  static lirra::json body_of(const Received& r) { return lirra::json::parse(r.body); }
  static std::vector<std::string> names(const Received& r) {
    std::vector<std::string> out;
    lirra::json body = body_of(r);
    for (auto& e : body["events"]) out.push_back(e["e"].get<std::string>());
    return out;
  }

  // Shared by every run() of a test: what one worker leaves here is what the next one finds.
  TempDir dir;
  TestServer server;
  lirra::Sender<TelemetryMessage> tx_;
  std::thread thread_;
};

}  // namespace

// Three special events and 17 plain ones make exactly 20. The body is compared byte for byte,
// which also fixes the key order (sorted) and the absence of spaces.
TEST_F(WorkerTest, TheTwentiethEventSendsTheExactBatch) {
  write_text(dir / "telemetry-id", "00112233445566778899AABBCCDDEEFF\n");
  run(true, server.base_url());
  send(ev("transcribe_run", 12.5, 0));
  // JSON has no NaN, so a value that is present but not finite is expected as null, while a
  // missing one leaves its key out, as "settings_open" shows.
  send(ev("separate_run", std::numeric_limits<double>::quiet_NaN(), 1));
  send(Event{"settings_open", std::nullopt, std::nullopt, std::nullopt});
  for (uint64_t i = 3; i < 20; ++i) send(ev("export_midi", std::nullopt, i));
  ASSERT_TRUE(server.wait_for(1));

  std::string expected = R"({"app":"lirra","events":[)"
                         R"({"d":12.5,"e":"transcribe_run","s":"0123456789abcdef","t":0},)"
                         R"({"d":null,"e":"separate_run","s":"0123456789abcdef","t":1},)"
                         R"({"e":"settings_open"})";
  for (int i = 3; i < 20; ++i) {
    expected += R"(,{"e":"export_midi","s":"0123456789abcdef","t":)" + std::to_string(i) + "}";
  }
  expected += R"(],"installId":"00112233445566778899aabbccddeeff","os":"linux",)"
              R"("version":"0.8.0"})";
  auto r = server.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/telemetry");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, expected);
  finish();
  // An acceptable id is used in lower case and its file left as it was.
  EXPECT_EQ(read_text(dir / "telemetry-id"), "00112233445566778899AABBCCDDEEFF\n");
}

TEST_F(WorkerTest, NineteenEventsWaitForTheBatchInterval) {
  Timing timing = quick();
  // 19 is one short of a full batch, so only this interval can cause the upload that wait_for()
  // sees. The clock is read before run(), and only a lower bound is checked, so a slow machine
  // cannot fail the test.
  timing.batch_interval = 300ms;
  auto before = std::chrono::steady_clock::now();
  run(true, server.base_url(), timing);
  for (uint64_t i = 0; i < 19; ++i) send(ev("export_midi", std::nullopt, i));
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(names(server.requests().at(0)).size(), 19u);
}

TEST_F(WorkerTest, AnUploadIsMadeWhenTwentyAreQueuedNotBefore) {
  run(true, server.base_url());
  // 45 events are 20 + 20 + 5: a batch takes exactly 20 even if more are already waiting.
  for (uint64_t i = 0; i < 45; ++i) send(ev("export_midi", std::nullopt, i));
  ASSERT_TRUE(server.wait_for(2));
  finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(names(reqs[0]).size(), 20u);
  EXPECT_EQ(names(reqs[1]).size(), 20u);
  // The last five and "app_close" go out at shutdown.
  EXPECT_EQ(names(reqs[2]).size(), 6u);
  EXPECT_EQ(names(reqs[2]).back(), "app_close");
}

TEST_F(WorkerTest, OnlyA2xxAnswerEmptiesTheQueue) {
  // After 204 the 20 events are gone and shutdown sends "app_close" alone, 1 name. After 404 or
  // 500 they are still queued and go out again with it, 21 names.
  for (int status : {204, 404, 500}) {
    SCOPED_TRACE(status);
    fs::remove(dir / "telemetry-queue.jsonl");  // left by the failed case before
    // A new server for each status, so its request count starts at zero.
    TestServer s;
    s.set_status(status);
    run(true, s.base_url());
    for (uint64_t i = 0; i < 20; ++i) send(ev("export_midi", std::nullopt, i));
    ASSERT_TRUE(s.wait_for(1));
    finish();
    auto reqs = s.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(names(reqs[1]).size(), status == 204 ? 1u : 21u);
  }
}

TEST_F(WorkerTest, FailedUploadsKeepTheNewest500ForTheQueueFile) {
  run(true, refused_base_url());
  // With "app_close" 601 events are queued, 101 over the limit. Those with t 0 to 100 are dropped,
  // so the file starts at t 101, has t 599 at index 498 and "app_close" at index 499.
  for (uint64_t i = 0; i < 600; ++i) send(ev("export_midi", std::nullopt, i));
  finish();
  auto lines = split_lines(read_text(dir / "telemetry-queue.jsonl"));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), R"({"e":"export_midi","s":"0123456789abcdef","t":101})");
  EXPECT_EQ(lines[498], R"({"e":"export_midi","s":"0123456789abcdef","t":599})");
  auto last = lirra::json::parse(lines.back());
  EXPECT_EQ(last["e"], "app_close");
  EXPECT_TRUE(last["d"].is_number());
}

TEST_F(WorkerTest, UnsentEventsCarryOverToTheNextStart) {
  run(true, refused_base_url());
  send(ev("transcribe_run", 2.5, 3));
  send(ev("separate_run", std::numeric_limits<double>::infinity(), 4));
  finish();
  auto lines = split_lines(read_text(dir / "telemetry-queue.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  // The queue file writes its keys as e, d, s, t, unlike the sorted keys of an upload.
  EXPECT_EQ(lines[0], R"({"e":"transcribe_run","d":2.5,"s":"0123456789abcdef","t":3})");
  EXPECT_EQ(lines[1], R"({"e":"separate_run","d":null,"s":"0123456789abcdef","t":4})");
  EXPECT_EQ(read_text(dir / "telemetry-queue.jsonl").back(), '\n');

  // The second worker loads the file of the first. Old events go out first, and each run adds its
  // own "app_close", hence two of them.
  run(true, server.base_url());
  finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(names(reqs[0]),
            (std::vector<std::string>{"transcribe_run", "separate_run", "app_close", "app_close"}));
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

TEST_F(WorkerTest, QueueFileLinesThatAreNotEventsAreSkipped) {
  write_text(dir / "telemetry-queue.jsonl",
             "{\"e\":\"a\",\"d\":1.5,\"s\":\"old\",\"t\":7}\n"
             "{\"e\":\"b\",\"x\":[1],\"s\":\"old\"}\r\n"  // unknown key, CRLF
             "{\"d\":2}\n"                                 // no e
             "\n"
             "{\"e\":\"c\"} trailing\n"
             " {\"e\":\"d\",\"d\":null,\"t\":null} \n"
             "{\"e\":\"e\",\"e\":\"f\"}\n"  // repeated key
             "{\"e\":\"g\",\"t\":-1}\n"
             "{\"e\":\"h\"}");  // no line feed at the end
  run(true, server.base_url());
  finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Four lines survive. "b" loses its unknown key, and "d" loses both nulls, which count as
  // missing when read. A line without e, with text after the object, with a repeated key or with a
  // negative t is dropped whole without stopping the lines after it.
  const std::string loaded =
      R"({"app":"lirra","events":[{"d":1.5,"e":"a","s":"old","t":7},{"e":"b","s":"old"},)"
      R"({"e":"d"},{"e":"h"},)";
  EXPECT_TRUE(reqs[0].body.starts_with(loaded)) << reqs[0].body;
  EXPECT_EQ(names(reqs[0]), (std::vector<std::string>{"a", "b", "d", "h", "app_close"}));
}

TEST_F(WorkerTest, WithAnalyticsOffTheQueueFileIsDeletedUnreadAndNothingIsSent) {
  write_text(dir / "telemetry-queue.jsonl", "{\"e\":\"a\"}\n");
  run(false, server.base_url());
  send(ev("export_midi", std::nullopt, 1));
  finish();
  // Neither the event sent nor an "app_close" at shutdown goes out while analytics are off.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

TEST_F(WorkerTest, InstallIdRules) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> accepted;  // nullopt: a new id replaces the file
  };
  // Accepted ids have 16 and 20 digits, with white space around them ignored; 15 digits are too
  // few.
  const Case cases[] = {
      {"0123456789ABCDEF\n", "0123456789abcdef"},
      {" \t0123456789abcdef0123 \r\n", "0123456789abcdef0123"},
      {"0123456789abcde", std::nullopt},   // 15 digits
      {"0123456789abcdeg", std::nullopt},  // not hexadecimal
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing>"));
    TestServer s;
    fs::remove(dir / "telemetry-id");
    if (c.file) write_text(dir / "telemetry-id", *c.file);
    run(true, s.base_url());
    finish();
    // No event is sent by the test, so the one request is the "app_close" of shutdown, which
    // carries the id.
    ASSERT_EQ(s.requests().size(), 1u);
    std::string id = body_of(s.requests()[0])["installId"];
    if (c.accepted) {
      EXPECT_EQ(id, *c.accepted);
      EXPECT_EQ(read_text(dir / "telemetry-id"), *c.file);
    } else {
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
      // A new id is stored without a line feed, so the file equals the id exactly.
      EXPECT_EQ(read_text(dir / "telemetry-id"), id);
    }
  }
}

TEST_F(WorkerTest, APendingCrashReportIsUploadedAndKeptOnlyWhenAskedToComeBack) {
  const std::string report =
      R"({"message":"boom","location":"app/src/x.cpp:3:9","thread":"main","backtrace":"0: f"})";
  struct Case {
    std::optional<int> status;  // nullopt: connection refused
    bool kept;
  };
  // A report is kept after 429, a 5xx answer or no connection, and deleted after the others, 404
  // included.
  const Case cases[] = {{200, false}, {204, false}, {404, false}, {429, true},
                        {500, true},  {503, true},  {std::nullopt, true}};
  // A fixed id makes the whole crash body predictable.
  write_text(dir / "telemetry-id", "00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or(0));
    TestServer s;
    if (c.status) s.set_status(*c.status);
    write_text(dir / "crash-pending.json", report);
    run(true, c.status ? s.base_url() : refused_base_url());
    finish();
    EXPECT_EQ(fs::exists(dir / "crash-pending.json"), c.kept);
    if (!c.status) continue;
    // Exactly one request: a kept report is not tried again at shutdown. Events that failed
    // uploads leave in the queue file go to /api/telemetry, so they don't affect this count.
    auto crashes = s.requests_to("/api/crash");
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0].content_type, "application/json");
    EXPECT_EQ(crashes[0].body,
              R"({"app":"lirra","backtrace":"0: f","installId":"00112233445566778899aabbccddeeff",)"
              R"("location":"app/src/x.cpp:3:9","message":"boom","os":"linux","thread":"main",)"
              R"("version":"0.8.0"})");
  }
}

TEST_F(WorkerTest, AnUnreadableCrashReportIsDeletedWithoutUpload) {
  // In turn: no JSON at all, "thread" missing, "message" not a string, and text after the object.
  // The server is shared, so the check after the loop covers all four.
  for (const std::string& text :
       {std::string("not json"),
        std::string(R"({"message":"m","location":"l","backtrace":"b"})"),
        std::string(R"({"message":1,"location":"l","thread":"t","backtrace":"b"})"),
        std::string(R"({"message":"m","location":"l","thread":"t","backtrace":"b"} x)")}) {
    SCOPED_TRACE(text);
    write_text(dir / "crash-pending.json", text);
    run(true, server.base_url());
    finish();
    EXPECT_FALSE(fs::exists(dir / "crash-pending.json"));
  }
  EXPECT_TRUE(server.requests_to("/api/crash").empty());
}

TEST_F(WorkerTest, SwitchingOffUploadsAnalyticsOffAndForgetsEverything) {
  write_text(dir / "crash-pending.json",
             R"({"message":"m","location":"l","thread":"t","backtrace":"b"})");
  // Both failures matter: a successful upload would remove the report and empty the queue anyway,
  // and the missing files at the end would prove nothing about switching off.
  server.set_status("/api/crash", 503);     // the report stays after start
  server.set_status("/api/telemetry", 500); // and the last upload fails
  run(true, server.base_url());
  for (uint64_t i = 0; i < 3; ++i) send(ev("export_midi", std::nullopt, i));
  set_enabled(false);
  send(ev("export_stems", std::nullopt, 5));
  // Already off, so this adds no second "analytics_off", and the event before it is dropped.
  set_enabled(false);
  finish();
  auto batches = server.requests_to("/api/telemetry");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(names(batches[0]),
            (std::vector<std::string>{"export_midi", "export_midi", "export_midi",
                                      "analytics_off"}));
  EXPECT_EQ(body_of(batches[0])["events"][3]["s"], kRun);
  EXPECT_FALSE(fs::exists(dir / "crash-pending.json"));
  EXPECT_FALSE(fs::exists(dir / "telemetry-queue.jsonl"));
}

TEST_F(WorkerTest, SwitchingOnQueuesAnalyticsOnAndLeavesACrashReportAlone) {
  const std::string report = R"({"message":"m","location":"l","thread":"t","backtrace":"b"})";
  write_text(dir / "crash-pending.json", report);
  // Starting switched off leaves the report where it is, and switching on does not upload it
  // either: the one request below is the event batch. The second set_enabled(true) adds no event.
  run(false, server.base_url());
  send(ev("export_midi", std::nullopt, 1));
  set_enabled(true);
  send(ev("settings_open", std::nullopt, 2));
  set_enabled(true);
  finish();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(names(reqs[0]),
            (std::vector<std::string>{"analytics_on", "settings_open", "app_close"}));
  EXPECT_EQ(read_text(dir / "crash-pending.json"), report);
}

TEST_F(WorkerTest, AnUploadThatGetsNoAnswerEndsAtTheTimeOut) {
  server.hang();
  Timing timing = quick();
  timing.request_timeout = 200ms;
  run(true, server.base_url(), timing);
  // The twentieth event starts the first upload and shutdown the second. Neither is answered, so
  // the 20 events and "app_close" stay, 21 lines.
  for (uint64_t i = 0; i < 20; ++i) send(ev("export_midi", std::nullopt, i));
  finish();  // returns only because both uploads time out
  EXPECT_TRUE(server.wait_for(2));
  EXPECT_EQ(split_lines(read_text(dir / "telemetry-queue.jsonl")).size(), 21u);
}
