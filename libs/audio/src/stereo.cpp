// Stereo loading at 44100 Hz over the decoder and the sinc converter.

#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"
#include "lirra/json.h"
#include "lirra/platform.h"

namespace audio {

using lirra::Error;
using lirra::Result;

namespace {

// Fills `out`; false when `stop` ended the conversion early.
Result<bool> load_into(const std::filesystem::path& path, const lirra::StopFn& stop,
                       const GrowthCheck& growth, Stereo& out) {
  LIRRA_TRY(DecodedAudio decoded, decode_audio(path, ChannelMode::FirstTwo, growth));
  if (decoded.first.empty()) return Error("no audio decoded from " + lirra::path_display(path));
  // Audio already at 44100 Hz is moved out as decoded: no converter runs and stop is not asked.
  if (decoded.rate == kStereoRate) {
    out.left = std::move(decoded.first);
    out.right = std::move(decoded.second);
    return true;
  }
  // The channels are converted one after the other, each with a converter of its own. The output
  // count depends only on input length and rates, so channels of equal length stay equal.
  LIRRA_TRY(std::optional<std::vector<float>> left,
            resample_to_rate(decoded.first, decoded.rate, kStereoRate, stop));
  if (!left) return false;
  out.left = std::move(*left);
  // Swapping with an empty vector releases the storage, which clear() would keep, before the right
  // channel's output is allocated.
  std::vector<float>().swap(decoded.first);  // the converted copy replaces it
  LIRRA_TRY(std::optional<std::vector<float>> right,
            resample_to_rate(decoded.second, decoded.rate, kStereoRate, stop));
  // A stop here leaves out with its left channel only, so a false result means out must be
  // discarded.
  if (!right) return false;
  out.right = std::move(*right);
  std::vector<float>().swap(decoded.second);
  return true;
}

}  // namespace

Result<Stereo> load_stereo_44k(const std::filesystem::path& path, const GrowthCheck& growth) {
  Stereo out;
  // An empty StopFn never ends the conversion early, so the bool carries no news and only errors
  // matter.
  LIRRA_TRY_VOID(load_into(path, lirra::StopFn(), growth, out));
  return out;
}

Result<std::optional<Stereo>> load_stereo_44k(const std::filesystem::path& path,
                                              const lirra::StopFn& stop,
                                              const GrowthCheck& growth) {
  Stereo out;
  LIRRA_TRY(bool finished, load_into(path, stop, growth, out));
  if (!finished) return std::optional<Stereo>();
  return std::optional<Stereo>(std::move(out));
}

}  // namespace audio
