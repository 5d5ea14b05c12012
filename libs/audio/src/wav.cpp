// 16-bit PCM stereo WAV writer.

#include "audio/wav.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "audio/geometry.h"
#include "lirra/files.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace audio {

using lirra::Error;
using lirra::Result;

namespace {

// A multiple of the 4-byte frame: 2048 frames fill the buffer exactly.
constexpr size_t BUFFER_BYTES = 8192;

// WAV fields are little-endian; shifting bytes out gives that order on any host.
void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

// The RIFF size counts everything after its own 8 bytes, hence 36 of the 44 header bytes plus the
// data: 1000 frames give 4000 data bytes and a RIFF size of 4036.
std::array<unsigned char, 44> header(uint32_t data_bytes) {
  std::array<unsigned char, 44> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);             // PCM
  put_u16(h.data() + 22, 2);             // channels
  put_u32(h.data() + 24, kStereoRate);   // frames per second
  put_u32(h.data() + 28, kStereoRate * 4);
  put_u16(h.data() + 32, 4);             // bytes per frame
  put_u16(h.data() + 34, 16);            // bits per sample
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

}  // namespace

int16_t wav_sample(float x) {
  // Without this test the clamp would turn NaN into -1, a full-scale click, because std::max keeps
  // its first argument when the comparison is false.
  if (std::isnan(x)) return 0;
  const float y = std::min(1.0f, std::max(-1.0f, x));
  // Scaling by 32767 keeps both signs symmetric: -1 becomes -32767, and -32768 is never produced.
  // Halves round away from zero, so 0.5 gives 16383.5 and then 16384.
  const float v = y * 32767.0f;
  return static_cast<int16_t>(std::round(v));
}

Result<void> write_wav_stereo16(const lirra::Destination& path, const Stereo& audio) {
  return write_wav_stereo16(path, audio.left, audio.right);
}

Result<void> write_wav_stereo16(const lirra::Destination& path, std::span<const float> left,
                                std::span<const float> right) {
  const std::string shown = lirra::path_display(path.path());
  // Both length checks come before the file is opened, so refused input creates nothing.
  if (left.size() != right.size()) {
    return Error("writing " + shown + ": stereo channels differ in length (" +
                 std::to_string(left.size()) + " and " + std::to_string(right.size()) + ")");
  }
  if (left.size() > WAV_MAX_FRAMES) {
    return Error("writing " + shown + ": " + std::to_string(left.size()) +
                 " frames are more than a WAV file holds (" + std::to_string(WAV_MAX_FRAMES) + ")");
  }
  // The frame limit must keep this product, plus the header's 36, within 32 bits.
  const uint32_t data_bytes = static_cast<uint32_t>(left.size() * 4);

  // The data goes to an unnamed file that takes the name once complete.
  auto opened = lirra::AtomicFile::open(path);
  if (!opened.ok()) return std::move(opened).error().context("creating " + shown);
  lirra::AtomicFile file = std::move(opened).value();

  const auto head = header(data_bytes);
  if (auto r = file.write(head.data(), head.size()); !r.ok()) {
    return std::move(r).error().context("creating " + shown);
  }

  unsigned char buffer[BUFFER_BYTES];
  size_t used = 0;
  for (size_t i = 0; i < left.size(); ++i) {
    // Flushes only when another frame would not fit, so the first flush comes at frame 2049.
    if (used + 4 > BUFFER_BYTES) {
      LIRRA_TRY_VOID(file.write(buffer, used));
      used = 0;
    }
    put_u16(buffer + used, static_cast<uint16_t>(wav_sample(left[i])));
    put_u16(buffer + used + 2, static_cast<uint16_t>(wav_sample(right[i])));
    used += 4;
  }
  // Writes the remainder, which is a full buffer after exactly 2048 frames and zero bytes for
  // empty audio, leaving just the header.
  LIRRA_TRY_VOID(file.write(buffer, used));
  if (auto r = file.commit(); !r.ok()) return std::move(r).error().context("creating " + shown);
  return {};
}

}  // namespace audio
