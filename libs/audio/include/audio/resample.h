// Sample-rate conversion with a band-limited sinc converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lirra/error.h"
#include "lirra/progress.h"

namespace audio {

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

// Source sample rates the converter accepts. A recorded rate outside this
// range is refused before anything is converted: a file claiming 1 Hz would
// otherwise turn a few bytes into gigabytes of output.
inline constexpr uint32_t kMinSampleRate = 4000;
inline constexpr uint32_t kMaxSampleRate = 768000;
// The longest converted signal, in seconds at the target rate.
inline constexpr uint64_t kMaxConvertedSeconds = 24 * 3600;

// Refuses a rate outside [kMinSampleRate, kMaxSampleRate]:
// "unsupported sample rate: {rate} Hz (expected 4000 to 768000 Hz)".
lirra::Result<void> check_sample_rate(uint32_t rate);

// Converts `samples` at `rate` to `target_rate`: every full chunk of 4096
// samples, then the rest zero-padded to a chunk, then one chunk of zeros as a
// flush; returns everything the converter yielded, untrimmed, so the result
// has resampled_length(samples.size(), rate, target_rate) samples.
// Errors: check_sample_rate's text for the source rate, "the converted
// audio would last more than 24 hours" past kMaxConvertedSeconds (before any
// memory is taken), "resampler init: {}", "resample: {}", "resample flush: {}".
lirra::Result<std::vector<float>> resample_to_rate(std::span<const float> samples, uint32_t rate,
                                                   uint32_t target_rate);

// As above, asking `stop` before every chunk; nullopt when it answered true
// (the part converted so far is dropped).
lirra::Result<std::optional<std::vector<float>>> resample_to_rate(std::span<const float> samples,
                                                                  uint32_t rate,
                                                                  uint32_t target_rate,
                                                                  const lirra::StopFn& stop);

// The same conversion for a signal that arrives in pieces, e.g. while it is
// still being decoded. push() converts every whole chunk of 4096 samples
// present so far and keeps the rest; finish() converts the rest zero-padded
// to a chunk, then the flush. Whatever the pieces, the outputs appended in
// all equal resample_to_rate's result for the whole signal: output k depends
// only on the chunks up to the one holding floor(k * rate / target_rate).
class StreamResampler {
 public:
  // Errors as resample_to_rate's for the rates.
  static lirra::Result<std::unique_ptr<StreamResampler>> create(uint32_t rate,
                                                                uint32_t target_rate);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // Appends the outputs of the whole chunks `samples` completes. Errors:
  // "resample: {}", and "the converted audio would last more than 24 hours"
  // once the output passes kMaxConvertedSeconds.
  lirra::Result<void> push(std::span<const float> samples, std::vector<float>& out);
  // Appends the last outputs; nothing may be pushed afterwards. Errors:
  // "resample: {}", "resample flush: {}", the 24-hour bound.
  lirra::Result<void> finish(std::vector<float>& out);

 private:
  struct Impl;
  explicit StreamResampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// resample_to_rate to the transcription model's rate.
lirra::Result<std::vector<float>> resample_to_model_rate(std::span<const float> samples,
                                                         uint32_t rate);

// resample_to_rate to the separation model's rate, 44100 Hz.
lirra::Result<std::vector<float>> resample_to_44k(std::span<const float> samples, uint32_t rate);

// Length of resample_to_rate's result for n input samples:
// ceil(4096 * (ceil(n / 4096) + 1) * target_rate / rate). Rates must be > 0.
uint64_t resampled_length(uint64_t n, uint32_t rate, uint32_t target_rate);

}  // namespace audio
