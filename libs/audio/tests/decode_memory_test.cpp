// How much memory decoding sets aside for a file's samples, and what it
// asks before it keeps samples that the file's header does not vouch for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/decode.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Rewrites the frame count of an MP3 file's Xing/Info header (big-endian,
// 8 bytes after the tag).
void set_mp3_info_frames(const fs::path& p, uint32_t frames) {
  std::string b = read_bytes(p);
  size_t at = b.find("Info");
  if (at == std::string::npos) at = b.find("Xing");
  ASSERT_NE(at, std::string::npos);
  for (int i = 0; i < 4; ++i) b[at + 8 + i] = static_cast<char>(frames >> (24 - 8 * i));
  write_bytes(p, b);
}

// A 22050 Hz MP3 of 1 s at 160 kbit/s followed by `seconds` at 8 kbit/s,
// joined frame by frame, with no Xing/Info header: the demuxer can only guess
// the length from the first frames' bit rate, a fraction of the real one.
void make_bitrate_liar(const fs::path& out, int seconds) {
  const fs::path a = out.string() + ".a", b = out.string() + ".b";
  const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=";
  const std::string mp3 = " -c:a libmp3lame -write_xing 0 -id3v2_version 0 -f mp3 ";
  run(ff + "440:sample_rate=22050:duration=1 -b:a 160k" + mp3 + q(a));
  run(ff + "330:sample_rate=22050:duration=" + std::to_string(seconds) + " -b:a 8k" + mp3 + q(b));
  write_bytes(out, read_bytes(a) + read_bytes(b));
}

// Rewrites the 36-bit sample count of a FLAC file's stream information.
void set_flac_frames(const fs::path& p, uint64_t frames) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char b[8];
  f.seekg(18);
  f.read(reinterpret_cast<char*>(b), 8);
  ASSERT_TRUE(f);
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  v = (v & ~((uint64_t{1} << 36) - 1)) | (frames & ((uint64_t{1} << 36) - 1));
  for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xff);
  f.seekp(18);
  f.write(reinterpret_cast<const char*>(b), 8);
}

// A failed result's error lines; a marker line for a success.
template <class R>
std::vector<std::string> chain_of(const R& r) {
  return r.ok() ? std::vector<std::string>{"(succeeded)"} : r.error().chain();
}

}  // namespace

TEST(DecodeMemory, AStatedLengthIsReservedOnceAndALyingOneOnlyUpToTheFilesSize) {
  lirra_test::TempDir dir;
  const fs::path honest = dir.path() / "honest.flac", lying = dir.path() / "lying.flac";
  run("sox -q -n -r 44100 -c 2 -b 16 '" + honest.string() + "' synth 7.3 sine 440 sine 660");
  run("cp '" + honest.string() + "' '" + lying.string() + "'");
  set_flac_frames(lying, (uint64_t{1} << 36) - 1);  // about 18 days at 44.1 kHz

  const uint64_t frames = static_cast<uint64_t>(7.3 * 44100 + 0.5);
  for (auto mode : {audio::ChannelMode::MonoMix, audio::ChannelMode::FirstTwo}) {
    auto got = audio::decode_audio(honest, mode);
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(got->first.size(), frames);
    // Reserved up front: no slack left over from growing.
    EXPECT_EQ(got->first.capacity(), frames);
    if (mode == audio::ChannelMode::FirstTwo) {
      EXPECT_EQ(got->second.capacity(), frames);
    }

    auto lie = audio::decode_audio(lying, mode);
    ASSERT_TRUE(lie.ok()) << lie.error().full();
    EXPECT_EQ(lie->first, got->first);
    EXPECT_LE(lie->first.capacity(), 4 * fs::file_size(lying));
    EXPECT_LE(lie->second.capacity(), 4 * fs::file_size(lying));
  }
}

// The decoder reads a track to its end: a header stating less than the file
// holds loses nothing. (Only a lossy codec's padding, a few frames past the
// stated end, is dropped.)
TEST(DecodeMemory, AHeaderStatingLessThanTheFileHoldsLosesNoAudio) {
  lirra_test::TempDir dir;
  struct Case {
    std::string name;
    std::string make;
    void (*understate)(const fs::path&);
  };
  const std::string ff = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=6 ";
  const Case cases[] = {
      {"song.flac", "sox -q -n -r 44100 -c 2 -b 16 %s synth 6 sine 440 sine 660",
       [](const fs::path& p) { set_flac_frames(p, 2 * 44100); }},
      {"song.mp3", ff + "-c:a libmp3lame -b:a 128k %s",
       [](const fs::path& p) { set_mp3_info_frames(p, 40); }},  // about 1 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path honest = dir.path() / c.name, lying = dir.path() / ("lying-" + c.name);
    std::string make = c.make;
    make.replace(make.find("%s"), 2, q(honest));
    run(make);
    run("cp " + q(honest) + " " + q(lying));
    c.understate(lying);
    auto stated = audio::probe_audio_length(lying);
    ASSERT_TRUE(stated.ok()) << stated.error().full();
    ASSERT_LT(stated->seconds(), 2.1);  // the header does state the shorter length

    auto whole = audio::decode_audio_mono(honest);
    ASSERT_TRUE(whole.ok()) << whole.error().full();
    ASSERT_NEAR(static_cast<double>(whole->samples.size()) / 44100, 6.0, 0.01);
    auto lie = audio::decode_audio_mono(lying);
    ASSERT_TRUE(lie.ok()) << lie.error().full();
    std::vector<float> streamed;
    auto r = audio::decode_audio_mono_stream(lying, [&](std::span<const float> s, uint32_t) {
      streamed.insert(streamed.end(), s.begin(), s.end());
      return true;
    });
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(streamed, lie->samples);
    auto stereo = audio::load_stereo_44k(lying);
    ASSERT_TRUE(stereo.ok()) << stereo.error().full();
    EXPECT_EQ(stereo->left.size(), lie->samples.size());
    if (c.name == "song.flac") {
      EXPECT_EQ(lie->samples, whole->samples);
    } else {
      // Without the header's count the decoder cannot tell the end padding
      // from the song: the whole song, and at most one frame more.
      EXPECT_GE(lie->samples.size(), whole->samples.size());
      EXPECT_LE(lie->samples.size(), whole->samples.size() + 1152);
    }
  }
}

// What decoding asks before keeping samples: nothing while the container's
// length holds, every frame past it, and every frame of a track whose length
// was only guessed from its bit rate.
TEST(DecodeMemory, TheGrowthCheckSeesEveryFrameTheHeaderDoesNotVouchFor) {
  lirra_test::TempDir dir;
  const fs::path honest = dir.path() / "honest.flac", understated = dir.path() / "understated.flac";
  const fs::path guessed = dir.path() / "guessed.mp3";
  run("sox -q -n -r 44100 -c 1 -b 16 " + q(honest) + " synth 6 sine 440");
  run("cp " + q(honest) + " " + q(understated));
  set_flac_frames(understated, 2 * 44100);
  make_bitrate_liar(guessed, 20);

  struct Case {
    fs::path file;
    std::optional<uint64_t> first_asked_above;  // nullopt: never asked
    uint64_t largest_first_ask;
  };
  const Case cases[] = {
      {honest, std::nullopt, 0},
      {understated, 2 * 44100, 2 * 44100 + 4608},  // one FLAC block past the stated end
      {guessed, 0, 1152},                          // from the first MP3 frame
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    std::vector<uint64_t> asked;
    const audio::GrowthCheck record = [&](const audio::AudioLength& len) -> lirra::Result<void> {
      EXPECT_EQ(len.rate, c.file.extension() == ".mp3" ? 22050u : 44100u);
      asked.push_back(len.frames);
      return lirra::Ok();
    };
    auto whole = audio::decode_audio_mono(c.file, record);
    ASSERT_TRUE(whole.ok()) << whole.error().full();
    if (!c.first_asked_above) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_FALSE(asked.empty());
    EXPECT_GT(asked.front(), *c.first_asked_above);
    EXPECT_LE(asked.front(), c.largest_first_ask);
    EXPECT_EQ(asked.back(), whole->samples.size());
    for (size_t i = 1; i < asked.size(); ++i) ASSERT_GT(asked[i], asked[i - 1]);

    // Refusing ends every kind of decode with the check's own error, before
    // the frames that passed the limit are kept.
    const uint64_t limit = asked[asked.size() / 2];
    const audio::GrowthCheck refuse = [&](const audio::AudioLength& len) -> lirra::Result<void> {
      if (len.frames > limit) return lirra::Error("too long: " + std::to_string(len.frames));
      return lirra::Ok();
    };
    const std::vector<std::string> refused{"too long: " + std::to_string(asked[asked.size() / 2 + 1])};
    uint64_t handed = 0;
    auto streamed = audio::decode_audio_mono_stream(
        c.file,
        [&](std::span<const float> s, uint32_t) {
          handed += s.size();
          return true;
        },
        refuse);
    EXPECT_LE(handed, limit);
    auto mono = audio::decode_audio_mono(c.file, refuse);
    auto stereo = audio::load_stereo_44k(c.file, refuse);
    auto stoppable = audio::load_stereo_44k(c.file, [] { return false; }, refuse);
    EXPECT_EQ(chain_of(streamed), refused);
    EXPECT_EQ(chain_of(mono), refused);
    EXPECT_EQ(chain_of(stereo), refused);
    EXPECT_EQ(chain_of(stoppable), refused);
  }

  // A check belongs to the one decode it is handed to: decodes without one,
  // even at the same time on other threads, ask nothing and keep every frame.
  std::atomic<int> refused_elsewhere{0};
  const audio::GrowthCheck refuse_all = [](const audio::AudioLength&) -> lirra::Result<void> {
    return lirra::Error("refused");
  };
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      auto free = audio::decode_audio_mono(guessed);
      if (!free.ok()) ++refused_elsewhere;
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(audio::decode_audio_mono(guessed, refuse_all).ok());
  other.join();
  EXPECT_EQ(refused_elsewhere.load(), 0);
}
