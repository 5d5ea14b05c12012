#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/engine/memory_need.h"
#include "app/names.h"
#include "engine_fakes.h"

using namespace app;
using namespace app::testing;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMB = 1000 * 1000;

audio::AudioLength hours(double h, uint32_t rate) {
  return {rate, static_cast<uint64_t>(h * 3600 * rate)};
}

lirra::ordered_json last_result(EngineHarness& h) {
  auto ev = h.sink->events();
  for (auto it = ev.rbegin(); it != ev.rend(); ++it) {
    if (it->name == event::kAmtResult || it->name == event::kStemsResult) return it->payload;
  }
  return nullptr;
}

}  // namespace

TEST(JobMemory, TheModelRunNeedsAbout0229MiBPerSecondOfAudio) {
  // An hour at the model's rate: the converted audio and the three matrices
  // (827 MiB) plus the decoded input (3600 s x 22050 x 4 bytes).
  const uint64_t hour = whole_song_need(hours(1, 22050), 0, false);
  EXPECT_NEAR(static_cast<double>(hour - 3600 * 22050 * 4) / kMiB, 826, 1.5);

  // Two hours of a 44.1 kHz WAV (1.27 GB): the decoded input counts, the
  // copy only where the job folder is kept in memory.
  const audio::AudioLength two = hours(2, 44100);
  const uint64_t wav = two.frames * 4;
  const uint64_t on_disk = whole_song_need(two, wav, false);
  EXPECT_NEAR(static_cast<double>(on_disk) / kMB, 1732 + 1270, 3);
  EXPECT_EQ(whole_song_need(two, wav, true), on_disk + wav);

  // Separation keeps the input and the stems (or the stems and the
  // instrumental mix) as stereo floats: (4 + 1) x 352800 bytes a second.
  EXPECT_NEAR(static_cast<double>(separation_need(hours(1, 44100), 4, false)) / kMB, 6350, 1);
  // Six stems need more; the stems' WAV files count when kept in memory.
  EXPECT_GT(separation_need(hours(1, 44100), 6, false), separation_need(hours(1, 44100), 4, false));
  EXPECT_NEAR(static_cast<double>(separation_need(hours(1, 44100), 4, true) -
                                  separation_need(hours(1, 44100), 4, false)) / kMB,
              5 * 3600 * 176400.0 / 1e6, 1);
  // Stems mode: the four stems beside one stem's transcription and the
  // parts' onset matrices is its peak.
  EXPECT_NEAR(static_cast<double>(stems_mode_need(hours(1, 44100), 4, false)) / kMB,
              3600.0 * (4 * 352800 + 264600 + 4 * 30476) / 1e6, 1);
  // Loading a 96 kHz song is its own peak for a short stem set.
  EXPECT_GE(separation_need(hours(1, 96000), 1, false), uint64_t{3600} * (96000 * 8 + 44100 * 4));

  EXPECT_EQ(not_enough_memory_text(609'000'001, 512'999'999),
            "not enough memory for this song: it needs about 610 MB and 512 MB are available");
}

TEST(JobMemory, ASongThatDoesNotFitFailsAtOnceAndAnyOtherRuns) {
  struct Case {
    const char* label;
    bool stems;
    bool separation;
    std::optional<audio::AudioLength> length;
    std::optional<uint64_t> available;
    std::string error;  // empty: the job runs
  };
  const audio::AudioLength two = hours(2, 44100);
  const std::string whole_text = not_enough_memory_text(whole_song_need(two, 5, false), 2000 * kMB);
  const std::string stems_text = not_enough_memory_text(stems_mode_need(two, 4, false), 2000 * kMB);
  const std::string sep_text = not_enough_memory_text(separation_need(two, 4, false), 2000 * kMB);
  const Case cases[] = {
      {"whole song, too little", false, false, two, 2000 * kMB, whole_text},
      {"whole song, enough", false, false, two, 8000 * kMB, ""},
      {"stems mode, too little", true, false, two, 2000 * kMB, stems_text},
      {"separation, too little", false, true, two, 2000 * kMB, sep_text},
      {"separation, enough", false, true, two, 20000 * kMB, ""},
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
      {"whole song", false, false, 2000 * kMB,
       not_enough_memory_text(whole_song_need(met, 5, false), 2000 * kMB)},
      {"stems mode", true, false, 2000 * kMB,
       not_enough_memory_text(stems_mode_need(met, 4, false), 2000 * kMB)},
      {"separation", false, true, 2000 * kMB,
       not_enough_memory_text(separation_need(met, 4, false), 2000 * kMB)},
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
    int kind;  // 0 whole song, 1 stems mode, 2 separation
    uint64_t room_mb;
    std::string error;  // empty: the job succeeds
  };
  const auto text = [](uint64_t need_mb, uint64_t room_mb) {
    return not_enough_memory_text(need_mb * kMB, room_mb * kMB);
  };
  // The song's guessed or stated length needs a few megabytes, all of it 20
  // to 120: each job fails where the need first passes the room.
  const Case cases[] = {
      {"guessed.mp3", 0, 10, text(11, 10)},
      {"guessed.mp3", 1, 40, text(41, 40)},
      {"guessed.mp3", 2, 40, text(41, 40)},
      {"stated.flac", 0, 10, text(11, 10)},
      {"stated.flac", 2, 40, text(41, 40)},
      {"guessed.mp3", 0, 1000, ""},
      {"stated.flac", 0, 1000, ""},
  };
  JobId id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " kind " + std::to_string(c.kind) + " in " +
                 std::to_string(c.room_mb) + " MB");
    engine.room = c.room_mb * kMB;
    const std::string path = (dir / c.file).string();
    ++id;
    const JobMessage job = c.kind == 2 ? JobMessage{JobMessage::Separate{path, id}}
                                       : JobMessage{JobMessage::Transcribe{path, id, c.kind == 1}};
    const auto result = engine.run_job(job, id);
    if (c.error.empty()) {
      ASSERT_EQ(result["ok"], true) << result;
      // All of the song, not the length its header gave.
      EXPECT_NEAR(result["result"]["duration"].get<double>(), 61.0, 1.2);
      continue;
    }
    EXPECT_EQ(result["error"], c.error);
    EXPECT_FALSE(fs::exists(engine.job_dir(id)));
  }
}
