// The audio every library passes around: one channel, two channels, and a
// named stem of a separated song.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio {

// One channel at the rate it carries.
struct Mono {
  std::vector<float> samples;
  uint32_t rate = 0;
};

// Two channels of equal length at 44100 Hz, nominally in [-1, 1].
struct Stereo {
  std::vector<float> left;
  std::vector<float> right;
};

// One separated stem, as long as the input.
struct Stem {
  Stereo audio;
  std::string name;
};

}  // namespace audio
