#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Raw AAC streams at 44.1 kHz stereo and 22.05 kHz mono joined into one.
void join_rates(const fs::path& d, const fs::path& joined) {
  run("sox -n -r 22050 -c 1 " + q(d / "mono22.wav") + " synth 2 sine 660 vol 0.5");
  run("ffmpeg -nostdin -y -i " + q(d / "mono22.wav") + " -c:a aac " + q(d / "mono22.aac"));
  std::ofstream(joined, std::ios::binary) << read_bytes(d / "song.aac") << read_bytes(d / "mono22.aac");
}

// 3 s of loud noise, then 15 s of a faint tone, as MP3 files from lame
// without a Xing/Info header ("-t") at a variable bit rate ("vbr.mp3") and
// at a constant one ("cbr.mp3"), and with the header ("vbr-header.mp3").
// The demuxer guesses the headerless VBR file's length from the bit rate of
// its first frames, almost two seconds short; the CBR file's it guesses
// right.
void make_mp3s(const fs::path& d) {
  run("sox -n -r 44100 -b 16 -c 2 " + q(d / "loud.wav") + " synth 3 whitenoise vol 0.5");
  run("sox -n -r 44100 -b 16 -c 2 " + q(d / "faint.wav") + " synth 15 sine 440 vol 0.0001");
  run("sox " + q(d / "loud.wav") + " " + q(d / "faint.wav") + " " + q(d / "thin-end.wav"));
  run("lame --quiet -V 2 -t " + q(d / "thin-end.wav") + " " + q(d / "vbr.mp3"));
  run("lame --quiet -t " + q(d / "thin-end.wav") + " " + q(d / "cbr.mp3"));
  run("lame --quiet -V 2 " + q(d / "thin-end.wav") + " " + q(d / "vbr-header.mp3"));
}

TEST_F(RawAac, PlaybackCopyIsToldByContentNotByName) {
  const fs::path d = dir.path();
  fs::copy_file(d / "song.aac", d / "no-extension");
  fs::copy_file(d / "song.aac", d / "named.mp3");
  run("ffmpeg -nostdin -y -i " + q(d / "song.wav") + " -c:a aac " + q(d / "song.m4a"));
  run("ffmpeg -nostdin -y -i " + q(d / "song.wav") + " -c:a libmp3lame " + q(d / "song.mp3"));
  make_mp3s(d);
  fs::copy_file(d / "vbr.mp3", d / "vbr-named.aac");
  fs::copy_file(d / "song.m4a", d / "m4a-named.aac");
  join_rates(d, d / "joined.aac");
  std::ofstream(d / "text.aac") << "not audio at all\n";
  std::ofstream(d / "empty.aac");

  const struct {
    const char* file;
    PlaybackCopy copy;
  } cases[] = {
      {"song.aac", PlaybackCopy::M4a},      {"no-extension", PlaybackCopy::M4a},
      {"named.mp3", PlaybackCopy::M4a},     {"joined.aac", PlaybackCopy::None},
      {"vbr.mp3", PlaybackCopy::Mp3},       {"vbr-named.aac", PlaybackCopy::Mp3},
      {"cbr.mp3", PlaybackCopy::None},      {"vbr-header.mp3", PlaybackCopy::None},
      {"song.mp3", PlaybackCopy::None},     {"song.m4a", PlaybackCopy::None},
      {"song.wav", PlaybackCopy::None},     {"m4a-named.aac", PlaybackCopy::None},
      {"text.aac", PlaybackCopy::None},     {"empty.aac", PlaybackCopy::None},
  };
  for (const auto& c : cases) {
    auto r = playback_copy_for(d / c.file);
    EXPECT_TRUE(r.ok()) << c.file << ": " << (r.ok() ? "" : r.error().full());
    if (r.ok()) {
      EXPECT_EQ(static_cast<int>(*r), static_cast<int>(c.copy)) << c.file;
    }
  }
  auto missing = playback_copy_for(d / "missing.aac");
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

// The packets of the file's first audio stream, each as its size and hash,
// without their times and side data.
std::string packets_of(const fs::path& p) {
  return output_of("ffmpeg -nostdin -v error -i " + q(p) +
                   " -map 0:a:0 -c copy -f framemd5 - | grep -v '^#' | cut -d, -f5-6");
}

TEST_F(RawAac, Mp3CopyKeepsTheFramesAndStatesTheirLength) {
  const fs::path d = dir.path();
  make_mp3s(d);
  auto w = write_mp3_copy(d / "vbr.mp3", d / "playback.mp3");
  ASSERT_TRUE(w.ok()) << w.error().full();

  EXPECT_EQ(probe(d / "playback.mp3", "format=format_name"), "mp3");
  // No re-encoding: the same frames, behind a Xing header the demuxer reads
  // (and does not hand on as a frame).
  const std::string frames = packets_of(d / "vbr.mp3");
  EXPECT_GT(frames.size(), 100u);
  EXPECT_EQ(packets_of(d / "playback.mp3"), frames);
  EXPECT_EQ(read_bytes(d / "playback.mp3").find("Xing") < 4096, true);

  // The copy's length is stated (so no further copy is needed), and it is
  // the frames' length; the source's guessed one is off by seconds.
  auto decoded = decode_audio(d / "vbr.mp3", ChannelMode::MonoMix);
  ASSERT_TRUE(decoded.ok()) << decoded.error().full();
  const double seconds = static_cast<double>(decoded->first.size()) / decoded->rate;
  const std::string stated = probe(d / "playback.mp3", "stream=duration");
  ASSERT_NE(stated, "N/A");
  EXPECT_NEAR(std::stod(stated), seconds, 0.05);
  EXPECT_GT(std::abs(std::stod(probe(d / "vbr.mp3", "stream=duration")) - seconds), 1.0)
      << "the fixture no longer shows a guessed length";
  auto again = playback_copy_for(d / "playback.mp3");
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_EQ(static_cast<int>(*again), static_cast<int>(PlaybackCopy::None));
}

// tests/data/cut.aac (made by make_cut_aac.py): a raw AAC stream that ends
// half way through its ninth frame. The copy holds the eight whole frames
// the decoder decodes, and states their length, not a ninth frame's.
TEST(TruncatedAac, IsCopiedUpToItsLastWholeFrame) {
  lirra_test::TempDir dir;
  const fs::path cut = fs::path(LIRRA_TEST_DATA_DIR) / "cut.aac";
  const fs::path m4a = dir.path() / "playback.m4a";
  auto needed = playback_copy_for(cut);
  ASSERT_TRUE(needed.ok()) << needed.error().full();
  EXPECT_EQ(static_cast<int>(*needed), static_cast<int>(PlaybackCopy::M4a));
  auto w = write_m4a_copy(cut, m4a);
  ASSERT_TRUE(w.ok()) << w.error().full();

  auto original = decode_audio(cut, ChannelMode::MonoMix);
  auto copy = decode_audio(m4a, ChannelMode::MonoMix);
  ASSERT_TRUE(original.ok()) << original.error().full();
  ASSERT_TRUE(copy.ok()) << copy.error().full();
  EXPECT_EQ(original->first.size(), 8u * 1024);
  EXPECT_EQ(copy->first, original->first);
  EXPECT_EQ(probe(m4a, "stream=nb_frames"), "8");
  EXPECT_NEAR(std::stod(probe(m4a, "stream=duration")), 8.0 * 1024 / 22050, 0.001);
}

TEST_F(RawAac, FailedCopyLeavesNothingBehind) {
  const fs::path d = dir.path();
  fs::create_directories(d / "out");
  std::ofstream(d / "text.aac") << "not audio at all\n";
  std::ofstream(d / "empty.aac");
  join_rates(d, d / "joined.aac");
  std::ofstream(d / "out" / "kept.m4a") << "an earlier copy";

  using Writer = lirra::Result<void> (*)(const fs::path&, const lirra::Destination&);
  const struct {
    Writer write;
    fs::path input;
    const char* cause;
  } cases[] = {
      {write_m4a_copy, d / "missing.aac", "opening "},
      {write_m4a_copy, d / "text.aac", "unrecognized audio format"},
      {write_m4a_copy, d / "empty.aac", "unrecognized audio format"},
      // PCM: not a codec an M4A file holds.
      {write_m4a_copy, d / "song.wav", "Invalid argument"},
      // One configuration for every frame would be wrong for the second part.
      {write_m4a_copy, d / "joined.aac", "the stream changes its configuration at frame "},
      {write_mp3_copy, d / "song.aac", "not an MP3 stream"},
      {write_mp3_copy, d / "text.aac", "unrecognized audio format"},
  };
  for (const auto& c : cases) {
    for (const char* name : {"new.m4a", "kept.m4a"}) {
      auto w = c.write(c.input, d / "out" / name);
      ASSERT_FALSE(w.ok()) << c.input << " -> " << name;
      const auto& chain = w.error().chain();
      EXPECT_EQ(chain.front(), "writing " + (d / "out" / name).string());
      ASSERT_GE(chain.size(), 2u);
      EXPECT_EQ(chain[1].rfind(c.cause, 0), 0u) << w.error().full();
    }
  }
  EXPECT_EQ(files_in(d / "out"), std::vector<std::string>{"kept.m4a"});
  EXPECT_EQ(read_bytes(d / "out" / "kept.m4a"), "an earlier copy");

  // The file cannot take the whole copy (here: a limit on file sizes; a
  // full disk alike): the system's text, not the muxer's, and nothing left.
  make_mp3s(d);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto m4a = write_m4a_copy(d / "song.aac", d / "out" / "kept.m4a");
  auto mp3 = write_mp3_copy(d / "vbr.mp3", d / "out" / "new.mp3");
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  for (const auto* w : {&m4a, &mp3}) {
    ASSERT_FALSE(w->ok());
    EXPECT_EQ(w->error().chain().back(), std::strerror(EFBIG)) << w->error().full();
  }
  EXPECT_EQ(files_in(d / "out"), std::vector<std::string>{"kept.m4a"});
  EXPECT_EQ(read_bytes(d / "out" / "kept.m4a"), "an earlier copy");
}

}  // namespace
