// Audio input: decoding whole files to float samples and converting them to
// another sample rate with a band-limited sinc converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "lirra/error.h"

namespace amt {

// The input rate of the transcription model.
inline constexpr uint32_t kModelRate = 22050;

// Sample formats a decoded buffer can arrive in. Conversion to float:
//   U8  (x - 128) * 0.0078125
//   S16 x / 32767
//   S24 (x >> 8) / 8388607, the 24-bit value held left-justified in a 32-bit
//       word (the way the decoder delivers 24-bit sources)
//   S32 x * 2^-31
//   F32 x
//   F64 x rounded to float
// U16, U24, U32 and S8 are refused with "unsupported sample format {signal}".
enum class SampleFormat { U8, U16, U24, U32, S8, S16, S24, S32, F32, F64 };

// How the channels of a source become the result's channels.
//   MonoMix:  every channel of a frame summed in channel order, divided by the
//             channel count; only DecodedAudio::first is filled.
//   FirstTwo: first channel to `first`, second channel to `second` (the first
//             again for a mono source); further channels are ignored.
enum class ChannelMode { MonoMix, FirstTwo };

struct DecodedAudio {
  std::vector<float> first;   // mono mix, or left
  std::vector<float> second;  // right (FirstTwo only; same length as first)
  uint32_t rate = 0;          // the track's recorded sample rate
};

// One decoded buffer as raw bytes.
struct SampleBuffer {
  SampleFormat format = SampleFormat::F32;
  // Planar: one pointer per channel. Interleaved: planes[0] holds every
  // channel of frame 0, then every channel of frame 1, and so on.
  const uint8_t* const* planes = nullptr;
  bool interleaved = false;
  size_t channels = 0;
  size_t frames = 0;
  // The buffer's signal, only used to describe it in an error.
  uint32_t rate = 0;
  uint64_t channel_mask = 0;  // one bit per speaker position, 0 when unknown
};

// Text naming a buffer's signal, e.g. "44100 Hz, stereo".
std::string describe_signal(uint32_t rate, size_t channels, uint64_t channel_mask);

// Converts `buf` per the sample-format table and appends its frames to `out`
// according to `mode`. On an error nothing is appended.
lirra::Result<void> append_converted(const SampleBuffer& buf, ChannelMode mode,
                                     DecodedAudio& out);

// Decodes the first decodable audio track of a file of any container the
// decoder recognises by content (the file name plays no part).
lirra::Result<DecodedAudio> decode_audio(const std::filesystem::path& path, ChannelMode mode);

struct MonoAudio {
  std::vector<float> samples;
  uint32_t rate = 0;
};

// decode_audio with the channels mixed down to mono.
lirra::Result<MonoAudio> decode_audio_mono(const std::filesystem::path& path);

// Sinc converter settings.
inline constexpr size_t kResampleChunk = 4096;  // input frames per converter call
inline constexpr size_t kSincTaps = 128;
inline constexpr size_t kSincOversampling = 128;
inline constexpr float kSincCutoff = 0.95f;  // of the lower Nyquist frequency

// The converter's delay, in input samples. Output sample k is the source
// signal evaluated at input position k * rate_in / rate_out - 64, from the
// 128 input samples floor(k * rate_in / rate_out) - 127 .. floor(k * rate_in /
// rate_out) (zero before the start). A converter call on input chunk c
// (samples 4096c .. 4096c + 4095) yields exactly the outputs k whose
// floor(k * rate_in / rate_out) lies in that chunk, so after m calls it has
// yielded ceil(4096 * m * rate_out / rate_in) samples in all.
inline constexpr size_t kResampleDelay = 64;

// Converts `samples` at `rate` to `target_rate`: every full chunk of 4096
// samples, then the rest zero-padded to a chunk, then one chunk of zeros as a
// flush; returns everything the converter yielded, untrimmed, so the result
// has resampled_length(samples.size(), rate, target_rate) samples.
// Errors: "resampler init: {}", "resample: {}", "resample flush: {}".
lirra::Result<std::vector<float>> resample_to_rate(std::span<const float> samples, uint32_t rate,
                                                   uint32_t target_rate);

// resample_to_rate to the model rate, 22050 Hz.
lirra::Result<std::vector<float>> resample_to_model_rate(std::span<const float> samples,
                                                         uint32_t rate);

// Length of resample_to_rate's result for n input samples:
// ceil(4096 * (ceil(n / 4096) + 1) * target_rate / rate). Rates must be > 0.
uint64_t resampled_length(uint64_t n, uint32_t rate, uint32_t target_rate);

}  // namespace amt
