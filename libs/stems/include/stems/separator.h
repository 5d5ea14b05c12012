// The stem separation library's face: the separation engine (its model
// sessions stay inside the library), its stem sets and segmented separation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/geometry.h"
#include "audio/types.h"
#include "lirra/error.h"
#include "lirra/progress.h"

namespace stems {

using lirra::ProgressFn;

// The segment framing of audio/geometry.h.
inline constexpr uint64_t SEGMENT_SAMPLES = audio::kSegmentSamples;
inline constexpr uint64_t HOP_SAMPLES = audio::kSegmentHop;
inline constexpr uint64_t RAMP_SAMPLES = audio::kRampSamples;

// Stem names in the order of the model's output.
inline constexpr std::array<std::string_view, audio::kStemCount> STEM_NAMES_4 = {"drums", "bass", "other", "vocals"};
inline constexpr std::array<std::string_view, 6> STEM_NAMES_6 = {"drums", "bass",   "other",
                                                                 "vocals", "guitar", "piano"};

// Segments of a song of n samples per channel: ceil(n / HOP_SAMPLES). A
// separation's progress counts one unit per segment and model.
uint64_t segment_count(uint64_t n);

class Separator;
namespace detail {
struct RunClock;
// Separator::separate, adding the time of each model run to `clock` (may be null).
lirra::Result<std::optional<std::vector<audio::Stem>>> separate(const Separator& separator,
                                                              const audio::Stereo& audio,
                                                              const ProgressFn& progress,
                                                              RunClock* clock);
}  // namespace detail

class Separator {
 public:
  Separator(Separator&&) noexcept;
  Separator& operator=(Separator&&) noexcept;
  ~Separator();

  // One model file, or a bag of four whose model m gives stem m.
  static lirra::Result<Separator> load(const std::vector<std::filesystem::path>& paths, bool gpu);

  // Splits `audio` into the stems of stem_names(), each as long as the input.
  // nullopt: the progress callback answered false (cancelled, no error).
  lirra::Result<std::optional<std::vector<audio::Stem>>> separate(const audio::Stereo& audio,
                                                                const ProgressFn& progress) const;

  std::span<const std::string_view> stem_names() const { return stem_names_; }
  // True only when every session really runs with the GPU execution provider.
  bool gpu() const { return gpu_; }
  // Whether the GPU was asked for when loading.
  bool gpu_requested() const { return gpu_requested_; }
  size_t session_count() const;

  // The loaded model sessions (inside the library).
  struct Sessions;

 private:
  Separator();
  friend struct SeparatorAccess;
  friend lirra::Result<std::optional<std::vector<audio::Stem>>> detail::separate(
      const Separator&, const audio::Stereo&, const ProgressFn&, detail::RunClock*);
  std::unique_ptr<Sessions> sessions_;
  std::span<const std::string_view> stem_names_;
  bool gpu_ = false;
  bool gpu_requested_ = false;
};

namespace detail {
// Time spent inside the model runs of one separation (for benchmarks).
struct RunClock {
  double model_seconds = 0;         // wall-clock time
  double model_thread_seconds = 0;  // CPU time of the calling thread
  uint64_t runs = 0;
};
// CPU time of the calling thread, in seconds.
double thread_cpu_seconds();

}  // namespace detail

}  // namespace stems
