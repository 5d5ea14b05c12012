/*
 * Checks audio::write_wav_stereo16 by reading the written bytes back and decoding them with small
 * little-endian helpers, independently of any loader. The tests cover sample rounding and header
 * fields, replacement of an existing file, and failures. After a failure they also look at the
 * folder itself: the destination must be absent or unchanged, and the entry count shows whether a
 * temporary file stayed behind.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <limits>

#include "audio/types.h"
#include "audio/wav.h"
#include "test_support.h"

using audio::Stereo;
using stems_test::read_bytes;
using stems_test::TempDir;

namespace {

uint32_t u32_at(const std::vector<unsigned char>& b, size_t at) {
  // Bytes promote to int, so the top one is cast first: shifting a value of 128 or more by 24
  // would not fit a signed int. Callers check the size beforehand, as nothing here is
  // bounds-checked.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t u16_at(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
int16_t sample_at(const std::vector<unsigned char>& b, size_t index) {
  // The index counts single samples after the 44-byte header, not frames: frame i has its left
  // sample at 2 * i and its right at 2 * i + 1.
  return static_cast<int16_t>(u16_at(b, 44 + 2 * index));
}
std::string text_at(const std::vector<unsigned char>& b, size_t at) {
  return std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4);
}

size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

}  // namespace

TEST(WavWriter, SampleValuesAndHeader) {
  struct Case {
    float in;
    int16_t out;
  };
  // Values scale by 32767 and round to nearest: 0.5 gives 16383.5, stored as 16384, and 0.25 gives
  // 8191.75, stored as 8192. Out-of-range input clips to plus or minus 32767, and NaN becomes 0.
  const Case cases[] = {
      {0.0f, 0},          {1.0f, 32767},       {-1.0f, -32767},  {0.5f, 16384},
      {-0.5f, -16384},    {0.25f, 8192},       {2.0f, 32767},    {-3.0f, -32767},
      {kInf, 32767},      {-kInf, -32767},     {kNan, 0}, {-kNan, 0},
      {1e-5f, 0},         {-1.0f / 32767 * 0.49f, 0},
  };
  Stereo audio;
  for (const Case& c : cases) {
    audio.left.push_back(c.in);
    // The right channel mirrors the left, so each case is also tested negated. Negating the
    // expected value is exact because -32768 never occurs.
    audio.right.push_back(-c.in);
  }
  TempDir dir;
  const auto path = dir / "stem.wav";
  ASSERT_TRUE(audio::write_wav_stereo16(path, audio).ok());
  const auto b = read_bytes(path);
  const size_t n = audio.left.size();
  ASSERT_EQ(b.size(), 44 + 4 * n);
  EXPECT_EQ(text_at(b, 0), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 14 frames make 100 bytes, so the field
  // holds 92.
  EXPECT_EQ(u32_at(b, 4), 36 + 4 * n);
  EXPECT_EQ(text_at(b, 8), "WAVE");
  EXPECT_EQ(text_at(b, 12), "fmt ");
  EXPECT_EQ(u32_at(b, 16), 16u);
  EXPECT_EQ(u16_at(b, 20), 1u);
  EXPECT_EQ(u16_at(b, 22), 2u);
  EXPECT_EQ(u32_at(b, 24), 44100u);
  // 44100 frames per second times 4 bytes per frame.
  EXPECT_EQ(u32_at(b, 28), 176400u);
  EXPECT_EQ(u16_at(b, 32), 4u);
  EXPECT_EQ(u16_at(b, 34), 16u);
  EXPECT_EQ(text_at(b, 36), "data");
  EXPECT_EQ(u32_at(b, 40), 4 * n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE("sample " + std::to_string(cases[i].in));
    EXPECT_EQ(sample_at(b, 2 * i), cases[i].out);
    EXPECT_EQ(sample_at(b, 2 * i + 1), static_cast<int16_t>(-cases[i].out));
    EXPECT_EQ(audio::wav_sample(cases[i].in), cases[i].out);
  }
}

TEST(WavWriter, ZeroFramesAndReplacingAFile) {
  TempDir dir;
  const auto path = dir / "empty.wav";
  stems_test::write_bytes(path, "old content", 11);
  ASSERT_TRUE(audio::write_wav_stereo16(path, Stereo{}).ok());
  const auto b = read_bytes(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32_at(b, 4), 36u);
  EXPECT_EQ(u32_at(b, 40), 0u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left

  // A longer signal crosses the write buffer many times.
  Stereo long_audio;
  for (int i = 0; i < 10000; ++i) {
    long_audio.left.push_back(static_cast<float>(i % 100) / 100.0f);
    long_audio.right.push_back(-1.0f);
  }
  ASSERT_TRUE(audio::write_wav_stereo16(path, long_audio).ok());
  const auto c = read_bytes(path);
  ASSERT_EQ(c.size(), 44u + 40000u);
  // The last frame has i % 100 = 99, hence 0.99; checking it shows the tail of the buffer was
  // flushed.
  EXPECT_EQ(sample_at(c, 2 * 9999), audio::wav_sample(0.99f));
  EXPECT_EQ(sample_at(c, 2 * 9999 + 1), -32767);
}

TEST(WavWriter, ErrorsLeaveNoHalfWrittenFile) {
  TempDir dir;
  const Stereo audio{{0.1f, 0.2f}, {0.3f, 0.4f}};

  const auto no_folder = dir / "missing" / "x.wav";
  auto r = audio::write_wav_stereo16(no_folder, audio);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating " + no_folder.string());
  // The path context must wrap at least one further line with the cause.
  ASSERT_GE(r.error().chain().size(), 2u);

  const auto folder = dir / "a-folder.wav";
  std::filesystem::create_directory(folder);
  r = audio::write_wav_stereo16(folder, audio);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "creating " + folder.string());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  const auto uneven = dir / "uneven.wav";
  r = audio::write_wav_stereo16(uneven, Stereo{{0.1f, 0.2f}, {0.3f}});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(std::filesystem::exists(uneven));

  // A write that fails half way (the file size limit) keeps the old file.
  const auto kept = dir / "kept.wav";
  stems_test::write_bytes(kept, "previous", 8);
  Stereo big;
  big.left.assign(100000, 0.5f);
  big.right.assign(100000, 0.5f);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the size limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
  // the write fail with EFBIG instead, so this must come before the limit is lowered.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit drops, so it can be raised again. The 100000 frames need 400044 bytes,
  // well past these 65536.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  r = audio::write_wav_stereo16(kept, big);
  // Limit and handler are process-wide, so both are restored before any assertion can leave the
  // test early.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), std::strerror(EFBIG));
  const auto b = read_bytes(kept);
  EXPECT_EQ(std::string(b.begin(), b.end()), "previous");

  // Folder holds: a-folder.wav, kept.wav; nothing else was left behind.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(WavWriter, RefusesMoreFramesThanTheHeaderHolds) {
  // Address space only: the pages are never touched.
  const size_t frames = audio::WAV_MAX_FRAMES + 1;
  const size_t bytes = frames * sizeof(float);
  void* mem = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::span<const float> huge(static_cast<const float*>(mem), frames);
  TempDir dir;
  const auto path = dir / "huge.wav";
  auto r = audio::write_wav_stereo16(path, huge, huge);
  // Unmapping comes before the assertions, which could return early and leave the mapping in
  // place.
  munmap(mem, bytes);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("1073741815 frames"), std::string::npos) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(path));
}
