// Audio input: decoding whole files to float samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/types.h"
#include "lirra/error.h"
#include "lirra/progress.h"

namespace audio {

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

// A track's recorded rate and its length in frames at that rate.
struct AudioLength {
  uint32_t rate = 0;
  uint64_t frames = 0;
  double seconds() const { return rate ? static_cast<double>(frames) / rate : 0.0; }
};

// Asked by a decode before it keeps frames that the container does not
// vouch for: every frame when it states no length (none at all, or only one
// the demuxer guessed from the bit rate or the timestamps), else the frames
// past the stated length. It receives the track's rate and the frames
// decoded so far, the ones about to be kept included; an error ends the
// decode with that error, unchanged. Every decode below takes one; an empty
// one asks nothing.
using GrowthCheck = std::function<lirra::Result<void>(const AudioLength& decoded)>;

// Decodes the first decodable audio track of a file of any container the
// decoder recognises by content (the file name plays no part), to its end. A
// length the container states only trims what a lossy codec pads its last
// frame with: up to 8192 frames past it are dropped when the track ends
// there, and a track that goes on further is kept whole (the statement was
// wrong). Lossless codecs pad nothing, so for them nothing is dropped.
lirra::Result<DecodedAudio> decode_audio(const std::filesystem::path& path, ChannelMode mode,
                                         const GrowthCheck& growth = {});

// decode_audio with the channels mixed down to mono.
lirra::Result<Mono> decode_audio_mono(const std::filesystem::path& path,
                                      const GrowthCheck& growth = {});

// Receives the mono mix while it is decoded: the track's recorded rate and the
// next samples, in order. Answering false stops the decoding.
using MonoSink = std::function<bool(std::span<const float> samples, uint32_t rate)>;

// decode_audio_mono, handing each decoded frame's samples to `sink` as soon
// as they exist instead of keeping them; the pieces joined equal
// decode_audio_mono's samples. False when `sink` stopped it. Errors are
// decode_audio_mono's, at the point where it meets them (an error after some
// samples were handed over, or "no audio decoded from {path}" at the end
// when none were).
lirra::Result<bool> decode_audio_mono_stream(const std::filesystem::path& path,
                                             const MonoSink& sink, const GrowthCheck& growth = {});

// The length of the track decode_audio would decode, as its container states
// it (or the demuxer estimates it from the bit rate); for PCM capped at what
// the file's size can hold. Nothing is decoded. Errors are decode_audio's for a
// file it cannot open, and "unknown length" when nothing states one.
lirra::Result<AudioLength> probe_audio_length(const std::filesystem::path& path);

// Decodes a whole audio file and returns its first two channels at 44100 Hz.
// A mono file is duplicated into both channels; channels past the second are
// ignored. Another rate is converted channel by channel with resample_to_rate.
lirra::Result<Stereo> load_stereo_44k(const std::filesystem::path& path,
                                      const GrowthCheck& growth = {});
// As above, asking `stop` before every chunk the converter takes (never when
// the file is at 44100 Hz already); nullopt when it answered true.
lirra::Result<std::optional<Stereo>> load_stereo_44k(const std::filesystem::path& path,
                                                     const lirra::StopFn& stop,
                                                     const GrowthCheck& growth = {});

}  // namespace audio
