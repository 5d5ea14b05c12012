// Band-limited sinc sample-rate converter.
//
// The kernel is a sinc with cutoff 0.95 of the lower Nyquist frequency under a
// squared 4-term Blackman-Harris window 128 input samples wide. It is tabulated
// at 128 points per input sample and read with cubic (4-point Lagrange)
// interpolation. Each output's coefficients are scaled to sum to one, so a
// constant input passes unchanged.
//
// Positions are exact: output k sits at input position k * num / den - 64
// (num / den = rate_in / rate_out reduced), kept as an integer part and a
// numerator over den, so nothing drifts across chunks. When den is small the
// coefficient sets of all den phases are built once; otherwise each output's
// set is computed when needed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "audio/resample.h"

#include "audio/geometry.h"

// The converter's inner loop is compiled for AVX2 too and chosen at load
// time where the toolchain supports function multi-versioning.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define AMT_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define AMT_VECTOR_CLONES
#endif

namespace audio {
namespace {

constexpr size_t kHistory = kSincTaps - 1;
constexpr size_t kHalf = kSincTaps / 2;
constexpr uint64_t kMaxCachedPhases = 16384;
// Zero points beside each end of the table for the interpolation's neighbours.
constexpr size_t kPad = 2;

static_assert(kSincTaps % 16 == 0);

// The windowed sinc on a grid of kSincOversampling points per input sample.
class SincTable {
 public:
  explicit SincTable(double cutoff) {
    const size_t n = kSincTaps * kSincOversampling;  // span of the window, in points
    points_.assign(n + 1 + 2 * kPad, 0.0);
    for (size_t i = 0; i <= n; ++i) {
      const double t = static_cast<double>(i) / kSincOversampling - static_cast<double>(kHalf);
      points_[i + kPad] = kernel(t, cutoff);
    }
  }

  // The window: 4-term Blackman-Harris over [-64, 64], squared.
  static double window(double t) {
    constexpr double kPi = 3.141592653589793;
    const double x = (t + static_cast<double>(kHalf)) / static_cast<double>(kSincTaps);
    const double w = 0.35875 - 0.48829 * std::cos(2 * kPi * x) + 0.14128 * std::cos(4 * kPi * x) -
                     0.01168 * std::cos(6 * kPi * x);
    return w * w;
  }

  static double kernel(double t, double cutoff) {
    constexpr double kPi = 3.141592653589793;
    const double a = kPi * cutoff * t;
    const double sinc = a == 0.0 ? 1.0 : std::sin(a) / a;
    return cutoff * sinc * window(t);
  }

  // Coefficients of the 128 taps of an output at input position
  // w + phi - 64, where w is the index of the newest tap (tap 127) and
  // 0 <= phi < 1: coef[m] = h(phi + 63 - m), scaled to sum to one.
  void coefficients(double phi, float* coef) const {
    double raw[kSincTaps];
    double sum = 0.0;
    for (size_t m = 0; m < kSincTaps; ++m) {
      const double t = phi + static_cast<double>(kHalf - 1) - static_cast<double>(m);
      const double pos = (t + static_cast<double>(kHalf)) * kSincOversampling;
      const double fl = std::floor(pos);
      const double f = pos - fl;
      const size_t i = static_cast<size_t>(fl) + kPad;
      const double* p = &points_[i - 1];
      const double fm1 = f - 1.0, fm2 = f - 2.0, fp1 = f + 1.0;
      const double v = -f * fm1 * fm2 / 6.0 * p[0] + fp1 * fm1 * fm2 / 2.0 * p[1] -
                       fp1 * f * fm2 / 2.0 * p[2] + fp1 * f * fm1 / 6.0 * p[3];
      raw[m] = v;
      sum += v;
    }
    for (size_t m = 0; m < kSincTaps; ++m) coef[m] = static_cast<float>(raw[m] / sum);
  }

 private:
  std::vector<double> points_;
};

inline float dot_taps(const float* x, const float* c) {
  // Sixteen independent partial sums, so the compiler keeps them in vector
  // registers (two or four chains) without reordering any single sum.
  constexpr size_t kLanes = 16;
  float acc[kLanes] = {};
  for (size_t m = 0; m < kSincTaps; m += kLanes) {
    for (size_t l = 0; l < kLanes; ++l) acc[l] += x[m + l] * c[m + l];
  }
  for (size_t l = 0; l < kLanes / 2; ++l) acc[l] += acc[l + kLanes / 2];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

struct Position {
  uint64_t whole = 0;  // floor of the position, in input samples
  uint64_t frac = 0;   // remainder, over den
};

// Outputs from precomputed phase coefficients for every position before
// `end`; `base` is the input index of buf[kHistory]. Returns the count.
AMT_VECTOR_CLONES
size_t run_cached(const float* buf, const float* phases, Position& pos, uint64_t step_whole,
                  uint64_t step_frac, uint64_t den, uint64_t base, uint64_t end, float* out) {
  size_t n = 0;
  uint64_t whole = pos.whole, frac = pos.frac;
  while (whole < end) {
    const float* x = buf + (whole - base);  // taps whole - 127 .. whole
    out[n++] = dot_taps(x, phases + frac * kSincTaps);
    whole += step_whole;
    frac += step_frac;
    if (frac >= den) {
      frac -= den;
      ++whole;
    }
  }
  pos.whole = whole;
  pos.frac = frac;
  return n;
}

class SincConverter {
 public:
  SincConverter(uint32_t rate, uint32_t target)
      : table_(cutoff_for(static_cast<double>(target) / static_cast<double>(rate))) {
    const uint64_t g = std::gcd(static_cast<uint64_t>(rate), static_cast<uint64_t>(target));
    num_ = rate / g;
    den_ = target / g;
    buf_.assign(kHistory + kResampleChunk, 0.0f);
    if (den_ <= kMaxCachedPhases) {
      phases_.resize(den_ * kSincTaps);
      for (uint64_t p = 0; p < den_; ++p) {
        table_.coefficients(static_cast<double>(p) / static_cast<double>(den_),
                            &phases_[p * kSincTaps]);
      }
    } else {
      scratch_.resize(kSincTaps);
    }
  }

  static float cutoff_for(double ratio) {
    float cutoff = kSincCutoff;
    if (ratio < 1.0) cutoff *= static_cast<float>(ratio);
    return cutoff;
  }

  // Takes one chunk of at most 4096 frames (zero-padded to 4096) and appends
  // the outputs whose position falls in it.
  lirra::Result<void> process(std::span<const float> chunk, std::vector<float>& out) {
    if (chunk.size() > kResampleChunk) {
      return lirra::Error("chunk of " + std::to_string(chunk.size()) + " frames exceeds " +
                          std::to_string(kResampleChunk));
    }
    std::memmove(buf_.data(), buf_.data() + kResampleChunk, kHistory * sizeof(float));
    if (!chunk.empty()) std::memcpy(buf_.data() + kHistory, chunk.data(), chunk.size() * sizeof(float));
    std::fill(buf_.begin() + static_cast<ptrdiff_t>(kHistory + chunk.size()), buf_.end(), 0.0f);

    const uint64_t base = consumed_;
    const uint64_t end = consumed_ + kResampleChunk;
    consumed_ = end;
    if (pos_.whole >= end) return lirra::Ok();
    // Outputs in this chunk: those k with floor(k * num / den) < end, less
    // those already produced.
    const uint64_t total = ceil_scaled(end);
    const size_t count = static_cast<size_t>(total - produced_);
    const size_t at = out.size();
    out.resize(at + count);
    size_t made = 0;
    if (!phases_.empty()) {
      made = run_cached(buf_.data(), phases_.data(), pos_, num_ / den_, num_ % den_, den_, base,
                        end, out.data() + at);
    } else {
      while (pos_.whole < end) {
        table_.coefficients(static_cast<double>(pos_.frac) / static_cast<double>(den_),
                            scratch_.data());
        out[at + made++] = dot_taps(buf_.data() + (pos_.whole - base), scratch_.data());
        advance();
      }
    }
    produced_ += made;
    if (made != count) {
      out.resize(at + made);
      return lirra::Error("internal position mismatch");
    }
    return lirra::Ok();
  }

 private:
  // ceil(a * den / num) without overflow: the number of outputs whose
  // position floor(k * num / den) lies below a.
  uint64_t ceil_scaled(uint64_t a) const {
    const uint64_t q = a / num_, r = a % num_;
    return q * den_ + (r * den_ + num_ - 1) / num_;
  }

  void advance() {
    pos_.whole += num_ / den_;
    pos_.frac += num_ % den_;
    if (pos_.frac >= den_) {
      pos_.frac -= den_;
      ++pos_.whole;
    }
  }

  SincTable table_;
  uint64_t num_ = 1, den_ = 1;
  Position pos_;
  uint64_t consumed_ = 0;  // input samples taken so far (whole chunks)
  uint64_t produced_ = 0;  // outputs yielded so far
  std::vector<float> buf_;     // 127 samples of history, then the current chunk
  std::vector<float> phases_;  // den sets of 128 coefficients, when cached
  std::vector<float> scratch_;
};

}  // namespace

uint64_t resampled_length(uint64_t n, uint32_t rate, uint32_t target_rate) {
  const uint64_t g = std::gcd(static_cast<uint64_t>(rate), static_cast<uint64_t>(target_rate));
  const uint64_t num = rate / g, den = target_rate / g;
  const uint64_t calls = (n + kResampleChunk - 1) / kResampleChunk + 1;
  const uint64_t a = calls * kResampleChunk;
  const uint64_t q = a / num, r = a % num;
  return q * den + (r * den + num - 1) / num;
}

lirra::Result<void> check_sample_rate(uint32_t rate) {
  if (rate < kMinSampleRate || rate > kMaxSampleRate) {
    return lirra::Error("unsupported sample rate: " + std::to_string(rate) + " Hz (expected " +
                        std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
                        " Hz)");
  }
  return lirra::Ok();
}

namespace {

// The conversion behind both entry points: false when `stop` ended it early.
lirra::Result<bool> convert(std::span<const float> samples, uint32_t rate, uint32_t target_rate,
                            const lirra::StopFn& stop, std::vector<float>& out) {
  if (rate == 0) return lirra::Error("resampler init: source sample rate is 0");
  if (target_rate == 0) return lirra::Error("resampler init: resampling ratio must be positive");
  LIRRA_TRY_VOID(check_sample_rate(rate));
  const uint64_t length = resampled_length(samples.size(), rate, target_rate);
  if (length > kMaxConvertedSeconds * target_rate) {
    return lirra::Error("the converted audio would last more than " +
                        std::to_string(kMaxConvertedSeconds / 3600) + " hours");
  }
  SincConverter conv(rate, target_rate);

  out.reserve(static_cast<size_t>(length));
  auto stopped = [&] { return stop && stop(); };
  size_t at = 0;
  for (; samples.size() - at >= kResampleChunk; at += kResampleChunk) {
    if (stopped()) return false;
    if (auto r = conv.process(samples.subspan(at, kResampleChunk), out); !r) {
      return lirra::Error("resample: " + r.error().message());
    }
  }
  if (at < samples.size()) {
    if (stopped()) return false;
    if (auto r = conv.process(samples.subspan(at), out); !r) {
      return lirra::Error("resample: " + r.error().message());
    }
  }
  if (auto r = conv.process({}, out); !r) {
    return lirra::Error("resample flush: " + r.error().message());
  }
  return true;
}

}  // namespace

struct StreamResampler::Impl {
  Impl(uint32_t rate, uint32_t target) : conv(rate, target), limit(kMaxConvertedSeconds * target) {
    pending.reserve(kResampleChunk);
  }

  lirra::Result<void> bounded(const std::vector<float>& out, size_t at) {
    produced += out.size() - at;
    if (produced > limit) {
      return lirra::Error("the converted audio would last more than " +
                          std::to_string(kMaxConvertedSeconds / 3600) + " hours");
    }
    return lirra::Ok();
  }

  SincConverter conv;
  uint64_t limit;
  uint64_t produced = 0;
  std::vector<float> pending;  // fewer than kResampleChunk samples not yet converted
  bool finished = false;
};

StreamResampler::StreamResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamResampler::~StreamResampler() = default;

lirra::Result<std::unique_ptr<StreamResampler>> StreamResampler::create(uint32_t rate,
                                                                        uint32_t target_rate) {
  if (rate == 0) return lirra::Error("resampler init: source sample rate is 0");
  if (target_rate == 0) return lirra::Error("resampler init: resampling ratio must be positive");
  LIRRA_TRY_VOID(check_sample_rate(rate));
  return std::unique_ptr<StreamResampler>(
      new StreamResampler(std::make_unique<Impl>(rate, target_rate)));
}

lirra::Result<void> StreamResampler::push(std::span<const float> samples, std::vector<float>& out) {
  Impl& s = *impl_;
  if (s.finished) return lirra::Error("resample: the signal has ended");
  const size_t at = out.size();
  // Complete the pending chunk first, then whole chunks straight from the input.
  if (!s.pending.empty()) {
    const size_t take = std::min(samples.size(), kResampleChunk - s.pending.size());
    s.pending.insert(s.pending.end(), samples.begin(), samples.begin() + static_cast<ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (s.pending.size() < kResampleChunk) return lirra::Ok();
    if (auto r = s.conv.process(s.pending, out); !r) {
      return lirra::Error("resample: " + r.error().message());
    }
    s.pending.clear();
  }
  for (; samples.size() >= kResampleChunk; samples = samples.subspan(kResampleChunk)) {
    if (auto r = s.conv.process(samples.first(kResampleChunk), out); !r) {
      return lirra::Error("resample: " + r.error().message());
    }
  }
  s.pending.assign(samples.begin(), samples.end());
  return s.bounded(out, at);
}

lirra::Result<void> StreamResampler::finish(std::vector<float>& out) {
  Impl& s = *impl_;
  if (s.finished) return lirra::Error("resample: the signal has ended");
  s.finished = true;
  const size_t at = out.size();
  if (!s.pending.empty()) {
    if (auto r = s.conv.process(s.pending, out); !r) {
      return lirra::Error("resample: " + r.error().message());
    }
    std::vector<float>().swap(s.pending);
  }
  if (auto r = s.conv.process({}, out); !r) {
    return lirra::Error("resample flush: " + r.error().message());
  }
  return s.bounded(out, at);
}

lirra::Result<std::optional<std::vector<float>>> resample_to_rate(std::span<const float> samples,
                                                                  uint32_t rate,
                                                                  uint32_t target_rate,
                                                                  const lirra::StopFn& stop) {
  std::vector<float> out;
  LIRRA_TRY(bool finished, convert(samples, rate, target_rate, stop, out));
  if (!finished) return std::optional<std::vector<float>>();
  return std::optional<std::vector<float>>(std::move(out));
}

lirra::Result<std::vector<float>> resample_to_rate(std::span<const float> samples, uint32_t rate,
                                                   uint32_t target_rate) {
  std::vector<float> out;
  LIRRA_TRY_VOID(convert(samples, rate, target_rate, lirra::StopFn(), out));
  return out;
}

lirra::Result<std::vector<float>> resample_to_model_rate(std::span<const float> samples,
                                                         uint32_t rate) {
  return resample_to_rate(samples, rate, kModelRate);
}

lirra::Result<std::vector<float>> resample_to_44k(std::span<const float> samples, uint32_t rate) {
  return resample_to_rate(samples, rate, kStereoRate);
}

}  // namespace audio
