// How much memory decoding sets aside for a file's samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/decode.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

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
