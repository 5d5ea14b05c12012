/*
 * Runs a real TelemetryClient against a local HTTP server and checks the batch that arrives, then
 * tests the time and address helpers directly. Fixture tests build a client with start(), record
 * events, and call last_batch(), which shuts the client down and parses the request body. The
 * analytics switch and the data folder belong to the process and not to one client, so process
 * state is reset before and after each fixture test.
 */
#include <gtest/gtest.h>

#include <regex>

#include "lirra/json.h"
#include "telemetry/telemetry.h"
#include "telemetry_testing.h"
#include "test_support.h"

using namespace telemetry;
using namespace telemetry_test;
using namespace std::chrono_literals;

namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http_global_init();
    for_tests::reset_process_state();
    fs::create_directories(exe.path());
  }
  void TearDown() override { for_tests::reset_process_state(); }

  TelemetryClient start(std::optional<bool> analytics,
                        std::shared_ptr<const lirra::RegistryStore> registry = nullptr) {
    StartOptions o;
    // Copied so that the callback holds its own path and no reference to the fixture.
    fs::path exe_dir = exe.path();
    o.executable_dir = [exe_dir] { return std::optional<fs::path>(exe_dir); };
    // A test that passes no registry gets an empty fake, so no registry value can switch analytics
    // off.
    o.registry = registry ? registry : std::make_shared<FakeRegistry>();
    std::string base = server.base_url();
    o.api_base = [base] { return base; };
    // The grace is zero, so last_batch() waits on the server for the upload.
    o.timing.shutdown_grace = 0ms;
    return TelemetryClient::start("lirra", "0.8.0", data.path(), analytics, o);
  }

  // The events of the one batch that the shutdown sends.
  lirra::json last_batch(TelemetryClient& client) {
    client.shutdown();
    EXPECT_TRUE(server.wait_for(1));
    auto reqs = server.requests();
    EXPECT_EQ(reqs.size(), 1u);
    // back() on an empty list is undefined, so a missing request yields an empty value; the checks
    // above have already recorded the failure.
    return reqs.empty() ? lirra::json() : lirra::json::parse(reqs.back().body);
  }
  static std::vector<std::string> names(const lirra::json& batch) {
    std::vector<std::string> out;
    for (auto& e : batch["events"]) out.push_back(e["e"]);
    return out;
  }

  TempDir data, exe;
  TestServer server;
};

}  // namespace

TEST_F(ClientTest, StartRecordsAppOpenAndEveryEventCarriesTheRunId) {
  TelemetryClient client = start(std::nullopt);
  EXPECT_TRUE(analytics_enabled());
  EXPECT_EQ(telemetry_data_dir(), data.path());
  EXPECT_TRUE(std::regex_match(client.run_id(), std::regex("[0-9a-f]{16}"))) << client.run_id();
  // A copy must feed the same run: its event has to land between those of the original, under the
  // same id.
  TelemetryClient copy = client;
  copy.track("export_midi");
  client.track_value("transcribe_run", 1234.5);

  lirra::json batch = last_batch(client);
  EXPECT_EQ(names(batch),
            (std::vector<std::string>{"app_open", "export_midi", "transcribe_run", "app_close"}));
  for (auto& e : batch["events"]) {
    EXPECT_EQ(e["s"], client.run_id());
    EXPECT_TRUE(e["t"].is_number_unsigned());
  }
  EXPECT_FALSE(batch["events"][0].contains("d"));
  EXPECT_EQ(batch["events"][2]["d"], 1234.5);
  EXPECT_TRUE(batch["events"][3]["d"].is_number());
  EXPECT_EQ(batch["app"], "lirra");
  EXPECT_EQ(batch["version"], "0.8.0");
  EXPECT_EQ(batch["os"], "linux");

  for_tests::reset_process_state();
  TestServer other;
  // A new start after the reset must not repeat the first run id, here with analytics off and no
  // data folder.
  EXPECT_NE(TelemetryClient::start("lirra", "0.8.0", fs::path(), false, {}).run_id(),
            client.run_id());
}

TEST_F(ClientTest, WithAnalyticsOffEventsAreDroppedUntilItIsSwitchedOn) {
  TelemetryClient client = start(false);
  EXPECT_FALSE(analytics_enabled());
  client.track("export_midi");
  client.set_enabled(std::nullopt);  // absent counts as on
  EXPECT_TRUE(analytics_enabled());
  client.track("settings_open");
  // "app_open" is missing too, because the start happened while analytics was off; switching on
  // records "analytics_on".
  EXPECT_EQ(names(last_batch(client)),
            (std::vector<std::string>{"analytics_on", "settings_open", "app_close"}));
}

TEST_F(ClientTest, APolicyOptOutCannotBeOverriddenFromTheSettings) {
  auto registry = std::make_shared<FakeRegistry>();
  registry->values[lirra::RegistryRoot::LocalMachine] = std::string("yes");
  // Round 0 uses the marker file and round 1 the machine registry value.
  for (int source = 0; source < 2; ++source) {
    SCOPED_TRACE(source);
    for_tests::reset_process_state();
    // Without this, the file from round 0 would also decide round 1 and hide a registry failure.
    fs::remove(exe / "no_analytics.txt");
    if (source == 0) write_text(exe / "no_analytics.txt", "");
    TelemetryClient client = start(true, source == 1 ? registry : nullptr);
    EXPECT_TRUE(analytics_policy_off());
    EXPECT_FALSE(analytics_enabled());
    client.set_enabled(true);
    EXPECT_FALSE(analytics_enabled());
    client.shutdown();
  }
}

TEST(ClientBasics, AnEventsTimeIsWholeMillisecondsSinceStart) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(millis_since(start, start), 0u);
  EXPECT_EQ(millis_since(start, start + 999us), 0u);
  // Fractions are cut, not rounded: 1999 microseconds give 1.
  EXPECT_EQ(millis_since(start, start + 1999us), 1u);
  EXPECT_EQ(millis_since(start, start + 2s + 5ms), 2005u);
  // A time before the start gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(millis_since(start, start - 1s), 0u);
  // A client that never started drops everything quietly.
  TelemetryClient idle;
  idle.track("export_midi");
  idle.set_enabled(true);
  EXPECT_TRUE(idle.run_id().empty());
}

TEST(ClientBasics, TheApiBaseComesFromTheEnvironmentUnchanged) {
  EnvGuard env;
  env.set("QUORVEL_API_BASE", nullptr);
  EXPECT_EQ(api_base_url(), "https://api.quorvel.invalid");
  // Set but empty is not the same as unset: the empty text is returned and the default is not
  // used.
  env.set("QUORVEL_API_BASE", "");
  EXPECT_EQ(api_base_url(), "");
  env.set("QUORVEL_API_BASE", " http://127.0.0.1:9/ ");
  EXPECT_EQ(api_base_url(), " http://127.0.0.1:9/ ");
  // The byte 0xff can't occur in UTF-8, and such a value is treated as if the variable were unset.
  env.set("QUORVEL_API_BASE", "\xff");
  EXPECT_EQ(api_base_url(), "https://api.quorvel.invalid");
}
