// 16-bit PCM stereo WAV files at 44100 Hz.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "lirra/error.h"
#include "lirra/files.h"
#include "audio/types.h"

namespace audio {

// The most frames whose sizes fit the 32-bit fields of a WAV header.
inline constexpr uint64_t WAV_MAX_FRAMES = 1073741814;

// One sample as written: clamped to [-1, 1], scaled by 32767, rounded half away
// from zero. NaN gives 0.
int16_t wav_sample(float x);

// Writes `audio` as a canonical 44-byte-header WAV file (PCM, 2 channels,
// 44100 Hz, 16 bits). The file appears complete or not at all
// (lirra::AtomicFile): an existing file is replaced whole or left as it was.
// Refuses channels of different lengths and more than WAV_MAX_FRAMES frames.
// A destination inside a lirra::Folder follows no link.
lirra::Result<void> write_wav_stereo16(const lirra::Destination& path, const Stereo& audio);
lirra::Result<void> write_wav_stereo16(const lirra::Destination& path,
                                       std::span<const float> left, std::span<const float> right);

}  // namespace audio
