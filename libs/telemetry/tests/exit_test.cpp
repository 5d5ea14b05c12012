// The files a real process leaves when it shuts the client down and ends.
#include <gtest/gtest.h>

#include "lirra/json.h"
#include "test_support.h"

using namespace telemetry_test;

namespace {

class ExitTest : public ::testing::Test {
 protected:
  HelperRun shutdown(const std::string& data_dir, const std::string& base) {
    // Three events are tracked between "app_open" and "app_close", which makes five in all.
    return run_helper({"shutdown", data_dir, base, "3"}, {}, cwd.path(), scratch.path());
  }
  // The queue file must hold what the run recorded, "app_close" last.
  void expect_whole_queue_file() {
    auto lines = split_lines(read_text(data / "telemetry-queue.jsonl"));
    std::vector<std::string> names;
    for (auto& l : lines) names.push_back(lirra::json::parse(l)["e"]);
    EXPECT_EQ(names, (std::vector<std::string>{"app_open", "transcribe_run", "transcribe_run",
                                               "transcribe_run", "app_close"}));
    // Guards back() against an empty list, which the comparison above has already reported.
    if (!lines.empty()) {
      EXPECT_TRUE(lirra::json::parse(lines.back())["d"].is_number());
    }
  }

  TempDir root, cwd, scratch;
  fs::path data = root / "roaming";
};

}  // namespace

TEST_F(ExitTest, ARefusedLastUploadLeavesTheQueueFile) {
  HelperRun run = shutdown(data.string(), refused_base_url());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  expect_whole_queue_file();
}

TEST_F(ExitTest, AHangingLastUploadDoesNotLoseTheEvents) {
  TestServer server;
  // The server takes the request but holds its answer back until it is destroyed, after the helper
  // has ended.
  server.hang();
  HelperRun run = shutdown(data.string(), server.base_url());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The upload did go out, yet without an answer its events must still be in the file.
  EXPECT_EQ(server.requests().size(), 1u);
  expect_whole_queue_file();
}

TEST_F(ExitTest, AnAnsweredLastUploadLeavesNoQueueFile) {
  TestServer server;
  HelperRun run = shutdown(data.string(), server.base_url());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(lirra::json::parse(server.requests()[0].body)["events"].size(), 5u);
  // Once the events are accepted, the queue file must be gone, while the id file stays.
  EXPECT_FALSE(fs::exists(data / "telemetry-queue.jsonl"));
  EXPECT_TRUE(fs::exists(data / "telemetry-id"));
}

TEST_F(ExitTest, WithoutADataFolderNoFileIsKeptAnywhere) {
  HelperRun run = shutdown("", refused_base_url());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // An empty data folder name must not turn into files in the working folder.
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}
