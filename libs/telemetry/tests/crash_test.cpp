/*
 * Checks how a fatal error becomes crash-pending.json. The first tests call the scrubbing,
 * cutting, writing and parsing functions directly. The process tests start the helper program in a
 * chosen crash mode, because a fatal error can end the process, and then read its output and the
 * file it left in the data folder. An existing report is never replaced, so tests that crash
 * several times delete the data folder between runs.
 */
#include <gtest/gtest.h>

#include "lirra/json.h"
#include "telemetry/crash.h"
#include "test_support.h"

using namespace telemetry;
using namespace telemetry_test;

TEST(ScrubUserPaths, ReplacesTheProfileFolderAndTheUserName) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    const char* in;
    const char* out;
  };
  // The base for the cases: all four variables unset, so the account running the tests can't
  // affect a result.
  const std::map<std::string, std::optional<std::string>> none = {
      {"USERPROFILE", std::nullopt}, {"HOME", std::nullopt},
      {"USERNAME", std::nullopt},    {"USER", std::nullopt}};
  // Lays a case's variables over that base: with({{"USER", "ann"}}) sets USER and leaves the other
  // three unset.
  auto with = [&](std::map<std::string, std::optional<std::string>> set) {
    auto env = none;
    for (auto& [k, v] : set) env[k] = v;
    return env;
  };
  // A user name is replaced only as a whole path part: "\ann\" becomes "\~\" while "annex" stays.
  // The two-letter name "an" and the three-character folder "/ho" are left alone. The profile
  // folder matches with either kind of slash, but HOME doesn't match in other letter case.
  const Case cases[] = {
      {with({{"USERPROFILE", "C:\\Users\\ann"}}), "C:\\Users\\ann\\a.txt", "~\\a.txt"},
      {with({{"USERPROFILE", "C:\\Users\\ann"}}), "C:/Users/ann/a.txt", "~/a.txt"},
      {with({{"USERNAME", "ann"}}), "D:\\data\\ann\\b.txt and annex\\b.txt",
       "D:\\data\\~\\b.txt and annex\\b.txt"},
      {with({{"USER", "ann"}}), "/srv/ann/c and /srv/anna/c", "/srv/~/c and /srv/anna/c"},
      {with({{"USERNAME", "an"}}), "D:\\an\\b", "D:\\an\\b"},
      {with({{"HOME", "/ho"}}), "/ho/x", "/ho/x"},
      {with({{"HOME", "/home/ann"}, {"USER", "ann"}}), "at /home/ann/src/x.cpp and /tmp/ann/y",
       "at ~/src/x.cpp and /tmp/~/y"},
      {with({{"HOME", "/home/ann"}}), "case /HOME/ANN/x", "case /HOME/ANN/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Made anew for each case, so its variables are restored before the next one sets its own.
    EnvGuard guard;
    for (auto& [k, v] : c.env) guard.set(k, v ? v->c_str() : nullptr);
    EXPECT_EQ(scrub_user_paths(c.in), c.out);
  }
}

TEST(CrashReport, TextsAreCutAtACharacterBoundary) {
  EXPECT_EQ(truncate_utf8(std::string(2000, 'a'), 2000).size(), 2000u);
  EXPECT_EQ(truncate_utf8(std::string(2001, 'a'), 2000).size(), 2000u);
  // A 3-byte character on bytes 1999 to 2001 (counting from 1) goes whole.
  std::string text = std::string(1998, 'a') + "\xe2\x82\xac" + "b";
  // A plain cut at 2000 would keep two of the three bytes, so the text ends at 1998.
  EXPECT_EQ(truncate_utf8(text, 2000), std::string(1998, 'a'));

  EnvGuard guard;
  // With no home folder known, folder replacement can't change the lengths checked below.
  guard.set("HOME", nullptr);
  guard.set("USERPROFILE", nullptr);
  // Both texts exceed their limits: the message is cut from 3000 to 2000 bytes and the backtrace
  // from 9000 to 8000.
  lirra::FatalInfo info{std::string(3000, 'm'), "libs/x.cpp", 12, 5, "worker"};
  CrashReport r = make_crash_report(info, std::string(9000, 'b'));
  EXPECT_EQ(r.message.size(), 2000u);
  EXPECT_EQ(r.backtrace.size(), 8000u);
  EXPECT_EQ(r.location, "libs/x.cpp:12:5");
  EXPECT_EQ(r.thread, "worker");
  // A missing payload stands for an error raised with something other than text, and a fixed
  // message takes its place.
  info.payload.reset();
  EXPECT_EQ(make_crash_report(info, "").message, "non-string panic payload");
}

TEST(CrashReport, TheFileIsCreatedOnceAndNeverReplaced) {
  TempDir dir;
  fs::path folder = dir / "a/b";
  CrashReport first{"first", "l:1:2", "main", "0: f\n"};
  // Neither "a" nor "a/b" exists yet, so the writer has to create both levels.
  ASSERT_TRUE(write_crash_file(folder, first));
  EXPECT_EQ(read_text(folder / "crash-pending.json"),
            R"({"message":"first","location":"l:1:2","thread":"main","backtrace":"0: f\n"})");
  EXPECT_FALSE(write_crash_file(folder, CrashReport{"second", "l:3:4", "main", ""}));
  EXPECT_EQ(read_text(folder / "crash-pending.json"),
            R"({"message":"first","location":"l:1:2","thread":"main","backtrace":"0: f\n"})");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // Unknown keys are ignored and the order of the keys doesn't matter.
  auto parsed = parse_crash_report(R"({"extra":1,"thread":"t","message":"m","location":"l",)"
                                   R"("backtrace":"b"})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->thread, "t");
  EXPECT_EQ(parsed->message, "m");
}

// Fatal errors in a child process that runs a real client.
class CrashProcessTest : public ::testing::Test {
 protected:
  HelperRun crash(const std::string& mode, const std::string& message,
                  const std::map<std::string, std::optional<std::string>>& env = {}) {
    // Tests remove this folder between runs, so it is made again before each one.
    fs::create_directories(data);
    return run_helper({"crash", mode, data.string(), refused_base_url(), message}, env, cwd.path(),
                      scratch.path());
  }
  // No file gives nullopt quietly; a file that doesn't parse also fails the test.
  std::optional<CrashReport> report() {
    if (!fs::exists(data / "crash-pending.json")) return std::nullopt;
    auto r = parse_crash_report(read_text(data / "crash-pending.json"));
    EXPECT_TRUE(r.ok()) << read_text(data / "crash-pending.json");
    if (!r.ok()) return std::nullopt;
    return *r;
  }

  TempDir root, cwd, scratch;
  // Must stay below root, since members are initialised in the order of declaration.
  fs::path data = root / "roaming";
};

TEST_F(CrashProcessTest, TheReportNamesTheFailingThreadAndGoesOnToThePreviousHook) {
  struct Case {
    const char* mode;
    const char* thread;
    int exit_code;
  };
  // A fatal error on the main thread ends the helper with 101. In the other modes the error is
  // raised inside run_guarded on a second thread, which is joined, and the helper returns 0.
  const Case cases[] = {{"main", "main", 101}, {"named", "job-runner", 0}, {"unnamed", "unnamed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(data);
    HelperRun run = crash(c.mode, "model state is bad");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // The previous hook, the default printer, still ran.
    EXPECT_NE(run.err.find("model state is bad"), std::string::npos) << run.err;
    // The helper prints the location as its first line before it fails, so the test needs no line
    // number of its own.
    std::string location = run.out.substr(0, run.out.find('\n'));
    EXPECT_FALSE(location.starts_with("/")) << location;
    EXPECT_TRUE(location.starts_with("libs/telemetry/tests/")) << location;
    auto r = report();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->backtrace.empty());
    // Frames name the program and its libraries by file name: no folder.
    EXPECT_EQ(r->backtrace.find('/'), std::string::npos) << r->backtrace;
    lirra::ordered_json expected;
    expected["message"] = "model state is bad";
    expected["location"] = location;
    expected["thread"] = c.thread;
    expected["backtrace"] = r->backtrace;
    // Comparing the raw text also fixes the order of the keys and rules out extra ones. The
    // backtrace can't be predicted, so it is taken from the report itself.
    EXPECT_EQ(read_text(data / "crash-pending.json"), lirra::dump_compact(expected));
  }
}

TEST_F(CrashProcessTest, UserNamesAreScrubbedFromMessageAndBacktrace) {
  // The helper lives in the build's bin folder; as "HOME" that folder must
  // disappear from the backtrace's frames.
  std::string bin = fs::path(TELEMETRY_HELPER).parent_path().string();
  HelperRun run = crash("named", "cannot open " + bin + "/x.onnx for /srv/annie/y",
                        {{"HOME", bin}, {"USER", "annie"}, {"USERPROFILE", std::nullopt},
                         {"USERNAME", std::nullopt}});
  auto r = report();
  ASSERT_TRUE(r) << run.err;
  EXPECT_EQ(r->message, "cannot open ~/x.onnx for /srv/~/y");
  EXPECT_EQ(r->backtrace.find(bin), std::string::npos) << r->backtrace;
  EXPECT_NE(r->backtrace.find(": telemetry_test_helper("), std::string::npos) << r->backtrace;
}

TEST_F(CrashProcessTest, ANonTextPayloadIsNamedAsSuch) {
  // The empty message is still passed, because the helper accepts "crash" only with all its
  // arguments.
  HelperRun run = crash("non-text", "");
  EXPECT_EQ(run.exit_code, 101);
  auto r = report();
  ASSERT_TRUE(r) << run.err;
  EXPECT_EQ(r->message, "non-string panic payload");
}

TEST_F(CrashProcessTest, TheFirstReportWins) {
  HelperRun run = crash("twice", "first failure");
  // Shows that the second error really happened, so the file below had a rival.
  EXPECT_NE(run.err.find("second failure"), std::string::npos) << run.err;
  auto r = report();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "first failure");
  EXPECT_EQ(r->thread, "first");
}

TEST_F(CrashProcessTest, ThreadsFailingTogetherLeaveOneWholeReport) {
  // The outcome depends on timing, so the race of eight threads is run three times.
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(data);
    HelperRun run = crash("race", "unused");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto r = report();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->thread.starts_with("racer-")) << r->thread;
    // Racers are numbered 0 to 7, so the last character is the whole number.
    char n = r->thread.back();
    // Each racer repeats its own letter: racer 3 writes 1900 times "d". With its prefix that makes
    // 1908 bytes, below the limit of 2000, so a mixed or shortened text would show.
    EXPECT_EQ(r->message, "racer " + std::string(1, n) + " " +
                              std::string(1900, static_cast<char>('a' + (n - '0'))));
    // No writer's temporary file stays behind.
    for (auto& e : fs::directory_iterator(data)) {
      std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with("crash-pending.json.")) << name;
    }
  }
}

TEST_F(CrashProcessTest, NothingIsWrittenWhileAnalyticsIsOff) {
  struct Case {
    const char* mode;
    bool written;
  };
  // The setting at the moment of the failure decides, not the one at the start: "off-later" starts
  // on and "on-later" starts off.
  const Case cases[] = {{"off", false}, {"off-later", false}, {"on-later", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(data);
    HelperRun run = crash(c.mode, "failure");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.err.find("failure"), std::string::npos);
    EXPECT_EQ(fs::exists(data / "crash-pending.json"), c.written);
  }
}

TEST_F(CrashProcessTest, WithoutADataFolderNoFileIsWrittenAnywhere) {
  // The helper's output goes to scratch, so a file in the working folder could only come from a
  // report written to a relative path.
  HelperRun run = run_helper({"crash", "named", "", refused_base_url(), "failure"}, {}, cwd.path(),
                             scratch.path());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("failure"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}
