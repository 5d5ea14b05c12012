// One file, one decoding: the same file gives the same samples on every
// decode in a process, whatever ran before it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "temp_dir.h"

using namespace audio;
namespace fs = std::filesystem;

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The songs the tests make are the same on every run: sox dithers what it
// writes at 16 bits with random noise unless it runs repeatably (SOX_OPTS=-R,
// set by the test runners), and with another input every run a lossy
// encoder's file changes too (FFmpeg's AAC encoder coded about one such
// tone in a hundred with a bad start).
TEST(DecodeRepeatably, TheTestsSoundsAreTheSameOnEveryRun) {
  lirra_test::TempDir dir;
  for (const char* name : {"a.wav", "b.wav"}) {
    run("sox -r 44100 -n -c 1 -b 16 " + q(dir / name) + " synth 0.25 sine 440 vol 0.5");
  }
  EXPECT_TRUE(bytes_of(dir / "a.wav") == bytes_of(dir / "b.wav"))
      << "sox made two different files from one command: run the tests with SOX_OPTS=-R";
}

// How many times each file is decoded.
constexpr int kRounds = 100;

TEST(DecodeRepeatably, TheSameFileGivesTheSameSamplesEveryTime) {
  lirra_test::TempDir dir;
  // A chord with a rising sweep in the right channel, so that any shift or
  // change of a single sample shows.
  run("sox -r 44100 -n -c 2 -b 16 " + q(dir / "source.wav") +
      " synth 0.75 sine 440 sine 300-1200 vol 0.5 remix 1 1,2");
  run("sox -r 48000 -n -c 2 -b 16 " + q(dir / "source48.wav") +
      " synth 0.75 sine 440 sine 300-1200 vol 0.5 remix 1 1,2");
  const std::string ff = "ffmpeg -nostdin -v error -y -i ";
  struct Case {
    std::string name;
    std::string make;
  };
  const Case cases[] = {
      {"aac.m4a", ff + q(dir / "source.wav") + " -c:a aac -movie_timescale 44100 " + q(dir / "aac.m4a")},
      {"mp3.mp3", ff + q(dir / "source.wav") + " -c:a libmp3lame " + q(dir / "mp3.mp3")},
      {"vorbis.ogg", "sox " + q(dir / "source.wav") + " " + q(dir / "vorbis.ogg")},
      {"opus.opus", ff + q(dir / "source48.wav") + " -c:a libopus " + q(dir / "opus.opus")},
      {"flac.flac", "sox " + q(dir / "source.wav") + " " + q(dir / "flac.flac")},
  };
  for (const Case& c : cases) run(c.make);

  for (const Case& c : cases) {
    for (ChannelMode mode : {ChannelMode::MonoMix, ChannelMode::FirstTwo}) {
      const std::string label = c.name + (mode == ChannelMode::MonoMix ? " mono" : " stereo");
      auto first = decode_audio(dir / c.name, mode);
      ASSERT_TRUE(first.ok()) << label << ": " << first.error().full();
      int differing = 0;
      for (int round = 1; round < kRounds; ++round) {
        auto again = decode_audio(dir / c.name, mode);
        ASSERT_TRUE(again.ok()) << label << ": " << again.error().full();
        if (again->first != first->first || again->second != first->second) ++differing;
        if (mode == ChannelMode::MonoMix) {
          // The mix handed over while it is decoded is the same mix.
          std::vector<float> streamed;
          auto r = decode_audio_mono_stream(dir / c.name, [&](std::span<const float> s, uint32_t) {
            streamed.insert(streamed.end(), s.begin(), s.end());
            return true;
          });
          ASSERT_TRUE(r.ok()) << label << ": " << r.error().full();
          if (streamed != first->first) ++differing;
        }
      }
      EXPECT_EQ(differing, 0) << label << ": decodes that differ from the first of " << kRounds;
    }
  }
}

}  // namespace
