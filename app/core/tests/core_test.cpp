/*
 * Drives a whole Core through its command dispatcher and checks the JSON replies, the events and
 * the shared engine state. A test builds a Fixture, scripts the fake backend or plants files where
 * needed, calls start(), and then sends commands as JSON text. Jobs run on the engine's worker
 * thread, so a test waits on the recording sink for a status or a result count before it reads
 * what a job left behind. Telemetry state belongs to the process, so the Fixture constructor
 * resets it to keep tests independent of each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "engine_fakes.h"
#include "app/core.h"
#include "telemetry_testing.h"
#include "app/names.h"

using namespace app;
using namespace app::testing;
namespace fs = std::filesystem;

namespace {

// A shell over temp folders that records events and opened URLs and runs
// background tasks on threads the test joins.
class TestShell : public Shell {
 public:
  explicit TestShell(fs::path root) : root_(std::move(root)) {}
  // Destroying a std::thread that is still joinable ends the process, so tasks a test did not join
  // itself are joined here.
  ~TestShell() override { join(); }
  std::optional<fs::path> local_data_dir() const override {
    if (!resolvable) return std::nullopt;
    return root_ / "local";
  }
  std::optional<fs::path> roaming_data_dir() const override {
    if (!resolvable) return std::nullopt;
    return root_ / "roaming";
  }
  std::shared_ptr<EventSink> events() override { return sink; }
  // Only records the address and reports success, so a test can prove which URLs got as far as the
  // shell.
  lirra::Result<void> open_url(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  void spawn(std::function<void()> task) override {
    std::lock_guard lock(m_);
    tasks_.emplace_back(std::move(task));
  }
  // Takes the threads out under the lock but joins them without it, so a task that calls spawn()
  // meanwhile does not deadlock. A thread added during the join stays in tasks_ for the next call.
  void join() {
    std::vector<std::thread> t;
    {
      std::lock_guard lock(m_);
      t.swap(tasks_);
    }
    for (auto& x : t) x.join();
  }

  bool resolvable = true;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::vector<std::string> opened;

 private:
  fs::path root_;
  std::mutex m_;
  std::vector<std::thread> tasks_;
};

// Member order matters: shell's initializer reads tmp, so tmp comes first. Destruction runs in
// reverse: the references to core and backend are dropped, then the shell joins its tasks, and the
// temp folder goes last.
struct Fixture {
  TempDir tmp;
  TestShell shell{tmp.path()};
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<Core> core;

  // Does not start the core, which leaves room to plant files or script the backend before start()
  // uses them.
  explicit Fixture(std::function<void(FakeBackend&)> script = nullptr) {
    telemetry::for_tests::reset_process_state();
    // The lambda captures this, as one in start() does, so a Fixture must stay where it was built
    // and not be copied or moved. It names the same folder that the shell reports as local.
    backend = std::make_shared<FakeBackend>([this]() -> lirra::Result<fs::path> { return tmp.path() / "local"; });
    if (script) script(*backend);
  }
  void start() {
    CoreOptions o;
    o.backend = backend;
    // A loopback address keeps requests on this machine; the update check below counts on the
    // connection failing.
    o.telemetry.api_base = [] { return std::string("http://127.0.0.1:1"); };
    o.telemetry.executable_dir = [this] { return std::optional<fs::path>(tmp.path() / "bin"); };
    o.api_base = [] { return std::string("http://127.0.0.1:1"); };
    o.model_source = [] { return app::models::ModelSource{"http://127.0.0.1:1", 5, ""}; };
    core = Core::setup_app(shell, o);
  }
  // The text of a failed reply is JSON as well, so expected errors carry their own quotes: "\"no
  // files given\"", not "no files given".
  lirra::Result<std::string> call(const std::string& cmd, const std::string& args = "{}") {
    Reply r = core->dispatcher().call(cmd, args);
    if (r.ok) return r.json;
    return lirra::Error(r.json);
  }
  void install_model() {
    // std::ofstream creates no folders, so without this the model file would silently not be
    // written.
    fs::create_directories(tmp.path() / "local" / "models");
    std::ofstream(tmp.path() / "local" / "models" / "stemsplit_fp16weights.onnx") << "model";
  }
  // Tests paste the returned path into JSON unescaped, so a name passed here must hold no quote or
  // backslash.
  std::string song(const std::string& name = "song.wav") {
    fs::path p = tmp.path() / name;
    std::ofstream(p) << "audio";
    return p.string();
  }
};

// The "<ok>" text makes an unexpected success show up as a plain mismatch instead of reading an
// error that is not there.
std::string err(const lirra::Result<std::string>& r) { return r.ok() ? "<ok>" : r.error().message(); }

}  // namespace

TEST(CoreJobs, SharedIdCounterAndTheOrderOfRefusals) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.shell.sink->wait_status("ready"));
  std::string a = f.song("a.wav"), b = f.song("b.wav");
  // Refusals consume no id: a missing key, an empty list, a missing model.
  EXPECT_EQ(err(f.call("transcribe_files", R"({"paths":["x"]})")),
            "\"invalid args `stems` for command `transcribe_files`: command transcribe_files missing required key stems\"");
  // No model is installed at this point either, so this reply shows that the empty list is checked
  // before the model.
  EXPECT_EQ(err(f.call("transcribe_files", R"({"paths":[],"stems":true})")), "\"no files given\"");
  EXPECT_EQ(err(f.call("transcribe_files", R"({"paths":["x"],"stems":true})")), "\"NO_STEMS_MODEL\"");
  EXPECT_EQ(err(f.call("separate_files", R"({"paths":["x"]})")), "\"NO_STEMS_MODEL\"");
  EXPECT_EQ(err(f.call("separate_files", R"({"paths":[]})")), "\"no files given\"");

  auto first = f.call("transcribe_files", R"({"paths":[")" + a + R"(",")" + a + R"("],"stems":false})");
  ASSERT_TRUE(first.ok());
  // The same path given twice makes two jobs with ids 1 and 2; duplicates are not merged.
  EXPECT_EQ(*first, R"([{"id":1,"path":")" + a + R"("},{"id":2,"path":")" + a + R"("}])");
  f.install_model();
  auto sep = f.call("separate_files", R"({"paths":[")" + b + R"("]})");
  // Id 3 continues the count of the transcription jobs, so both commands draw from one counter.
  EXPECT_EQ(*sep, R"([{"id":3,"path":")" + b + R"("}])");
  ASSERT_TRUE(f.shell.sink->wait_count(app::event::kStemsResult, 1));
  ASSERT_TRUE(f.shell.sink->wait_count(app::event::kAmtResult, 2));
  // One load, two transcriptions and one separation make 1 + 2 + 1 = 4.
  ASSERT_TRUE(f.shell.sink->wait_status("ready", 4));  // after the load and after each job
  EXPECT_EQ(*f.call("get_status", R"({"ignored":1})"), R"({"state":"ready","message":null})");

  EXPECT_EQ(*f.call("cancel_job", R"({"id":7})"), "null");
  // No job has id 7, yet it is stored: the command does not check that the job exists.
  EXPECT_EQ(f.core->state().engine->cancel_slot.load(), 7u);
  // 1.0 is a floating-point number in JSON and is refused as an id, so the slot must still hold 7
  // afterwards.
  EXPECT_FALSE(f.call("cancel_job", R"({"id":1.0})").ok());
  EXPECT_EQ(f.core->state().engine->cancel_slot.load(), 7u);
}

TEST(CoreJobs, StatusWhileTheModelLoadsAndAfterItFailed) {
  std::promise<void> release;
  // The script is stored in a std::function, which needs a copyable callable; a shared_future can
  // be copied into the lambdas, a plain future cannot.
  auto gate = release.get_future().share();
  Fixture f([gate](FakeBackend& b) {
    b.model_load = [gate]() -> lirra::Result<void> {
      gate.wait();
      return lirra::Error("ort: model damaged");
    };
  });
  f.start();
  // The load cannot finish before release is set, so "loading" is read here without a race.
  EXPECT_EQ(*f.call("get_status"), R"({"state":"loading","message":null})");
  release.set_value();
  ASSERT_TRUE(f.shell.sink->wait_status("error"));
  EXPECT_EQ(*f.call("get_status"), R"({"state":"error","message":"ort: model damaged"})");
}

TEST(CoreJobs, ADeadWorkerConsumesExactlyOneIdPerCall) {
  Fixture f([](FakeBackend& b) {
    // The fatal error strikes inside the first job, after a successful load, and that ends the
    // worker loop.
    b.notes_for = [](float) -> std::vector<amt::NoteEvent> { lirra::fatal("internal bug"); };
  });
  f.start();
  std::string a = f.song();
  ASSERT_TRUE(f.call("transcribe_files", R"({"paths":[")" + a + R"("],"stems":false})").ok());
  ASSERT_TRUE(f.shell.sink->wait_status("error"));
  for (int i = 0; i < 2; ++i) {
    uint64_t before = f.core->state().next_job_id.load();
    EXPECT_EQ(err(f.call("transcribe_files", R"({"paths":[")" + a + R"(",")" + a + R"("],"stems":false})")),
              "\"transcription worker is not running\"");
    // The id is taken before the send fails, and the second path is then not tried. The first job
    // used id 1, so the counter goes from 2 to 3 and then from 3 to 4.
    EXPECT_EQ(f.core->state().next_job_id.load(), before + 1);
  }
}

TEST(CoreSettings, RoundTripAndWhatChangesTakeEffect) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.shell.sink->wait_status("ready"));
  EXPECT_EQ(*f.call("get_settings"), R"({"gpu":null,"splitMode":null,"analytics":null,"checkUpdates":null})");
  f.install_model();
  std::string a = f.song();
  // nth is the total of results since the start, not per call. Waiting for it ensures the job's
  // load is recorded before loads() reads the calls.
  auto separate = [&](size_t nth) {
    ASSERT_TRUE(f.call("separate_files", R"({"paths":[")" + a + R"("]})").ok());
    ASSERT_TRUE(f.shell.sink->wait_count(app::event::kStemsResult, nth));
  };
  // Keeps only the separator loads, in order; rfind with position 0 is a starts-with test.
  auto loads = [&] {
    std::vector<std::string> out;
    for (const auto& c : f.backend->calls())
      if (c.rfind("load_separator", 0) == 0) out.push_back(c);
    return out;
  };
  separate(1);
  // An unset gpu setting counts as allowed, hence gpu=1.
  EXPECT_EQ(loads(), std::vector<std::string>{"load_separator gpu=1"});

  // The same gpu value: no SetGpu, the separator stays loaded.
  ASSERT_EQ(*f.call("set_settings", R"({"settings":{"gpu":null,"splitMode":"song","analytics":false}})"), "null");
  separate(2);
  EXPECT_EQ(loads().size(), 1u);
  // gpu off: SetGpu(false) makes the next job load for the CPU.
  ASSERT_EQ(*f.call("set_settings", R"({"settings":["off","song",false,true]})"), "null");
  separate(3);
  EXPECT_EQ(loads(), (std::vector<std::string>{"load_separator gpu=1", "load_separator gpu=0"}));
  // Settings sent as an array are filled by position: gpu, splitMode, analytics, checkUpdates.
  EXPECT_EQ(*f.call("get_settings"), R"({"gpu":"off","splitMode":"song","analytics":false,"checkUpdates":true})");
  EXPECT_FALSE(telemetry::analytics_enabled());

  // A save that fails still switches telemetry, but keeps the old settings.
  fs::remove_all(f.tmp.path() / "roaming");
  std::ofstream(f.tmp.path() / "roaming") << "a file where the folder should be";
  auto failed = f.call("set_settings", R"({"settings":{"gpu":"auto","analytics":true}})");
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(telemetry::analytics_enabled());
  EXPECT_EQ(f.core->state().current_settings.gpu, "off");
  // A bare string is neither the object nor the array form, and the error names the type that was
  // expected.
  EXPECT_EQ(err(f.call("set_settings", R"({"settings":"off"})")).find("struct Settings") != std::string::npos, true);

}

TEST(CoreSettings, ASettingsFileThatCannotBeReadKeepsAnalyticsOffUntilTheNextSave) {
  Fixture f;
  fs::create_directories(f.tmp.path() / "roaming");
  std::ofstream(f.tmp.path() / "roaming" / "settings.json") << "{\"analytics\":false,\"gpu\":\"off\"";  // cut short
  f.start();
  EXPECT_FALSE(telemetry::analytics_enabled());
  // gpu is null although the cut-off text holds "off": nothing is taken over from a damaged file,
  // and analytics is false because the read failed.
  EXPECT_EQ(*f.call("get_settings"), R"({"gpu":null,"splitMode":null,"analytics":false,"checkUpdates":null})");
  ASSERT_EQ(*f.call("set_settings", R"({"settings":{"analytics":true}})"), "null");
  EXPECT_TRUE(telemetry::analytics_enabled());
  EXPECT_EQ(*f.call("get_settings"), R"({"gpu":null,"splitMode":null,"analytics":true,"checkUpdates":null})");
}

TEST(CoreSettings, OnboardingMarker) {
  Fixture f;
  f.start();
  EXPECT_EQ(*f.call("onboarded"), "false");
  EXPECT_EQ(*f.call("set_onboarded", R"({"on":true})"), "null");
  EXPECT_EQ(*f.call("onboarded"), "true");
  EXPECT_EQ(*f.call("set_onboarded", R"({"on":false})"), "null");
  // Repeated on purpose: clearing a marker that is already gone must succeed too.
  EXPECT_EQ(*f.call("set_onboarded", R"({"on":false})"), "null");
  EXPECT_EQ(*f.call("onboarded"), "false");
  EXPECT_FALSE(f.call("set_onboarded", R"({"on":"yes"})").ok());
}

TEST(CoreStart, ClearsOutputSweepsTheRoamingFolderAndReadsTheGpuSetting) {
  struct Case { const char* gpu_json; const char* expect_load; };
  // Only the exact text "off" selects the CPU; a capital letter or a leading space leaves the
  // graphics card on.
  const Case cases[] = {{"\"off\"", "load_separator gpu=0"}, {"\"Off\"", "load_separator gpu=1"},
                        {"null", "load_separator gpu=1"}, {"\" off\"", "load_separator gpu=1"}};
  for (const auto& c : cases) {
    Fixture f;
    // Everything is planted before start(), because the cleaning happens during setup.
    fs::create_directories(f.tmp.path() / "local" / "output" / "job-9");
    std::ofstream(f.tmp.path() / "local" / "output" / "job-9" / "old.mid") << "x";
    fs::create_directories(f.tmp.path() / "roaming");
    std::ofstream(f.tmp.path() / "roaming" / "settings.json") << "{\"gpu\":" << c.gpu_json << "}";
    // What a run killed while writing the settings left.
    std::ofstream(f.tmp.path() / "roaming" / ".settings.json.0123456789ab.tmp") << "{}";
    f.start();
    // Checked with no wait, so the sweep must be complete by the time setup_app returns.
    EXPECT_FALSE(fs::exists(f.tmp.path() / "local" / "output" / "job-9"));
    EXPECT_FALSE(fs::exists(f.tmp.path() / "roaming" / ".settings.json.0123456789ab.tmp"));
    f.install_model();
    ASSERT_TRUE(f.call("separate_files", R"({"paths":[")" + f.song() + R"("]})").ok());
    ASSERT_TRUE(f.shell.sink->wait_count(app::event::kStemsResult, 1));
    bool found = false;
    // The list also holds the backend's other calls, so it is searched rather than compared whole.
    for (const auto& call : f.backend->calls()) found |= call == c.expect_load;
    EXPECT_TRUE(found) << c.gpu_json;
  }
}

TEST(CoreCommands, RegistersExactlyTheCatalogue) {
  Fixture f;
  f.start();
  EXPECT_THAT(f.core->dispatcher().names(), ::testing::UnorderedElementsAreArray(command::kAll));
  // Pins the size as well: a command added to both the catalogue and the dispatcher passes the
  // line above but fails here until the number is updated.
  EXPECT_EQ(command::kAll.size(), 21u);
}

TEST(CoreSmallCommands, ExportsUpdatesAndTheMcpPanel) {
  Fixture f;
  f.start();
  std::string src = f.song("take.mid");
  std::string dest = (f.tmp.path() / "saved.mid").string();
  EXPECT_EQ(*f.call("export_file", R"({"src":")" + src + R"(","dest":")" + dest + R"("})"), "null");
  EXPECT_TRUE(fs::exists(dest));
  // With nothing to export the reply is 0 even though the folder does not exist.
  EXPECT_EQ(*f.call("export_all", R"({"srcs":[],"names":[],"dir":"/nonexistent","track":"S"})"), "0");
  EXPECT_NE(err(f.call("export_all", R"({"srcs":["a"],"names":["../x"],"dir":"/tmp","track":"S"})")).find("must not hold"),
            std::string::npos);
  EXPECT_EQ(err(f.call("open_update_url", R"({"url":"http://x"})")), "\"refusing to open a non-https url\"");
  EXPECT_EQ(*f.call("open_update_url", R"({"url":"https://quorvel.invalid/get"})"), "null");
  // The list holds the https address alone, so the http one was refused before it reached the
  // shell.
  EXPECT_EQ(f.shell.opened, std::vector<std::string>{"https://quorvel.invalid/get"});
  EXPECT_EQ(*f.call("settings_opened"), "null");
  EXPECT_EQ(*f.call("stems_model_info"), R"({"installed":false,"sizeMb":158})");
  EXPECT_EQ(*f.call("cancel_download"), "null");

  auto check = f.call("check_updates");  // a task: the reply comes once it ends
  f.shell.join();
  // Only the start is compared, since the text after it gives the cause of the failed connection.
  EXPECT_EQ(err(check).rfind("\"could not reach 127.0.0.1: ", 0), 0u) << err(check);
  // Command names are matched with case.
  EXPECT_EQ(err(f.call("Get_status")), "\"Command Get_status not found\"");
}

TEST(CoreJobs, ANulInAPathArgumentIsRefusedBeforeAnythingHappens) {
  Fixture f;
  f.start();
  ASSERT_TRUE(f.shell.sink->wait_status("ready"));
  // With the model in place, separate_files cannot be refused with NO_STEMS_MODEL and has to get
  // to the path check.
  f.install_model();
  const std::string a = f.song("a.wav");
  // Six plain characters in the JSON text; parsing turns them into one zero byte.
  const std::string nul = "\\u0000";  // as the page's JSON writes it
  const std::string dest = (f.tmp.path() / "saved.mid").string();
  // Cut off at the zero byte, these arguments would name usable paths, such as a.wav instead of
  // a.wav plus .mp3, so a check on a shortened C string would miss them.
  const std::pair<std::string, std::string> calls[] = {
      {"transcribe_files", R"({"paths":[")" + a + nul + R"(.mp3"],"stems":false})"},
      {"separate_files", R"({"paths":[")" + a + R"(",")" + a + nul + R"("]})"},
      {"export_file", R"({"src":")" + a + R"(","dest":")" + dest + nul + R"(.txt"})"},
      {"export_sheet", R"({"src":")" + a + nul + R"(x","dest":")" + dest + R"("})"},
      {"export_all", R"({"srcs":[")" + a + R"("],"names":["v"],"dir":")" + f.tmp.path().string() + nul + R"(/x","track":"S"})"},
  };
  for (const auto& [cmd, args] : calls) EXPECT_EQ(err(f.call(cmd, args)), "\"invalid path\"") << cmd;
  // Still at its first value, although separate_files had a good path ahead of the bad one: the
  // whole list is checked before an id is given out.
  EXPECT_EQ(f.core->state().next_job_id.load(), 1u);
  EXPECT_FALSE(fs::exists(dest));
}
