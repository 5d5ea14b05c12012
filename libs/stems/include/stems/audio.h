// Stereo audio at 44100 Hz: loading and conversion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "lirra/error.h"

namespace stems {

// The rate of every StereoAudio.
inline constexpr uint32_t STEREO_RATE = 44100;

// Two channels of equal length at 44100 Hz, nominally in [-1, 1].
struct StereoAudio {
  std::vector<float> left;
  std::vector<float> right;
};

// Decodes a whole audio file and returns its first two channels at 44100 Hz.
// A mono file is duplicated into both channels; channels past the second are
// ignored. Another rate is converted channel by channel with resample_to_44k.
lirra::Result<StereoAudio> load_stereo_44k(const std::filesystem::path& path);

// Band-limited sinc conversion of one channel to 44100 Hz. The converter's
// delay and flush are kept: the result is longer than n × 44100 / rate.
lirra::Result<std::vector<float>> resample_to_44k(std::span<const float> samples, uint32_t rate);

}  // namespace stems
