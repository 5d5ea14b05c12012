#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/engine/memory_need.h"
#include "app/names.h"
#include "lirra/cpus.h"
#include "engine_fakes.h"

using namespace app;
using namespace app::testing;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMB = 1000 * 1000;

audio::AudioLength hours(double h, uint32_t rate) {
  return {rate, static_cast<uint64_t>(h * 3600 * rate)};
}

// The need the engine states for a job of `kind` on this machine.
uint64_t need(JobKind kind, const audio::AudioLength& len, uint64_t file_bytes = 0) {
  memory_need::Job job;
  job.kind = kind;
  job.runs = lirra::usable_cpus();
  job.file_bytes = file_bytes;
  return memory_need::need(job, len);
}

std::string text(JobKind kind, const audio::AudioLength& len, uint64_t room) {
  return memory_need::not_enough_memory_text(need(kind, len), room);
}

lirra::ordered_json last_result(EngineHarness& h) {
  auto ev = h.sink->events();
  for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
    if (it->name == event::kAmtResult || it->name == event::kStemsResult) return it->payload;
  }
  return nullptr;
}

}  // namespace

TEST(JobMemory, ASongThatDoesNotFitFailsAtOnceAndAnyOtherRuns) {
  struct Case {
    const char* label;
    bool stems;
    bool separation;
    std::optional<audio::AudioLength> length;
    std::optional<uint64_t> available;
    std::string error;  // empty: the job runs
  };
  // Around each kind's need for two hours (the input file holds 5 bytes).
  const audio::AudioLength two = hours(2, 44100);
  const uint64_t whole = need(JobKind::WholeSong, two, 5), stems = need(JobKind::StemsMode, two),
                 sep = need(JobKind::Separation, two);
  const Case cases[] = {
      {"whole song, too little", false, false, two, whole - 1,
       memory_need::not_enough_memory_text(whole, whole - 1)},
      {"whole song, enough", false, false, two, whole, ""},
      {"stems mode, too little", true, false, two, stems - 1, text(JobKind::StemsMode, two, stems - 1)},
      {"stems mode, enough", true, false, two, stems, ""},
      {"separation, too little", false, true, two, sep - 1, text(JobKind::Separation, two, sep - 1)},
      {"separation, enough", false, true, two, sep, ""},
      {"length unknown", false, false, std::nullopt, 1, ""},
      {"memory unknown", true, false, two, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    h.install_stems_model();
    h.backend->probed = c.length;
    h.available_memory = [&c] { return c.available; };
    const fs::path in = h.input("Long.wav", "12345");
    h.start();
    ASSERT_TRUE((c.separation ? h.separate(in, 1) : h.transcribe(in, 1, c.stems)).ok());
    ASSERT_TRUE(h.sink->wait_status("ready", 2));
    auto result = last_result(h);
    const auto calls = h.backend->calls();
    if (c.error.empty()) {
      EXPECT_EQ(result["ok"], true) << result;
      continue;
    }
    EXPECT_EQ(result["error"], c.error);
    // Nothing large was taken: the song was never decoded, and no folder made.
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("decode_audio_mono")));
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("load_stereo_44k")));
    EXPECT_FALSE(fs::exists(h.job_dir(1)));
  }
}

// A song whose container states a length that fits, but whose decoding
// meets more: the job hands its check to the decode of its own song, which
// asks it, and fails with its text. Where the memory cannot be told, the
// decode gets no check.
TEST(JobMemory, EachJobKindHandsItsCheckToTheDecodeOfItsSong) {
  const audio::AudioLength stated = hours(0.01, 44100), met = hours(2, 44100);
  struct Case {
    const char* label;
    bool stems;
    bool separation;
    std::optional<uint64_t> available;
    std::string error;  // empty: the job runs
  };
  const Case cases[] = {
      {"whole song", false, false, 2000 * kMB, text(JobKind::WholeSong, met, 2000 * kMB)},
      {"stems mode", true, false, 2000 * kMB, text(JobKind::StemsMode, met, 2000 * kMB)},
      {"separation", false, true, 2000 * kMB, text(JobKind::Separation, met, 2000 * kMB)},
      {"whole song, memory unknown", false, false, std::nullopt, ""},
      {"separation, memory unknown", false, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineHarness h;
    h.install_stems_model();
    h.backend->probed = stated;
    h.backend->unvouched = met;
    h.available_memory = [&c] { return c.available; };
    const fs::path in = h.input("Long.wav", "12345");
    h.start();
    ASSERT_TRUE((c.separation ? h.separate(in, 1) : h.transcribe(in, 1, c.stems)).ok());
    ASSERT_TRUE(h.sink->wait_status("ready", 2));
    const auto result = last_result(h);
    const auto calls = h.backend->calls();
    if (c.error.empty()) {
      EXPECT_EQ(result["ok"], true) << result;
      EXPECT_THAT(calls, ::testing::Contains("no growth check"));
      continue;
    }
    EXPECT_EQ(result["error"], c.error);
    EXPECT_THAT(calls, ::testing::Contains("growth check asked"));
    EXPECT_FALSE(fs::exists(h.job_dir(1)));
  }
}

namespace {

// A tmpfs of `bytes` mounted on a fresh folder for the life of the object;
// mounted() is false where this process may not mount one.
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& at, uint64_t bytes) : at_(at) {
    fs::create_directories(at);
    const std::string opts = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

}  // namespace

TEST(JobMemory, AFullDiskReportsItsCauseAndLeavesNoPartialCopy) {
  EngineHarness h;
  SmallTmpfs disk(h.data_dir(), 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no permission to mount a tmpfs";
  const fs::path in = h.input("Song.wav", std::string(1024 * 1024, 'a'));
  h.start();
  ASSERT_TRUE(h.transcribe(in, 1).ok());
  ASSERT_TRUE(h.sink->wait_status("ready", 2));
  EXPECT_EQ(last_result(h)["error"], lirra::os_error_text(ENOSPC));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(h.job_dir(1))) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("Song.mid", "Song.musicxml"));
}

namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The job engine over the real libraries, with the memory it sees available
// set by the test.
class RealEngine {
 public:
  RealEngine() {
    const fs::path data = tmp.path() / "data";
    fs::create_directories(data / "models");
    fs::copy_file(fs::path(LIRRA_TEST_DATA_DIR) / "gain_separator.onnx",
                  data / "models" / kStemsModelFile);
    auto [tx, rx] = lirra::make_channel<JobMessage>();
    sender = std::move(tx);
    WorkerStart s;
    s.events = sink;
    s.usage = std::make_shared<RecordingUsage>(sink);
    DataDirFn dir = [data]() -> lirra::Result<fs::path> { return data; };
    s.backend = make_real_backend(dir);
    s.shared = std::make_shared<EngineShared>();
    s.jobs = std::move(rx);
    s.gpu = false;
    s.local_data_dir = dir;
    s.available_memory = [this]() -> std::optional<uint64_t> { return room.load(); };
    auto moved = std::make_shared<WorkerStart>(std::move(s));
    worker = std::thread([moved] { lirra::run_guarded([&] { run_worker(std::move(*moved)); }); });
  }
  ~RealEngine() {
    sender = JobSender();
    worker.join();
  }

  // Runs one job and answers its result event's payload.
  lirra::ordered_json run_job(JobMessage job, JobId id) {
    EXPECT_TRUE(send_job(sender, std::move(job)).ok());
    lirra::ordered_json result;
    const bool ended = sink->wait_for(
        [&](const std::vector<RecordedEvent>& ev) {
          for (const auto& e : ev) {
            if ((e.name == event::kAmtResult || e.name == event::kStemsResult) && e.payload["id"] == id) {
              result = e.payload;
              return true;
            }
          }
          return false;
        },
        std::chrono::minutes(2));
    EXPECT_TRUE(ended) << "job " << id << " did not end";
    return result;
  }
  fs::path job_dir(JobId id) const { return tmp.path() / "data" / "output" / ("job-" + std::to_string(id)); }

  TempDir tmp;
  std::atomic<uint64_t> room{0};
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();

 private:
  JobSender sender;
  std::thread worker;
};

}  // namespace

// A song whose container guesses or states a shorter length than it holds
// passes the check made before decoding; the check is then made again as
// its samples arrive, and the job fails as soon as they need more than was
// available, instead of the system killing the program later. With enough
// memory the whole song is transcribed.
TEST(JobMemory, ASongLongerThanItsHeaderSaysFailsAsSoonAsItsSamplesPassTheMemory) {
  RealEngine engine;
  const fs::path dir = engine.tmp.path();
  // 1 s at 160 kbit/s, then 60 s at 8 kbit/s, with no Xing/Info header: the
  // length is guessed from the first frames' bit rate, a few seconds.
  const std::string sine = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=";
  const std::string mp3 = " -c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3 ";
  run(sine + "440:sample_rate=22050:duration=1 -b:a 160k" + mp3 + q(dir / "a.mp3"));
  run(sine + "330:sample_rate=22050:duration=60 -b:a 8k" + mp3 + q(dir / "b.mp3"));
  run("cat " + q(dir / "a.mp3") + " " + q(dir / "b.mp3") + " > " + q(dir / "guessed.mp3"));
  // A FLAC file of 60 s whose stream information states 2 s.
  run("sox -q -n -r 44100 -c 1 -b 16 " + q(dir / "stated.flac") + " synth 60 sine 440");
  {
    std::fstream f(dir / "stated.flac", std::ios::in | std::ios::out | std::ios::binary);
    unsigned char b[5];
    f.seekg(21);  // the low 36 bits of bytes 21..25 hold the total samples
    f.read(reinterpret_cast<char*>(b), 5);
    const uint64_t frames = 2 * 44100;
    b[0] = static_cast<unsigned char>((b[0] & 0xF0) | ((frames >> 32) & 0x0F));
    for (int i = 1; i < 5; ++i) b[i] = static_cast<unsigned char>(frames >> (8 * (4 - i)));
    f.seekp(21);
    f.write(reinterpret_cast<const char*>(b), 5);
  }

  struct Case {
    const char* file;
    JobKind kind;
    uint64_t room_mb;  // above the job's fixed part (its need for no audio)
    bool fails;
  };
  // The song's guessed or stated length needs a few megabytes above the
  // fixed part, all of it 20 to 120: each job fails where the need first
  // passes the room.
  const Case cases[] = {
      {"guessed.mp3", JobKind::WholeSong, 10, true},  {"guessed.mp3", JobKind::StemsMode, 40, true},
      {"guessed.mp3", JobKind::Separation, 40, true}, {"stated.flac", JobKind::WholeSong, 10, true},
      {"stated.flac", JobKind::Separation, 40, true}, {"guessed.mp3", JobKind::WholeSong, 1000, false},
      {"stated.flac", JobKind::WholeSong, 1000, false},
  };
  JobId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " kind " + std::to_string(static_cast<int>(c.kind)) + " in " +
                 std::to_string(c.room_mb) + " MB");
    // In whole megabytes: the need just past it rounds up to one more.
    const uint64_t room_mb = (need(c.kind, {44100, 0}) + kMB - 1) / kMB + c.room_mb;
    const std::string error =
        c.fails ? memory_need::not_enough_memory_text((room_mb + 1) * kMB, room_mb * kMB) : "";
    engine.room = room_mb * kMB;
    const std::string path = (dir / c.file).string();
    ++id;
    const JobMessage job = c.kind == JobKind::Separation
                               ? JobMessage{JobMessage::Separate{path, id}}
                               : JobMessage{JobMessage::Transcribe{path, id, c.kind == JobKind::StemsMode}};
    const auto result = engine.run_job(job, id);
    if (error.empty()) {
      ASSERT_EQ(result["ok"], true) << result;
      // All of the song, not the length its header gave.
      EXPECT_NEAR(result["result"]["duration"].get<double>(), 61.0, 1.2);
      continue;
    }
    EXPECT_EQ(result["error"], error);
    EXPECT_FALSE(fs::exists(engine.job_dir(id)));
  }
}
