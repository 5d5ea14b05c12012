#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fstream>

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
