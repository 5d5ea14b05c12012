// The separation engine: model sessions, stem sets and segmented separation.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/geometry.h"
#include "audio/types.h"
#include "lirra/error.h"
#include "lirra/ort.h"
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

// The execution provider appended when the GPU is allowed.
inline constexpr const char* WEBGPU_PROVIDER = "WebGPU";

// One input or output of a model as the runtime describes it.
struct ValueDesc {
  std::string name;
  bool is_tensor = false;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // -1 for a symbolic dimension
};

// A runtime session with the description of its inputs and outputs.
struct ModelSession {
  lirra::ort::Session session;
  std::vector<ValueDesc> inputs;
  std::vector<ValueDesc> outputs;
  // Whether the GPU execution provider was appended (false when it was not
  // asked for, or when appending it failed and the session runs on the CPU).
  bool on_gpu = false;
};

// Builds one session from a model file. With `gpu`, the WebGPU execution
// provider is appended; if that fails the session is built for the CPU.
lirra::Result<ModelSession> build_model_session(const std::filesystem::path& path, bool gpu);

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
  size_t session_count() const { return sessions_.size(); }

 private:
  friend struct SeparatorAccess;
  friend lirra::Result<std::optional<std::vector<audio::Stem>>> detail::separate(
      const Separator&, const audio::Stereo&, const ProgressFn&, detail::RunClock*);
  std::vector<ModelSession> sessions_;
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

// As build_model_session and Separator::load, with the name of the provider to
// append when `gpu` is set (tests pass a name the runtime does not know).
lirra::Result<ModelSession> build_model_session(const std::filesystem::path& path, bool gpu,
                                                const char* provider);
lirra::Result<Separator> load_separator(const std::vector<std::filesystem::path>& paths, bool gpu,
                                        const char* provider);
}  // namespace detail

}  // namespace stems
