// Segmented separation: overlapping model segments joined by weighted
// overlap-add.
//
// Segment c starts at c × HOP and covers SEGMENT_SAMPLES samples. Its output is
// weighted by w (linear ramps of RAMP_SAMPLES points at both ends), added up
// and divided by the summed weights. Because HOP > RAMP, a sample is covered
// by at most two segments, and once segment c has been added every sample
// before (c + 1) × HOP is final. Each segment's output is therefore folded
// straight into the result: the part shared with the previous segment and the
// part it covers alone are divided by their weight sums at once, while the
// part it shares with the next segment is kept as a partial sum in the result
// buffer until then. The arithmetic per sample is the plain overlap-add one:
// sum = 0 + y_prev × w_prev + y × w, weights = 0 + w_prev + w, and
// result = sum / max(weights, 1e-8).


#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "lirra/stopwatch.h"
#include "lirra/platform.h"
#include "session.h"

namespace stems {

namespace ort = lirra::ort;
using lirra::Error;
using lirra::Result;

namespace {

constexpr float WEIGHT_FLOOR = 1e-8f;
constexpr size_t SEG = SEGMENT_SAMPLES;
constexpr size_t HOP = HOP_SAMPLES;
constexpr size_t RAMP = RAMP_SAMPLES;
// The weights are exactly 1 from here up to and including HOP.
constexpr size_t FLAT_BEGIN = RAMP - 1;

std::vector<float> weight_table() {
  std::vector<float> w(SEG, 1.0f);
  const float divisor = static_cast<float>(RAMP - 1);
  for (size_t k = 0; k < RAMP; ++k) {
    const float v = static_cast<float>(k) / divisor;
    w[k] = v;
    w[SEG - 1 - k] = v;
  }
  return w;
}

// Folds one segment's output y (samples 0 … len − 1) into `out`, which starts
// at the segment's first sample. `first` marks segment 0, which shares nothing
// with an earlier one.
void fold_segment(float* out, const float* y, const float* w, size_t len, bool first) {
  size_t j = 0;
  if (!first) {
    // Shared with the previous segment, whose partial sum `out` holds.
    const size_t end = std::min(len, RAMP);
    for (; j < end; ++j) {
      const float weights = std::max(w[j + HOP] + w[j], WEIGHT_FLOOR);
      out[j] = (out[j] + y[j] * w[j]) / weights;
    }
  }
  // Covered by this segment alone: the rising ramp (first segment only), then
  // weight 1, where sum / weights is the value itself.
  const size_t rise_end = std::min(len, FLAT_BEGIN);
  for (; j < rise_end; ++j) {
    const float weights = std::max(w[j], WEIGHT_FLOOR);
    out[j] = (0.0f + y[j] * w[j]) / weights;
  }
  const size_t flat_end = std::min(len, HOP);
  for (; j < flat_end; ++j) out[j] = 0.0f + y[j];
  // Shared with the next segment: partial sum only.
  for (; j < len; ++j) out[j] = 0.0f + y[j] * w[j];
}

// Storage for a result channel of n samples, filled segment by segment.
void reserve_channel(std::vector<float>& v, size_t n) {
  v.reserve(n);
  // A long song's stems are hundreds of megabytes.
  lirra::advise_large_pages(v.data(), n * sizeof(float));
}

// Runs one model on a segment and returns its "stems" output after checking
// that it holds at least `stems_needed` stems of two channels of SEG samples.
struct StemsOutput {
  std::vector<ort::Value> values;  // keeps the data alive
  const float* data = nullptr;
};

Result<StemsOutput> run_segment(const ModelSession& model, float* segment, size_t stems_needed,
                                detail::RunClock* clock) {
  const OrtApi& a = ort::A();
  LIRRA_TRY(ort::Value input, ort::float_tensor(segment, 2 * SEG, {1, 2, static_cast<int64_t>(SEG)}));
  std::vector<const char*> out_names;
  size_t stems_index = model.outputs.size();
  for (size_t i = 0; i < model.outputs.size(); ++i) {
    out_names.push_back(model.outputs[i].name.c_str());
    if (stems_index == model.outputs.size() && model.outputs[i].name == "stems") stems_index = i;
  }
  if (stems_index == model.outputs.size()) return Error("ort: the model has no output \"stems\"");

  const char* in_names[] = {"mix"};
  const OrtValue* inputs[] = {input.get()};
  std::vector<OrtValue*> raw(out_names.size(), nullptr);
  const lirra::Stopwatch started;
  const double cpu_started = clock ? detail::thread_cpu_seconds() : 0.0;
  OrtStatus* st = a.Run(model.session.get(), nullptr, in_names, inputs, 1, out_names.data(),
                        out_names.size(), raw.data());
  if (clock) {
    clock->model_seconds +=
        started.seconds();
    clock->model_thread_seconds += detail::thread_cpu_seconds() - cpu_started;
    ++clock->runs;
  }
  StemsOutput result;
  for (OrtValue* v : raw) result.values.emplace_back(v);
  LIRRA_TRY_VOID(ort::check(st));

  OrtValue* stems = result.values[stems_index].get();
  if (!stems) return Error("ort: the model returned no \"stems\" value");
  LIRRA_TRY(ort::TensorShape shape, ort::tensor_shape(stems));
  LIRRA_TRY(result.data, ort::float_data(stems, shape.dims));
  if (shape.dims.size() < 4) {
    return Error("ort: output \"stems\" has shape " + ort::dims_text(shape.dims) +
                 ", expected [1, stems, 2, " + std::to_string(SEG) + "]");
  }
  const size_t needed = stems_needed * 2 * SEG;
  if (shape.element_count() < needed) {
    return Error("ort: output \"stems\" of shape " + ort::dims_text(shape.dims) + " holds " +
                 std::to_string(shape.element_count()) + " values, expected at least " +
                 std::to_string(needed));
  }
  return result;
}

}  // namespace

double detail::thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Result<std::optional<std::vector<audio::Stem>>> Separator::separate(const audio::Stereo& audio,
                                                                  const ProgressFn& progress) const {
  return detail::separate(*this, audio, progress, nullptr);
}

Result<std::optional<std::vector<audio::Stem>>> detail::separate(const Separator& separator,
                                                               const audio::Stereo& audio,
                                                               const ProgressFn& progress,
                                                               RunClock* clock) {
  const auto& sessions = separator.sessions_->list;
  const auto& stem_names = separator.stem_names_;
  const size_t n = audio.left.size();
  if (n == 0) return Error("empty input");
  if (audio.right.size() != n) {
    return Error("stereo channels differ in length (" + std::to_string(n) + " and " +
                 std::to_string(audio.right.size()) + ")");
  }
  const ort::WorkingMemoryRelease release;  // the runs' memory, once they are done
  const std::vector<float> w = weight_table();
  const uint64_t segments = segment_count(n);
  const uint64_t models = sessions.size();
  const uint64_t total = models * segments;
  const size_t stem_count = stem_names.size();

  std::vector<audio::Stem> result(stem_count);
  for (size_t s = 0; s < stem_count; ++s) {
    result[s].name = stem_names[s];
    reserve_channel(result[s].audio.left, n);
    reserve_channel(result[s].audio.right, n);
  }
  std::vector<float> segment(2 * SEG);

  for (uint64_t c = 0; c < segments; ++c) {
    const size_t start = c * HOP;
    const size_t len = std::min(n - start, SEG);
    std::fill(segment.begin(), segment.end(), 0.0f);
    std::memcpy(segment.data(), audio.left.data() + start, len * sizeof(float));
    std::memcpy(segment.data() + SEG, audio.right.data() + start, len * sizeof(float));

    for (uint64_t m = 0; m < models; ++m) {
      if (!progress(c * models + m, total)) return std::optional<std::vector<audio::Stem>>();
      // One model gives every stem; in a bag, model m gives stem m only.
      const size_t first_stem = models == 1 ? 0 : m;
      const size_t end_stem = models == 1 ? stem_count : m + 1;
      LIRRA_TRY(StemsOutput out, run_segment(sessions[m], segment.data(), end_stem, clock));
      for (size_t s = first_stem; s < end_stem; ++s) {
        const float* y = out.data + s * 2 * SEG;
        result[s].audio.left.resize(start + len);
        result[s].audio.right.resize(start + len);
        fold_segment(result[s].audio.left.data() + start, y, w.data(), len, c == 0);
        fold_segment(result[s].audio.right.data() + start, y + SEG, w.data(), len, c == 0);
      }
    }
  }
  (void)progress(total, total);
  return std::optional<std::vector<audio::Stem>>(std::move(result));
}

}  // namespace stems
