// Stereo loading at 44100 Hz over the transcription library's decoder and
// sinc converter.

#include "stems/audio.h"

#include "amt/audio.h"
#include "lirra/json.h"

namespace stems {

using lirra::Error;
using lirra::Result;

Result<std::vector<float>> resample_to_44k(std::span<const float> samples, uint32_t rate) {
  return amt::resample_to_rate(samples, rate, STEREO_RATE);
}

Result<StereoAudio> load_stereo_44k(const std::filesystem::path& path) {
  LIRRA_TRY(amt::DecodedAudio decoded, amt::decode_audio(path, amt::ChannelMode::FirstTwo));
  if (decoded.first.empty()) return Error("no audio decoded from " + lirra::path_display(path));
  StereoAudio out;
  if (decoded.rate == STEREO_RATE) {
    out.left = std::move(decoded.first);
    out.right = std::move(decoded.second);
    return out;
  }
  LIRRA_TRY(out.left, resample_to_44k(decoded.first, decoded.rate));
  decoded.first = {};  // the converted copy replaces it
  LIRRA_TRY(out.right, resample_to_44k(decoded.second, decoded.rate));
  return out;
}

}  // namespace stems
