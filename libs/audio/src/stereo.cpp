// Stereo loading at 44100 Hz over the decoder and the sinc converter.

#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace audio {

using lirra::Error;
using lirra::Result;

Result<Stereo> load_stereo_44k(const std::filesystem::path& path) {
  LIRRA_TRY(DecodedAudio decoded, decode_audio(path, ChannelMode::FirstTwo));
  if (decoded.first.empty()) return Error("no audio decoded from " + lirra::path_display(path));
  Stereo out;
  if (decoded.rate == kStereoRate) {
    out.left = std::move(decoded.first);
    out.right = std::move(decoded.second);
    return out;
  }
  LIRRA_TRY(out.left, resample_to_44k(decoded.first, decoded.rate));
  std::vector<float>().swap(decoded.first);  // the converted copy replaces it
  LIRRA_TRY(out.right, resample_to_44k(decoded.second, decoded.rate));
  std::vector<float>().swap(decoded.second);
  return out;
}

}  // namespace audio
