/*
 * Checks audio decoding from single sample values up to whole files. In-memory buffers wrapped in
 * Planes go through append_converted and are compared with values worked out by hand. The file
 * tests build their inputs first, WAV bytes through wav_bytes and other formats through sox,
 * ffmpeg or edited bytes, then decode them whole, as a stream or as 44.1 kHz stereo. Lossless
 * inputs must match the source sample for sample, while lossy ones are judged by length, pitch or
 * RMS difference. Each test that touches files owns its TempDir, so tests share no files and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"
#include "lirra/json.h"
#include "lirra/platform.h"
#include "temp_dir.h"

using namespace audio;
namespace fs = std::filesystem;

namespace {


// The stream is closed when the function returns, so the bytes are on disk before a decoder or an
// external command opens the file.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty string, not an error, so callers notice a failed
// command only through their own checks.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The type of T fixes how many bytes are written, in the byte order of the host. RIFF fields are
// little-endian, so wav_bytes relies on a little-endian host. Callers name T where an integer
// expression would otherwise be deduced as int and written as four bytes.
template <class T>
void put(std::string& s, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof v);
  s.append(b, sizeof b);
}

// A RIFF/WAVE file; `data` holds the interleaved frames as stored.
// tag 1 = integer PCM, 3 = IEEE float.
std::string wav_bytes(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      const std::string& data) {
  std::string s = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
  // the data chunk's header make 36, plus the samples. The whole header is 44 bytes.
  put<uint32_t>(s, static_cast<uint32_t>(36 + data.size()));
  s += "WAVEfmt ";
  put<uint32_t>(s, 16);
  put<uint16_t>(s, tag);
  put<uint16_t>(s, channels);
  put<uint32_t>(s, rate);
  // Bytes per second, followed by bytes per frame. For 44100 Hz, 2 channels and 16 bits these are
  // 176400 and 4.
  put<uint32_t>(s, rate * channels * bits / 8);
  put<uint16_t>(s, static_cast<uint16_t>(channels * bits / 8));
  put<uint16_t>(s, bits);
  s += "data";
  put<uint32_t>(s, static_cast<uint32_t>(data.size()));
  return s + data;
}

std::string s16_data(const std::vector<int16_t>& v) {
  std::string s;
  for (auto x : v) put(s, x);
  return s;
}

std::string s24_data(const std::vector<int32_t>& v) {
  std::string s;
  for (auto x : v) {
    // Going through an unsigned value gives the two's complement bits to cut into bytes, lowest
    // first: -2 becomes FE FF FF. The top byte is dropped, so values must fit in 24 bits.
    const auto u = static_cast<uint32_t>(x);
    s.push_back(static_cast<char>(u & 0xff));
    s.push_back(static_cast<char>((u >> 8) & 0xff));
    s.push_back(static_cast<char>((u >> 16) & 0xff));
  }
  return s;
}

std::vector<int16_t> noise16(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  // Both ends of the 16-bit range are forced in, so each noise signal covers them whatever the
  // seed draws. This needs n to be at least 2.
  v[0] = -32768;
  v[1] = 32767;
  return v;
}

void run(const std::string& cmd) {
  // A failed ASSERT inside this helper returns from the helper only. The calling test is marked as
  // failed but carries on, and its later checks then meet a missing file.
  const std::string full = cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
}

// Single quotes keep a path with spaces as one shell word. The path itself must not contain a
// single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// ---------------------------------------------------------------------------

struct Planes {
  // The strings own the sample bytes and ptrs holds one pointer into each of them, so bytes must
  // not change after construction. A copied Planes would still point into the strings of the
  // original, and a SampleBuffer built on ptrs is valid only while the Planes lives.
  std::vector<std::string> bytes;
  std::vector<const uint8_t*> ptrs;
  explicit Planes(std::vector<std::string> b) : bytes(std::move(b)) {
    for (auto& s : bytes) ptrs.push_back(reinterpret_cast<const uint8_t*>(s.data()));
  }
};

template <class T>
std::string raw(std::initializer_list<T> v) {
  std::string s;
  for (auto x : v) put(s, x);
  return s;
}

// Converts a single mono frame. A refused conversion comes back as NAN, which equals nothing, so
// an EXPECT_EQ on the result fails instead of passing by chance.
float convert_one(SampleFormat fmt, const std::string& bytes) {
  Planes p({bytes});
  SampleBuffer b{fmt, p.ptrs.data(), false, 1, 1, 0, 0};
  DecodedAudio out;
  if (!append_converted(b, ChannelMode::MonoMix, out).ok()) return NAN;
  return out.first.at(0);
}

TEST(SampleConversion, EveryFormatOfTheTable) {
  struct Row {
    SampleFormat format;
    std::string bytes;
    std::vector<float> expected;
  };
  // Unsigned 8-bit samples are centred on 128 and divided by 128, so 255 gives 127 / 128 =
  // 0.9921875. The 16-bit and 24-bit formats divide by their largest positive value, so the lowest
  // input lands just below -1: -32768 / 32767 = -1.0000305. The 32-bit integers divide by 2^31, so
  // 1 << 30 gives 0.5. Floating-point input passes without clipping, as 1.5 and -2.5 show.
  const Row rows[] = {
      {SampleFormat::U8, raw<uint8_t>({0, 128, 255, 64}), {-1.0f, 0.0f, 0.9921875f, -0.5f}},
      {SampleFormat::S16, raw<int16_t>({-32768, 32767, 1, 0, -16384}),
       {-1.0000305f, 1.0f, 3.0518509e-05f, 0.0f, -0.50001526f}},
      // 24-bit values left-justified in 32-bit words; the low byte is ignored.
      {SampleFormat::S24, raw<int32_t>({INT32_MIN, 8388607 * 256, 256, 255, -256}),
       {-1.0000001f, 1.0f, 1.1920930e-07f, 0.0f, -1.1920930e-07f}},
      {SampleFormat::S32, raw<int32_t>({INT32_MIN, 1 << 30, INT32_MAX, 0}), {-1.0f, 0.5f, 1.0f, 0.0f}},
      {SampleFormat::F32, raw<float>({1.5f, -0.25f, 3e-39f}), {1.5f, -0.25f, 3e-39f}},
      {SampleFormat::F64, raw<double>({0.1, -2.5, 1e-3}),
       {static_cast<float>(0.1), -2.5f, static_cast<float>(1e-3)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.format));
    Planes planes({row.bytes});
    SampleBuffer buf;
    buf.format = row.format;
    buf.planes = planes.ptrs.data();
    buf.channels = 1;
    buf.frames = row.expected.size();
    for (auto mode : {ChannelMode::MonoMix, ChannelMode::FirstTwo}) {
      DecodedAudio out;
      ASSERT_TRUE(append_converted(buf, mode, out).ok());
      ASSERT_EQ(out.first.size(), row.expected.size());
      for (size_t i = 0; i < row.expected.size(); ++i) {
        // The tolerance scales with the expected value, so an expected 0 must be hit exactly, and
        // the subnormal 3e-39 fails if it is flushed to zero.
        EXPECT_NEAR(out.first[i], row.expected[i], std::fabs(row.expected[i]) * 2e-7f) << i;
      }
      if (mode == ChannelMode::FirstTwo) EXPECT_EQ(out.second, out.first);
      else EXPECT_TRUE(out.second.empty());
    }
  }
  // The divisors themselves, exactly.
  EXPECT_EQ(convert_one(SampleFormat::S16, raw<int16_t>({-32767})), -1.0f);
  // The table cannot settle this divisor: dividing by 8388608 instead of 8388607 changes the
  // results by about 1.2e-7 of their value, within its 2e-7 tolerance. Only an exact comparison
  // tells the two apart.
  EXPECT_EQ(convert_one(SampleFormat::S24, raw<int32_t>({-8388607 * 256})), -1.0f);
}

TEST(SampleConversion, RefusedFormatsNameTheSignal) {
  // Eight bytes per plane hold two frames of up to four bytes each, enough for the widest format
  // in the list.
  Planes planes({std::string(8, '\x01'), std::string(8, '\x02')});
  for (auto fmt : {SampleFormat::U16, SampleFormat::U24, SampleFormat::U32, SampleFormat::S8}) {
    SampleBuffer buf{fmt, planes.ptrs.data(), false, 2, 2, 44100, 0x3};
    DecodedAudio out;
    out.first = {0.25f};
    auto r = append_converted(buf, ChannelMode::MonoMix, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsupported sample format 44100 Hz, stereo");
    EXPECT_EQ(out.first, std::vector<float>{0.25f});  // nothing appended
  }
  // A single channel is called mono even though its mask is not that of a stereo pair, and a count
  // without a name of its own is spelled out as a number.
  EXPECT_EQ(describe_signal(48000, 1, 0x4), "48000 Hz, mono");
  EXPECT_EQ(describe_signal(22050, 3, 0), "22050 Hz, 3 channels");
}

TEST(SampleConversion, MixDownAndFirstTwoPlanarOrInterleaved) {
  // In frame 0 the first two channels are 1 and -1 after scaling, so their mix is 0, while the
  // third channel adds 5 / 32767 before the division by 3. Leaving a channel out or dividing by
  // the wrong count therefore shows.
  const std::vector<int16_t> ch[3] = {{32767, -32768, 1000, 7}, {-32767, 0, 3000, -9}, {5, 5, 5, 5}};
  const size_t frames = 4;
  auto planar = [&](size_t channels) {
    std::vector<std::string> b;
    for (size_t c = 0; c < channels; ++c) b.push_back(s16_data(ch[c]));
    return Planes(b);
  };
  auto interleaved = [&](size_t channels) {
    std::vector<int16_t> v;
    for (size_t i = 0; i < frames; ++i)
      for (size_t c = 0; c < channels; ++c) v.push_back(ch[c][i]);
    return Planes({s16_data(v)});
  };
  for (bool inter : {false, true}) {
    SCOPED_TRACE(inter);
    // Stereo mix-down: (L / 32767 + R / 32767) / 2, appended after what is there.
    Planes p2 = inter ? interleaved(2) : planar(2);
    SampleBuffer stereo{SampleFormat::S16, p2.ptrs.data(), inter, 2, frames, 44100, 0x3};
    DecodedAudio mono;
    mono.first = {9.0f};
    ASSERT_TRUE(append_converted(stereo, ChannelMode::MonoMix, mono).ok());
    ASSERT_EQ(mono.first.size(), 1 + frames);
    EXPECT_EQ(mono.first[0], 9.0f);
    for (size_t i = 0; i < frames; ++i) {
      // The comparison is exact, so the expected value follows the same float steps: scale each
      // channel, add in channel order, then divide by the count. Adding the integers first could
      // round differently.
      const float want = (ch[0][i] / 32767.0f + ch[1][i] / 32767.0f) / 2.0f;
      EXPECT_EQ(mono.first[1 + i], want) << i;
    }
    // Three channels: FirstTwo keeps channels 0 and 1; the mix uses all three.
    Planes p3 = inter ? interleaved(3) : planar(3);
    SampleBuffer three{SampleFormat::S16, p3.ptrs.data(), inter, 3, frames, 44100, 0};
    DecodedAudio two;
    ASSERT_TRUE(append_converted(three, ChannelMode::FirstTwo, two).ok());
    DecodedAudio mix3;
    ASSERT_TRUE(append_converted(three, ChannelMode::MonoMix, mix3).ok());
    for (size_t i = 0; i < frames; ++i) {
      EXPECT_EQ(two.first[i], ch[0][i] / 32767.0f);
      EXPECT_EQ(two.second[i], ch[1][i] / 32767.0f);
      EXPECT_EQ(mix3.first[i], (ch[0][i] / 32767.0f + ch[1][i] / 32767.0f + ch[2][i] / 32767.0f) / 3.0f);
    }
    // Mono source: duplicated.
    Planes p1 = inter ? interleaved(1) : planar(1);
    SampleBuffer one{SampleFormat::S16, p1.ptrs.data(), inter, 1, frames, 44100, 0x4};
    DecodedAudio dup;
    ASSERT_TRUE(append_converted(one, ChannelMode::FirstTwo, dup).ok());
    EXPECT_EQ(dup.first, dup.second);
    EXPECT_EQ(dup.first[1], -32768 / 32767.0f);
  }
}

// ---------------------------------------------------------------------------
// Whole files

TEST(DecodeAudio, RecognisesFilesByContent) {
  lirra_test::TempDir dir;
  const auto left = noise16(5000, 1), right = noise16(5000, 2);
  std::vector<int16_t> inter;
  for (size_t i = 0; i < left.size(); ++i) {
    inter.push_back(left[i]);
    inter.push_back(right[i]);
  }
  const std::string stereo16 = wav_bytes(1, 2, 44100, 16, s16_data(inter));
  std::vector<float> want16(left.size());
  for (size_t i = 0; i < left.size(); ++i) want16[i] = (left[i] / 32767.0f + right[i] / 32767.0f) / 2.0f;

  const std::vector<int32_t> v24 = {-8388608, 8388607, 1, 0, -4194304, 123456};
  std::vector<float> want24;
  // Each 24-bit integer fits a float exactly, so the division is the only rounding step and the
  // decoded samples can be compared for equality.
  for (auto x : v24) want24.push_back(static_cast<float>(x) / 8388607.0f);
  std::string f32;
  for (float x : {0.5f, -1.25f, 0.0f, 2.0f}) put(f32, x);

  struct Case {
    std::string name;
    std::string bytes;
    uint32_t rate;
    std::vector<float> want;
  };
  // The first three cases hold identical bytes under no extension, a wrong one and the right one.
  // The 8-bit data is given with its length because it contains a zero byte that would end a C
  // string: 0x80, 0x00 and 0xff decode to 0, -1 and 127 / 128.
  const Case cases[] = {
      {"song", stereo16, 44100, want16},
      {"song.mp3", stereo16, 44100, want16},
      {"song.wav", stereo16, 44100, want16},
      {"u8.flac", wav_bytes(1, 1, 8000, 8, std::string("\x80\x00\xff", 3)), 8000,
       {0.0f, -1.0f, 0.9921875f}},
      {"s24.txt", wav_bytes(1, 1, 96000, 24, s24_data(v24)), 96000, want24},
      {"float", wav_bytes(3, 1, 48000, 32, f32), 48000, {0.5f, -1.25f, 0.0f, 2.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / c.name, c.bytes);
    auto r = decode_audio_mono(dir / c.name);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->rate, c.rate);
    EXPECT_EQ(r->samples, c.want);
  }

  // Lossless re-encodings decode to the same samples whatever their name:
  // FLAC at 16 bits, and FLAC at 24 bits (left-justified 32-bit words).
  write_file(dir / "s24.wav", wav_bytes(1, 1, 96000, 24, s24_data(v24)));
  // This reads the song.wav that the loop above wrote, so it must come after it. The -t flac
  // option sets the format, which leaves the .ogg name misleading on purpose of the check.
  run("sox " + q(dir / "song.wav") + " -t flac " + q(dir / "song.ogg"));
  run("sox " + q(dir / "s24.wav") + " -t flac " + q(dir / "s24"));
  auto flac16 = decode_audio_mono(dir / "song.ogg");
  ASSERT_TRUE(flac16.ok()) << flac16.error().full();
  EXPECT_EQ(flac16->samples, want16);
  auto flac24 = decode_audio_mono(dir / "s24");
  ASSERT_TRUE(flac24.ok()) << flac24.error().full();
  EXPECT_EQ(flac24->samples, want24);
}

TEST(DecodeAudio, FirstTwoKeepsTwoChannelsOrDuplicatesMono) {
  lirra_test::TempDir dir;
  const auto a = noise16(3000, 3), b = noise16(3000, 4), c = noise16(3000, 5);
  std::vector<int16_t> three;
  for (size_t i = 0; i < a.size(); ++i) {
    three.push_back(a[i]);
    three.push_back(b[i]);
    three.push_back(c[i]);
  }
  write_file(dir / "three", wav_bytes(1, 3, 32000, 16, s16_data(three)));
  write_file(dir / "mono", wav_bytes(1, 1, 32000, 16, s16_data(a)));
  // Scales by 32767 in float as the decoder does for 16-bit samples, so whole vectors can be
  // compared exactly. The third channel, c, must not appear in either result.
  auto conv = [](const std::vector<int16_t>& v) {
    std::vector<float> out;
    for (auto x : v) out.push_back(x / 32767.0f);
    return out;
  };

  auto r3 = decode_audio(dir / "three", ChannelMode::FirstTwo);
  ASSERT_TRUE(r3.ok()) << r3.error().full();
  EXPECT_EQ(r3->rate, 32000u);
  EXPECT_EQ(r3->first, conv(a));
  EXPECT_EQ(r3->second, conv(b));

  auto r1 = decode_audio(dir / "mono", ChannelMode::FirstTwo);
  ASSERT_TRUE(r1.ok()) << r1.error().full();
  EXPECT_EQ(r1->first, conv(a));
  EXPECT_EQ(r1->second, conv(a));
}

// Counts sign changes: twice the frequency per second of a clean tone.
double tone_frequency(const std::vector<float>& s, uint32_t rate) {
  // Zero counts as positive here. A cycle has two sign changes, so 880 changes in 16000 samples at
  // 16000 Hz give 880 / 2 * 16000 / 16000 = 440 Hz. The signal must not be empty, since its length
  // is the divisor.
  size_t crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  return crossings / 2.0 * rate / static_cast<double>(s.size());
}

TEST(DecodeAudio, TakesTheFirstAudioTrackOnly) {
  lirra_test::TempDir dir;
  // Video first, then two audio tracks at different rates and pitches.
  run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=32x32:rate=5:duration=1"
      " -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1"
      " -f lavfi -i sine=frequency=1500:sample_rate=8000:duration=2"
      " -map 0 -map 1 -map 2 -c:v ffv1 -c:a pcm_s16le -f matroska " + q(dir / "tracks.bin"));
  auto r = decode_audio_mono(dir / "tracks.bin");
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The second audio track also has 16000 samples, 2 s at 8000 Hz, so the count alone would not
  // tell the tracks apart. The rate and the pitch do.
  EXPECT_EQ(r->rate, 16000u);
  EXPECT_EQ(r->samples.size(), 16000u);
  EXPECT_NEAR(tone_frequency(r->samples, 16000), 440.0, 5.0);

  // An MP3 with cover art (an attached picture stream).
  run("ffmpeg -nostdin -y -f lavfi -i color=c=red:size=16x16:duration=0.1 -frames:v 1 " +
      q(dir / "cover.png"));
  // The picture is mapped first, so the audio is not the first stream in the file. The length may
  // differ from one second by at most 1152 samples, the size of one MP3 frame at this rate.
  run("ffmpeg -nostdin -y -i " + q(dir / "cover.png") +
      " -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=1"
      " -map 0 -map 1 -c:v png -disposition:v attached_pic -c:a libmp3lame -b:a 128k"
      " -id3v2_version 3 -f mp3 " + q(dir / "cover.mp3"));
  auto m = decode_audio_mono(dir / "cover.mp3");
  ASSERT_TRUE(m.ok()) << m.error().full();
  EXPECT_EQ(m->rate, 44100u);
  // Gapless trimming leaves the encoded length.
  EXPECT_NEAR(static_cast<double>(m->samples.size()), 44100.0, 1152.0);
  EXPECT_NEAR(tone_frequency(m->samples, 44100), 1000.0, 10.0);
}

// The Ogg page checksum: CRC-32, polynomial 0x04c11db7, not reflected.
uint32_t ogg_crc(std::string_view page) {
  // The sum starts at 0 and covers the whole page with its checksum field set to zero, so the
  // caller has to clear those four bytes first.
  uint32_t crc = 0;
  for (unsigned char byte : page) {
    // Each byte enters at the top of the register and is shifted out highest bit first, as the
    // unreflected polynomial requires.
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
  }
  return crc;
}

TEST(DecodeAudio, SkipsDamagedPackets) {
  lirra_test::TempDir dir;
  run("ffmpeg -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=4"
      " -c:a libvorbis -q:a 2 -f ogg " + q(dir / "tone.ogg"));
  const std::string good = read_file(dir / "tone.ogg");
  auto whole = decode_audio_mono(dir / "tone.ogg");
  ASSERT_TRUE(whole.ok()) << whole.error().full();
  const size_t full_len = whole->samples.size();
  EXPECT_NEAR(static_cast<double>(full_len), 4 * 44100.0, 100.0);

  // Damage a few pages in the middle: a Vorbis audio packet whose type bit
  // is set is refused by the decoder. The page checksum is made valid again
  // so that the container delivers the packet.
  std::string bad = good;
  size_t damaged = 0;
  // The search starts a third of the way in, past the Vorbis headers at the front, because damage
  // there would stop the whole stream from decoding. At most four pages are changed, one packet in
  // each.
  for (size_t pos = bad.find("OggS", bad.size() / 3); pos != std::string::npos && damaged < 4;
       pos = bad.find("OggS", pos + 4)) {
    // Byte 26 of a page is the number of entries in the segment table, which starts at byte 27,
    // and the entries add up to the payload size. With two entries of 255 and 10 the page is 27 +
    // 2 + 265 = 294 bytes long.
    const auto segments = static_cast<unsigned char>(bad[pos + 26]);
    size_t len = 27 + segments;
    for (size_t i = 0; i < segments; ++i) len += static_cast<unsigned char>(bad[pos + 27 + i]);
    // Bit 0 of byte 5 marks a page that continues a packet from the page before, so its first
    // payload byte is no packet start and holds no type bit. A page that would run past the end of
    // the file is passed over too.
    if ((bad[pos + 5] & 1) != 0 || pos + len > bad.size()) continue;  // starts mid-packet
    bad[pos + 27 + segments] = static_cast<char>(bad[pos + 27 + segments] | 1);
    // The old checksum must be zero before the new one is computed, and the type bit must already
    // be set by then, or the stored sum would not match the page.
    std::memset(&bad[pos + 22], 0, 4);
    const uint32_t crc = ogg_crc(std::string_view(bad).substr(pos, len));
    // The checksum is stored lowest byte first.
    for (int i = 0; i < 4; ++i) bad[pos + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    ++damaged;
  }
  ASSERT_GT(damaged, 0u);
  write_file(dir / "damaged.ogg", bad);
  auto r = decode_audio_mono(dir / "damaged.ogg");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_LT(r->samples.size(), full_len);
  // Losing no samples would mean that the damage had no effect, and losing more than a tenth would
  // mean that decoding gave up after a bad packet instead of going on with the next one.
  EXPECT_GT(r->samples.size(), full_len * 9 / 10);
}

// Lossy encodings keep the tone's shape: a decoding shifted by the encoder's
// delay would be far from the source.
double rms_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  // Only the common length is compared, so callers check the sizes separately. With an empty input
  // the result is 0 / 0, a NaN, and the EXPECT_LT on it fails.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / static_cast<double>(n));
}

TEST(DecodeAudio, DeliversExactlyTheFramesTheContainerStates) {
  lirra_test::TempDir dir;
  // An odd length, so that no codec's block size divides it.
  constexpr size_t kFrames = 33333;
  run("sox -r 44100 -n -c 1 -b 16 " + q(dir / "tone.wav") + " synth " +
      std::to_string(kFrames) + "s sine 440 vol 0.5");
  run("sox -r 48000 -n -c 1 -b 16 " + q(dir / "tone48.wav") + " synth " +
      std::to_string(kFrames) + "s sine 440 vol 0.5");
  auto source = decode_audio_mono(dir / "tone.wav");
  ASSERT_TRUE(source.ok()) << source.error().full();
  ASSERT_EQ(source->samples.size(), kFrames);
  // Opus decodes at 48 kHz, so its case needs a source at that rate. Against the 44.1 kHz tone the
  // same sample index would stand for a different time.
  auto source48 = decode_audio_mono(dir / "tone48.wav");
  ASSERT_TRUE(source48.ok()) << source48.error().full();

  struct Case {
    std::string name;
    std::string make;  // command writing the file from its source
    bool at48k;
  };
  const std::string ff = "ffmpeg -nostdin -v error -y -i ";
  const Case cases[] = {
      {"vorbis.ogg", "sox " + q(dir / "tone.wav") + " " + q(dir / "vorbis.ogg"), false},
      // The edit list counts in the movie's time scale; at the sample rate it
      // states the length to the frame.
      {"aac.m4a", ff + q(dir / "tone.wav") + " -c:a aac -movie_timescale 44100 " + q(dir / "aac.m4a"),
       false},
      {"mp3.mp3", ff + q(dir / "tone.wav") + " -c:a libmp3lame " + q(dir / "mp3.mp3"), false},
      {"flac.flac", "sox " + q(dir / "tone.wav") + " " + q(dir / "flac.flac"), false},
      {"opus.opus", ff + q(dir / "tone48.wav") + " -c:a libopus " + q(dir / "opus.opus"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.make);
    auto r = decode_audio_mono(dir / c.name);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->samples.size(), kFrames);
    // The limit is tight enough to catch a shift of one sample: for a 440 Hz tone of amplitude 0.5
    // at 44100 Hz, that alone gives an RMS difference of about 0.022.
    EXPECT_LT(rms_difference(r->samples, c.at48k ? source48->samples : source->samples), 0.02);
    // The probe tells the length without decoding, close enough to plan by.
    auto len = probe_audio_length(dir / c.name);
    ASSERT_TRUE(len.ok()) << len.error().full();
    EXPECT_EQ(len->rate, c.at48k ? 48000u : 44100u);
    // Five percent of 33333 is about 1666 frames, which leaves room for a length that counts a
    // codec's padding. The decoded size above has no such room.
    EXPECT_NEAR(static_cast<double>(len->frames), kFrames, kFrames * 0.05);
  }
}

TEST(DecodeAudio, TheLengthProbeBelievesNoHeaderBeyondTheFileSize) {
  lirra_test::TempDir dir;
  run("sox -r 44100 -n -c 2 -b 16 " + q(dir / "two.wav") + " synth 2 sine 440");
  auto len = probe_audio_length(dir / "two.wav");
  ASSERT_TRUE(len.ok()) << len.error().full();
  EXPECT_EQ(len->frames, 88200u);
  EXPECT_DOUBLE_EQ(len->seconds(), 2.0);

  // A header that claims 2 GB of samples in a file of 350 kB.
  std::string bytes;
  {
    std::ifstream in(dir / "two.wav", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // The four bytes after the "data" tag are the chunk's size, lowest byte first, so this states
  // 0x7FFFFFF0 = 2147483632 bytes.
  bytes.replace(data + 4, 4, std::string("\xF0\xFF\xFF\x7F", 4));
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // probe opens it.
  std::ofstream(dir / "liar.wav", std::ios::binary) << bytes;
  auto liar = probe_audio_length(dir / "liar.wav");
  ASSERT_TRUE(liar.ok()) << liar.error().full();
  // A stereo 16-bit frame takes 4 bytes, so the file size divided by 4 is the most frames it could
  // hold. The header's bytes are counted in, which puts the limit slightly above the real 88200.
  EXPECT_LE(liar->frames, bytes.size() / 4);

  auto missing = probe_audio_length(dir / "missing.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + lirra::path_display(dir / "missing.wav"));
}

TEST(DecodeAudio, ChainedOggStopsAtTheFirstStreamsEnd) {
  lirra_test::TempDir dir;
  run("sox -n -r 44100 -c 1 " + q(dir / "first.ogg") + " synth 1 sine 440");
  struct Case {
    std::string name;
    std::string make;  // command writing the appended stream
  };
  const Case cases[] = {
      {"vorbis at another rate",
       "sox -n -r 22050 -c 2 " + q(dir / "second.ogg") + " synth 0.5 sine 880"},
      {"opus", "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=880:duration=0.5"
               " -c:a libopus -f ogg " + q(dir / "second.ogg")},
  };
  // The first stream has one channel, so its mono mix and both of its FirstTwo channels are the
  // same samples. One decode of the file alone thus serves as the reference for all the
  // comparisons below.
  auto first = decode_audio(dir / "first.ogg", ChannelMode::FirstTwo);
  ASSERT_TRUE(first.ok()) << first.error().full();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.make);
    // Ogg streams are chained by plain concatenation. Both second.ogg and chained.ogg are
    // overwritten for each case, so the file must be built after the case's command has run.
    write_file(dir / "chained.ogg", read_file(dir / "first.ogg") + read_file(dir / "second.ogg"));
    auto mono = decode_audio_mono(dir / "chained.ogg");
    ASSERT_TRUE(mono.ok()) << mono.error().full();
    EXPECT_EQ(mono->rate, 44100u);
    EXPECT_EQ(mono->samples, first->first);
    auto stereo = load_stereo_44k(dir / "chained.ogg");
    ASSERT_TRUE(stereo.ok()) << stereo.error().full();
    // The first stream is already at 44100 Hz, so no resampling takes place and the samples can be
    // compared exactly.
    EXPECT_EQ(stereo->left, first->first);
    EXPECT_EQ(stereo->right, first->second);
  }
}

TEST(DecodeAudio, ErrorTexts) {
  lirra_test::TempDir dir;
  write_file(dir / "text.wav", std::string(20000, 'x'));
  write_file(dir / "empty.wav", "");
  // The header is valid but no samples follow, so the format is recognized and the failure comes
  // later, with another message than for a file of plain text.
  write_file(dir / "nodata.wav", wav_bytes(1, 2, 44100, 16, ""));
  run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=32x32:rate=5:duration=1 -c:v ffv1 -f matroska " +
      q(dir / "video.mkv"));
  std::string noise(30000, '\0');
  // The fixed seed gives the same noise on every run, so whether the bytes happen to look like a
  // known format cannot change between runs.
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  write_file(dir / "noise.mp3", noise);

  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"missing.wav", "opening " + lirra::path_display(dir / "missing.wav")},
      {"text.wav", "unrecognized audio format"},
      {"empty.wav", "unrecognized audio format"},
      {"noise.mp3", "unrecognized audio format"},
      {"video.mkv", "no decodable audio track"},
      {"nodata.wav", "no audio decoded from " + lirra::path_display(dir / "nodata.wav")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_audio(dir / c.name, ChannelMode::FirstTwo);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message) << r.error().full();
  }
  auto missing = decode_audio_mono(dir / "missing.wav");
  ASSERT_FALSE(missing.ok());
  // The error chain runs from the outer message to the cause. Its size is asserted first because
  // the next line indexes the second entry.
  ASSERT_EQ(missing.error().chain().size(), 2u);
  EXPECT_EQ(missing.error().chain()[1], std::strerror(ENOENT));
}

// Decoding frame by frame into a sink gives the same samples in the same
// order, can be stopped after any piece, and fails as decoding whole does.
TEST(DecodeAudio, StreamHandsOverTheSameSamplesPieceByPiece) {
  lirra_test::TempDir dir;
  // 70000 frames are enough for every format here to arrive in more than one piece, which the
  // early stop below depends on: it needs a second call to refuse.
  const auto left = noise16(70000, 11), right = noise16(70000, 12);
  std::string stereo;
  for (size_t i = 0; i < left.size(); ++i) {
    put<int16_t>(stereo, left[i]);
    put<int16_t>(stereo, right[i]);
  }
  write_file(dir / "song.wav", wav_bytes(1, 2, 44100, 16, stereo));
  run("sox " + q(dir / "song.wav") + " -t flac " + q(dir / "song.flac"));
  run("sox " + q(dir / "song.wav") + " -t vorbis " + q(dir / "song.ogg"));
  for (const char* name : {"song.wav", "song.flac", "song.ogg"}) {
    SCOPED_TRACE(name);
    auto whole = decode_audio_mono(dir / name);
    ASSERT_TRUE(whole.ok()) << whole.error().full();
    std::vector<float> joined;
    size_t pieces = 0;
    auto r = decode_audio_mono_stream(dir / name, [&](std::span<const float> s, uint32_t rate) {
      EXPECT_EQ(rate, 44100u);
      joined.insert(joined.end(), s.begin(), s.end());
      ++pieces;
      return true;
    });
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The result carries two answers: ok() says that decoding did not fail, and the value is true
    // when the stream reached its end or false when the sink stopped it.
    EXPECT_TRUE(*r);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(joined, whole->samples);

    size_t calls = 0;
    auto stopped = decode_audio_mono_stream(dir / name, [&](std::span<const float>, uint32_t) {
      // The sink accepts the first piece and refuses the second. The count staying at 2 shows that
      // no further piece is handed over after a refusal.
      return ++calls < 2;
    });
    ASSERT_TRUE(stopped.ok());
    EXPECT_FALSE(*stopped);
    EXPECT_EQ(calls, 2u);
  }

  write_file(dir / "text.wav", std::string(20000, 'x'));
  write_file(dir / "nodata.wav", wav_bytes(1, 2, 44100, 16, ""));
  for (const char* name : {"text.wav", "nodata.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    auto whole = decode_audio_mono(dir / name);
    auto streamed = decode_audio_mono_stream(dir / name, [](std::span<const float>, uint32_t) {
      ADD_FAILURE() << "no samples expected";
      return true;
    });
    ASSERT_FALSE(whole.ok());
    ASSERT_FALSE(streamed.ok());
    // The entire chain is compared, causes included, so both ways of decoding have to fail alike,
    // and the sink must not have been called before the failure.
    EXPECT_EQ(streamed.error().chain(), whole.error().chain());
  }
}

TEST(DecodeAudio, RefusesSampleRatesOutsideTheSaneRangeBeforeConverting) {
  lirra_test::TempDir dir;
  // A few frames claiming each rate: 46 bytes at 1 Hz used to cost minutes.
  std::string frames;
  for (int i = 0; i < 8; ++i) put<int16_t>(frames, static_cast<int16_t>(i * 1000));
  // Both limits belong to the accepted range, so each is paired with its nearest refused
  // neighbour: 3999 with 4000, and 768001 with 768000.
  const std::pair<uint32_t, bool> cases[] = {
      {1, false}, {2, false}, {3999, false}, {4000, true}, {768000, true}, {768001, false}};
  for (auto [rate, ok] : cases) {
    SCOPED_TRACE(rate);
    const fs::path p = dir.path() / ("r" + std::to_string(rate) + ".wav");
    write_file(p, wav_bytes(1, 1, rate, 16, frames));
    auto mono = decode_audio_mono(p);
    auto stereo = load_stereo_44k(p);
    EXPECT_EQ(mono.ok(), ok);
    EXPECT_EQ(stereo.ok(), ok);
    if (ok) {
      ASSERT_TRUE(mono.ok()) << mono.error().full();
      EXPECT_EQ(mono->rate, rate);
      continue;
    }
    const std::string text = "unsupported sample rate: " + std::to_string(rate) +
                             " Hz (expected 4000 to 768000 Hz)";
    // The EXPECT_EQ checks on ok() let the test go on after a mismatch, so the error is read only
    // where there is one.
    if (!mono.ok()) { EXPECT_EQ(mono.error().message(), text); }
    if (!stereo.ok()) { EXPECT_EQ(stereo.error().message(), text); }
  }
}

TEST(DecodeAudio, RefusesWhatIsNotARegularFileWithoutBlocking) {
  lirra_test::TempDir dir;
  const fs::path fifo = dir.path() / "pipe.wav";
  // Opening a FIFO for reading normally waits until something opens it for writing, and nothing
  // here does. A decoder that simply opened the path would hang.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.wav");
  std::string frames;
  for (int i = 0; i < 64; ++i) put<int16_t>(frames, static_cast<int16_t>(i * 100));
  write_file(dir.path() / "real.wav", wav_bytes(1, 1, 22050, 16, frames));
  fs::create_symlink(dir.path() / "real.wav", dir.path() / "link.wav");

  // Each case runs off the test's thread, so that a hang fails the test
  // instead of stalling it.
  auto decode_soon = [](const fs::path& p) -> std::optional<lirra::Result<Mono>> {
    // The path is captured by value because the job may outlive this call when the wait runs out.
    auto job = std::async(std::launch::async, [p] { return decode_audio_mono(p); });
    if (job.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // A future from std::async waits for its job in its destructor, so returning with it still
      // here would block after all. Moving it into a detached thread leaves that wait to the
      // thread.
      std::thread([j = std::move(job)]() mutable { j.wait(); }).detach();
      return std::nullopt;
    }
    return job.get();
  };
  for (const fs::path& p : {fifo, dir.path() / "folder.wav", fs::path("/dev/zero"),
                            fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    auto r = decode_soon(p);
    ASSERT_TRUE(r.has_value()) << "decoding blocked";
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), "opening " + lirra::path_display(p));
    // The last entry of the chain is the cause. /dev/zero never ends and /dev/null is empty, but
    // both must be refused for what they are and not for what they contain.
    EXPECT_EQ(r->error().chain().back(), "not a regular file");
  }
  // A link to a regular file is read, and decoding still works after all that.
  for (const char* name : {"link.wav", "real.wav"}) {
    auto r = decode_soon(dir.path() / name);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error().full();
    EXPECT_EQ((*r)->samples.size(), 64u);
  }
}

// Raw AAC streams joined one after another, as players meet them in the
// wild: each part is at its own rate with its own channels, so every frame
// after the first part carries other settings than the track states.
struct JoinedPart {
  uint32_t rate;
  int channels;
  double hz;
};
// Rates, channel counts and pitches all differ, so a part handled with the first part's settings
// is heard at once: 22050 Hz samples taken as 44100 Hz would turn 660 Hz into 1320 Hz, and 48000
// Hz samples would turn 880 Hz into 808.5 Hz.
constexpr JoinedPart kJoinedParts[] = {{44100, 2, 440}, {22050, 1, 660}, {48000, 6, 880}};

// The tone's frequency over `seconds` of `s` from `at`, by its zero
// crossings.
double tone_hz(std::span<const float> s, uint32_t rate, double at, double seconds) {
  const auto from = static_cast<size_t>(at * rate);
  const auto n = static_cast<size_t>(seconds * rate);
  // A window that reaches past the end gives 0, which fails the pitch check instead of reading out
  // of bounds.
  if (from + n > s.size()) return 0;
  size_t crossings = 0;
  for (size_t i = from + 1; i < from + n; ++i) crossings += (s[i - 1] < 0) != (s[i] < 0);
  // In a window of 0.25 s, 220 crossings give 220 / 2 / 0.25 = 440 Hz. One crossing more or less
  // moves the result by 2 Hz, so the callers' tolerance of 8 Hz allows four.
  return static_cast<double>(crossings) / 2 / seconds;
}

// Returns only standard output and ignores the exit status, so a command that fails may give an
// empty or partial string. Appending by count keeps zero bytes, which raw sample output contains.
std::string stdout_of(const std::string& cmd) {
  std::string out;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
  }
  return out;
}

TEST(DecodeAudio, AStreamThatChangesItsRateKeepsEveryPartsTimeAndPitch) {
  lirra_test::TempDir dir;
  std::string joined;
  std::vector<double> part_seconds;  // each part's decoded length
  for (size_t i = 0; i < std::size(kJoinedParts); ++i) {
    const JoinedPart& p = kJoinedParts[i];
    const fs::path wav = dir / ("part" + std::to_string(i) + ".wav");
    const fs::path aac = dir / ("part" + std::to_string(i) + ".aac");
    run("sox -n -r " + std::to_string(p.rate) + " -c " + std::to_string(p.channels) + " " + q(wav) +
        " synth 2 sine " + std::to_string(p.hz) + " vol 0.5");
    run("ffmpeg -nostdin -y -i " + q(wav) + " -c:a aac " + q(aac));
    const std::string frames = stdout_of("ffprobe -v error -count_packets -show_entries "
                                         "stream=nb_read_packets -of default=nw=1:nk=1 " + q(aac));
    ASSERT_FALSE(frames.empty());
    // Each AAC packet decodes to 1024 frames at the part's own rate, so 88 packets at 44100 Hz
    // would last about 2.043 s. The encoder's padding makes a part longer than the 2 s of its
    // source, so the length is measured and not assumed.
    part_seconds.push_back(std::stod(frames) * 1024 / p.rate);
    // Every frame of a raw .aac stream has its own header with rate and channels, so joining the
    // bytes gives a stream that can still be decoded.
    joined += read_file(aac);
  }
  write_file(dir / "joined.aac", joined);

  auto mono = decode_audio_mono(dir / "joined.aac");
  ASSERT_TRUE(mono.ok()) << mono.error().full();
  std::vector<float> streamed;
  auto r = decode_audio_mono_stream(dir / "joined.aac", [&](std::span<const float> s, uint32_t rate) {
    EXPECT_EQ(rate, 44100u);
    streamed.insert(streamed.end(), s.begin(), s.end());
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(streamed, mono->samples);
  auto stereo = load_stereo_44k(dir / "joined.aac");
  ASSERT_TRUE(stereo.ok()) << stereo.error().full();

  // The track's rate is the first part's; every part keeps its length.
  EXPECT_EQ(mono->rate, 44100u);
  double total = 0;
  for (double s : part_seconds) total += s;
  // The parts' lengths are summed in seconds and turned into frames at the track's rate. The 3
  // frames of tolerance leave room for rounding where parts are converted, out of about six
  // seconds of sound.
  EXPECT_NEAR(static_cast<double>(mono->samples.size()), total * 44100, 3);
  EXPECT_EQ(stereo->left.size(), mono->samples.size());
  EXPECT_EQ(stereo->right.size(), mono->samples.size());

  // Each part's tone sounds at its own pitch through the middle of the part
  // and up to its end (its encoder's padding aside), so what follows a part
  // starts where it did.
  double start = 0;
  for (size_t i = 0; i < std::size(kJoinedParts); ++i) {
    const JoinedPart& p = kJoinedParts[i];
    SCOPED_TRACE("part at " + std::to_string(p.rate) + " Hz");
    // The second window starts 0.35 s before the part's end and lasts 0.25 s, so it stops 0.1 s
    // short of the end. If an earlier part came out too long or too short, these windows would
    // drift into a neighbour with another pitch.
    for (double at : {start + 0.5, start + part_seconds[i] - 0.35}) {
      EXPECT_NEAR(tone_hz(mono->samples, 44100, at, 0.25), p.hz, 8) << "at " << at << " s";
      EXPECT_NEAR(tone_hz(stereo->left, 44100, at, 0.25), p.hz, 8) << "at " << at << " s";
      EXPECT_NEAR(tone_hz(stereo->right, 44100, at, 0.25), p.hz, 8) << "at " << at << " s";
    }
    start += part_seconds[i];
  }
}

// Frames at the track's own rate take no detour: they are what the decoder
// delivers, bit for bit (its 32-bit floats unchanged; the mono mix their
// sum in channel order over the channel count).
TEST(DecodeAudio, AStreamThatKeepsItsRateIsDecodedAsTheDecoderDeliversIt) {
  lirra_test::TempDir dir;
  run("sox -n -r 44100 -c 2 " + q(dir / "song.wav") + " synth 3 sine 440 sine 660 vol 0.5");
  run("ffmpeg -nostdin -y -i " + q(dir / "song.wav") + " -c:a aac " + q(dir / "song.aac"));
  const std::string raw = stdout_of("ffmpeg -nostdin -v error -i " + q(dir / "song.aac") +
                                    " -f f32le -c:a pcm_f32le -");
  std::vector<float> left, right, mix;
  // The output is interleaved stereo in 32-bit floats, 8 bytes per frame, and an incomplete frame
  // at the end is left out. Copying with memcpy avoids reading floats from a char buffer at
  // unsuitable alignment.
  for (size_t at = 0; at + 8 <= raw.size(); at += 8) {
    float l, r;
    std::memcpy(&l, raw.data() + at, 4);
    std::memcpy(&r, raw.data() + at + 4, 4);
    left.push_back(l);
    right.push_back(r);
    float s = 0;
    s += l;
    s += r;
    mix.push_back(s / 2.0f);
  }
  // A raw AAC stream keeps the encoder's padding, so there must be more frames than the 3 s of the
  // source. This also stops the test if ffmpeg wrote nothing, before empty vectors are compared.
  ASSERT_GT(left.size(), 3u * 44100);

  auto mono = decode_audio_mono(dir / "song.aac");
  auto two = decode_audio(dir / "song.aac", ChannelMode::FirstTwo);
  ASSERT_TRUE(mono.ok()) << mono.error().full();
  ASSERT_TRUE(two.ok()) << two.error().full();
  EXPECT_TRUE(mono->samples == mix);
  EXPECT_TRUE(two->first == left);
  EXPECT_TRUE(two->second == right);
}

TEST(LoadStereo, StopIsAskedOnlyWhileConverting) {
  lirra_test::TempDir dir;
  std::string frames;
  // 12288 frames make three chunks of 4096, the numbers that the counts of calls below rest on.
  for (int i = 0; i < 3 * 4096; ++i) put<int16_t>(frames, static_cast<int16_t>(i % 3000));
  write_file(dir.path() / "48k.wav", wav_bytes(1, 1, 48000, 16, frames));
  write_file(dir.path() / "44k.wav", wav_bytes(1, 1, 44100, 16, frames));

  int asked = 0;
  // Answering yes to the second question gives a successful result without a value: stopping is
  // not an error, and the question is not asked again.
  auto stopped = load_stereo_44k(dir.path() / "48k.wav", [&] { return ++asked == 2; });
  ASSERT_TRUE(stopped.ok()) << stopped.error().full();
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(asked, 2);

  asked = 0;
  // This callback counts the questions and never asks to stop, since the count is never negative.
  auto converted = load_stereo_44k(dir.path() / "48k.wav", [&] { return ++asked < 0; });
  ASSERT_TRUE(converted.ok());
  ASSERT_TRUE(converted->has_value());
  // The mono source is duplicated into two channels, and each is converted in three chunks, hence
  // 3 * 2 = 6.
  EXPECT_EQ(asked, 6);  // three chunks per channel
  auto plain = load_stereo_44k(dir.path() / "48k.wav");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*converted)->left, plain->left);
  EXPECT_EQ((*converted)->right, plain->right);

  asked = 0;
  // This callback would stop at its first call, so getting a value back proves that it was not
  // asked: at 44100 Hz there is nothing to convert.
  auto as_is = load_stereo_44k(dir.path() / "44k.wav", [&] { return ++asked > 0; });
  ASSERT_TRUE(as_is.ok());
  ASSERT_TRUE(as_is->has_value());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ((*as_is)->left.size(), 3u * 4096);
}

}  // namespace
