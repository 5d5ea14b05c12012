/*
 * Checks audio::load_stereo_44k on files made with sox, with the project's own WAV writer, or from
 * raw bytes. Input already at 44100 Hz must come back sample for sample, so those tests compare
 * floats exactly through s16. Input at 48000 Hz is resampled, so that test compares only the
 * length and the measured pitch. The error cases expect a distinct outermost message for a missing
 * file, unrecognized content and a file without frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"
#include "audio/types.h"
#include "audio/wav.h"
#include "test_support.h"

using audio::Stereo;
using stems_test::quoted;
using stems_test::run_quiet;
using stems_test::TempDir;

namespace {

// Writes interleaved signed 16-bit samples of `channels` channels as raw PCM
// and converts them with sox into `out` (container chosen by its extension).
void make_file(const std::filesystem::path& out, int channels, int rate,
               const std::vector<int16_t>& interleaved) {
  const auto raw = out.parent_path() / (out.filename().string() + ".raw");
  stems_test::write_bytes(raw, interleaved.data(), interleaved.size() * sizeof(int16_t));
  // Raw PCM has no header, so the rate, encoding, width and channel count must all be given before
  // the input name.
  const std::string cmd = "sox -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c " +
                          std::to_string(channels) + " " + quoted(raw) + " " + quoted(out);
  ASSERT_TRUE(run_quiet(cmd)) << cmd;
}

// The loader's results are compared with this for exact equality, so both must scale by 32767:
// 32767 gives 1.0, while -32768 would fall just below -1.0.
float s16(int16_t x) { return static_cast<float>(x) / 32767.0f; }

// Frequency of a sine from its rising zero crossings, away from both ends.
double frequency(const std::vector<float>& x, double rate) {
  const size_t from = x.size() / 10, to = x.size() - x.size() / 10;
  size_t first = 0, last = 0, count = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  // With fewer than two crossings there is no full period, and first equals last, so the division
  // below would be by zero.
  if (count < 2) return 0.0;
  // N crossings enclose N - 1 periods: crossings at 100, 144 and 188 at 44100 Hz give 2 * 44100 /
  // 88, about 1002 Hz.
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

}  // namespace

TEST(StereoLoading, ChannelsAt44100) {
  TempDir dir;
  const size_t frames = 5000;
  std::vector<int16_t> mono, three;
  for (size_t i = 0; i < frames; ++i) {
    // The ramp climbs from -30000 in steps of 13 and wraps once, at i = 4616 (60008 % 60000 = 8,
    // giving -29992), so it stays within int16_t.
    const auto v = static_cast<int16_t>(static_cast<int>(i * 13 % 60000) - 30000);
    mono.push_back(v);
    three.push_back(v);
    three.push_back(static_cast<int16_t>(-v / 2));
    // A constant unlike the other two channels, so mixing it into left or right would break the
    // exact comparison.
    three.push_back(12345);
  }
  struct Case {
    const char* file;
    int channels;
    const std::vector<int16_t>* data;
  };
  const Case cases[] = {
      {"mono.wav", 1, &mono},
      {"three.flac", 3, &three},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    make_file(path, c.channels, 44100, *c.data);
    auto audio = audio::load_stereo_44k(path);
    ASSERT_TRUE(audio.ok()) << audio.error().full();
    ASSERT_EQ(audio->left.size(), frames);
    ASSERT_EQ(audio->right.size(), frames);
    for (size_t i = 0; i < frames; ++i) {
      const int16_t* frame = c.data->data() + i * static_cast<size_t>(c.channels);
      ASSERT_EQ(audio->left[i], s16(frame[0])) << "frame " << i;
      // A mono file is duplicated; a third channel is ignored.
      ASSERT_EQ(audio->right[i], s16(frame[c.channels > 1 ? 1 : 0])) << "frame " << i;
    }
  }
}

TEST(StereoLoading, ConvertsFrom48000) {
  TempDir dir;
  const auto path = dir / "tones.wav";
  // One second of 1000 Hz on the left and 1500 Hz on the right.
  const std::string cmd = "sox -n -r 48000 -c 2 -b 16 " + quoted(path) +
                          " synth 1 sine 1000 sine 1500 gain -3";
  ASSERT_TRUE(run_quiet(cmd)) << cmd;
  auto audio = audio::load_stereo_44k(path);
  ASSERT_TRUE(audio.ok()) << audio.error().full();
  // Untrimmed: the converter's flush makes it longer than 44100 frames.
  const uint64_t want = audio::resampled_length(48000, 48000, 44100);
  EXPECT_EQ(audio->left.size(), want);
  EXPECT_EQ(audio->right.size(), want);
  // The expected length comes from the library's own function, so this separately rules out a
  // result trimmed to about 44100.
  EXPECT_GT(want, 44100u + 3000u);
  // Samples passed through unconverted would read as 1000 * 44100 / 48000 = 918.75 Hz, far outside
  // the tolerance. The different right tone also exposes swapped channels.
  EXPECT_NEAR(frequency(audio->left, 44100), 1000.0, 2.0);
  EXPECT_NEAR(frequency(audio->right, 44100), 1500.0, 3.0);
}

TEST(StereoLoading, Errors) {
  TempDir dir;
  const auto missing = dir / "missing.wav";
  auto r = audio::load_stereo_44k(missing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "opening " + missing.string());

  const auto junk = dir / "junk.mp3";
  std::vector<unsigned char> bytes(4096);
  // A fixed pattern keeps the junk the same on every run; the cast keeps the low eight bits.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>((i * 7919) >> 3);
  stems_test::write_bytes(junk, bytes.data(), bytes.size());
  r = audio::load_stereo_44k(junk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unrecognized audio format");

  const auto empty = dir / "empty.wav";
  // This file has a valid header and no frames, so it is recognized as audio and fails later than
  // the junk does.
  ASSERT_TRUE(audio::write_wav_stereo16(empty, Stereo{}).ok());
  r = audio::load_stereo_44k(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no audio decoded from " + empty.string());
}

TEST(StereoLoading, RoundTripThroughTheWavWriter) {
  TempDir dir;
  Stereo audio;
  for (int i = 0; i < 3000; ++i) {
    audio.left.push_back(std::sin(static_cast<float>(i) * 0.01f) * 1.2f);  // clips at the peaks
    audio.right.push_back(static_cast<float>(i % 200) / 100.0f - 1.0f);
  }
  const auto path = dir / "stem";  // no extension: probed by content
  ASSERT_TRUE(audio::write_wav_stereo16(path, audio).ok());
  auto back = audio::load_stereo_44k(path);
  ASSERT_TRUE(back.ok()) << back.error().full();
  ASSERT_EQ(back->left.size(), audio.left.size());
  for (size_t i = 0; i < audio.left.size(); ++i) {
    // The writer rounds and clips, so the expected value is the original put through wav_sample
    // and scaled back, not the original float.
    ASSERT_EQ(back->left[i], s16(audio::wav_sample(audio.left[i]))) << i;
    ASSERT_EQ(back->right[i], s16(audio::wav_sample(audio.right[i]))) << i;
  }
}
