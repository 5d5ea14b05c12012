#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/remux.h"
#include "temp_dir.h"

using namespace audio;
namespace fs = std::filesystem;

namespace {

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& cmd) {
  const std::string full = cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

std::string output_of(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 256> buf{};
  while (fgets(buf.data(), static_cast<int>(buf.size()), pipe.get())) out += buf.data();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// What ffprobe reads from the file's first audio stream ("N/A" when the
// container states nothing).
std::string probe(const fs::path& p, const std::string& entry) {
  return output_of("ffprobe -v error -select_streams a:0 -show_entries " + entry +
                   " -of default=nw=1:nk=1 " + q(p));
}

// 2 s of a faint tone, then 3 s of loud noise, stereo, coded at a variable
// bit rate: the bit rate of the first frames says little about the rest, so a
// length guessed from it is wrong.
class RawAac : public ::testing::Test {
 protected:
  void SetUp() override {
    run("sox -n -r 44100 -b 16 -c 2 " + q(dir.path() / "quiet.wav") + " synth 2 sine 440 vol 0.0001");
    run("sox -n -r 44100 -b 16 -c 2 " + q(dir.path() / "loud.wav") + " synth 3 whitenoise vol 0.5");
    run("sox " + q(dir.path() / "quiet.wav") + " " + q(dir.path() / "loud.wav") + " " +
        q(dir.path() / "song.wav"));
    run("ffmpeg -nostdin -y -i " + q(dir.path() / "song.wav") + " -c:a aac -q:a 2 " +
        q(dir.path() / "song.aac"));
  }
  lirra_test::TempDir dir;
};

TEST_F(RawAac, IsToldByContentNotByName) {
  const fs::path d = dir.path();
  fs::copy_file(d / "song.aac", d / "no-extension");
  fs::copy_file(d / "song.aac", d / "named.mp3");
  run("ffmpeg -nostdin -y -i " + q(d / "song.wav") + " -c:a aac " + q(d / "song.m4a"));
  run("ffmpeg -nostdin -y -i " + q(d / "song.wav") + " -c:a libmp3lame " + q(d / "song.mp3"));
  fs::copy_file(d / "song.m4a", d / "m4a-named.aac");
  std::ofstream(d / "text.aac") << "not audio at all\n";
  std::ofstream(d / "empty.aac");

  const struct {
    const char* file;
    bool raw_aac;
  } cases[] = {
      {"song.aac", true},   {"no-extension", true}, {"named.mp3", true},
      {"song.m4a", false},  {"song.mp3", false},    {"song.wav", false},
      {"m4a-named.aac", false}, {"text.aac", false}, {"empty.aac", false},
  };
  for (const auto& c : cases) {
    auto r = is_raw_aac(d / c.file);
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().full();
    EXPECT_EQ(*r, c.raw_aac) << c.file;
  }
  auto missing = is_raw_aac(d / "missing.aac");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().front(), "opening " + (d / "missing.aac").string());
}

TEST_F(RawAac, M4aCopyDecodesToTheSameSamplesAndStatesItsLength) {
  const fs::path aac = dir.path() / "song.aac";
  const fs::path m4a = dir.path() / "playback.m4a";
  auto w = write_m4a_copy(aac, m4a);
  ASSERT_TRUE(w.ok()) << w.error().full();

  EXPECT_EQ(probe(m4a, "format=format_name"), "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(probe(m4a, "stream=codec_name"), "aac");
  // No re-encoding: the same coded frames, only without their ADTS headers.
  EXPECT_EQ(probe(m4a, "stream=nb_frames"), output_of(
      "ffprobe -v error -count_packets -select_streams a:0 -show_entries stream=nb_read_packets "
      "-of default=nw=1:nk=1 " + q(aac)));

  auto original = decode_audio(aac, ChannelMode::FirstTwo);
  auto copy = decode_audio(m4a, ChannelMode::FirstTwo);
  ASSERT_TRUE(original.ok()) << original.error().full();
  ASSERT_TRUE(copy.ok()) << copy.error().full();
  EXPECT_EQ(copy->rate, 44100u);
  ASSERT_GT(copy->first.size(), 4u * 44100);
  EXPECT_EQ(copy->first, original->first);
  EXPECT_EQ(copy->second, original->second);

  // The copy states its length, and it is the decoded one; the raw stream's
  // is a guess from its first frames' bit rate, and off.
  const double decoded = static_cast<double>(copy->first.size()) / 44100;
  const std::string stated = probe(m4a, "stream=duration");
  ASSERT_NE(stated, "N/A");
  EXPECT_NEAR(std::stod(stated), decoded, 0.001);
  EXPECT_GT(std::abs(std::stod(probe(aac, "stream=duration")) - decoded), 0.1)
      << "the fixture no longer shows a guessed length";
}

TEST_F(RawAac, FailedCopyLeavesNothingBehind) {
  const fs::path d = dir.path();
  fs::create_directories(d / "out");
  std::ofstream(d / "text.aac") << "not audio at all\n";
  fs::copy_file(d / "song.aac", d / "cut.aac");
  fs::resize_file(d / "cut.aac", 0);
  std::ofstream(d / "out" / "kept.m4a") << "an earlier copy";

  const struct {
    fs::path input;
    const char* cause;
  } cases[] = {
      {d / "missing.aac", "opening "},
      {d / "text.aac", "unrecognized audio format"},
      {d / "cut.aac", "unrecognized audio format"},
      {d / "song.wav", "Invalid argument"},  // PCM: not a codec an M4A file holds (the muxer says so)
  };
  for (const auto& c : cases) {
    for (const char* name : {"new.m4a", "kept.m4a"}) {
      auto w = write_m4a_copy(c.input, d / "out" / name);
      ASSERT_FALSE(w.ok()) << c.input << " -> " << name;
      const auto& chain = w.error().chain();
      EXPECT_EQ(chain.front(), "writing " + (d / "out" / name).string());
      ASSERT_GE(chain.size(), 2u);
      EXPECT_EQ(chain[1].rfind(c.cause, 0), 0u) << w.error().full();
    }
  }
  EXPECT_EQ(files_in(d / "out"), std::vector<std::string>{"kept.m4a"});
  EXPECT_EQ(read_bytes(d / "out" / "kept.m4a"), "an earlier copy");
}

}  // namespace
