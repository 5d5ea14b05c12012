/*
 * Checks the sample rate converter against expectations worked out here independently: an output
 * length formula, a slow double precision version of the filter, and the known results for
 * constants and tones. Inputs are built in memory, converted in one call, and compared sample by
 * sample or by level. Tests of level and pitch look only at the outputs steady_outputs() selects,
 * because near the ends the filter also covers silence outside the input. The later tests cover
 * refusals, stopping part way, and StreamResampler, whose create, push and finish sequence has to
 * give the same samples as the one-call conversion.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "audio/decode.h"
#include "audio/geometry.h"
#include "audio/resample.h"

using namespace audio;

namespace {

constexpr double kPi = 3.141592653589793;

// The phase is computed afresh from i, in double, so no rounding error builds up over the length,
// and it starts at zero, which lets a test predict any later sample with a plain sin().
std::vector<float> sine(size_t n, double freq, uint32_t rate, double amp) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * kPi * freq * i / rate));
  return v;
}

// The first and one-past-last output whose 128 taps all lie inside n input
// samples: floor(k * rate / target) in [127, n).
std::pair<size_t, size_t> steady_outputs(size_t n, uint32_t rate, uint32_t target) {
  // floor(k * rate / target) reaches 127 exactly when k >= 127 * target / rate, hence the rounding
  // up. From 44100 to 22050 that is 63.5, so 64: output 64 ends at input 128, while output 63 ends
  // at input 126 and still lacks a tap. The same reasoning makes last exclusive.
  const auto first = static_cast<size_t>(std::ceil(127.0 * target / rate));
  const auto last = static_cast<size_t>(std::ceil(static_cast<double>(n) * target / rate));
  return {first, last};
}

TEST(Resample, OutputLengthIsEveryCallsYieldUntrimmed) {
  struct Rates {
    uint32_t from, to;
  };
  // Equal rates are listed too: they get the same padded and flushed length as the others, not a
  // plain copy. 44099 to 44100 gives a ratio that hardly reduces, so the rounding up matters.
  const Rates rates[] = {{44100, 22050}, {48000, 22050}, {32000, 22050}, {16000, 22050},
                         {8000, 22050},  {96000, 22050}, {22050, 22050}, {48000, 44100},
                         {22050, 44100}, {44099, 44100}};
  // Lengths on both sides of a chunk boundary, where the number of calls steps up, and zero, where
  // only the flush yields output.
  const size_t lengths[] = {0, 1, 100, 4095, 4096, 4097, 8192, 12288, 12289};
  for (const auto& r : rates) {
    for (size_t n : lengths) {
      SCOPED_TRACE(std::to_string(r.from) + "->" + std::to_string(r.to) + " n=" + std::to_string(n));
      // Full chunks, a padded partial chunk when samples remain, then the flush.
      const uint64_t calls = (n + 4095) / 4096 + 1;
      // The division rounds up over the total, not per call. One sample from 44100 to 22050 takes
      // 2 calls, so 8192 * 22050 / 44100 = 4096 outputs; 4097 samples take 3 calls and give 6144.
      const uint64_t num = 4096 * calls * r.to;
      const uint64_t want = (num + r.from - 1) / r.from;
      std::vector<float> in(n, 0.25f);
      auto out = resample_to_rate(in, r.from, r.to);
      ASSERT_TRUE(out.ok()) << out.error().full();
      EXPECT_EQ(out->size(), want);
      EXPECT_EQ(resampled_length(n, r.from, r.to), want);
      // Longer than n * ratio by one to two chunks' worth.
      const double ratio = static_cast<double>(r.to) / r.from;
      const double extra = static_cast<double>(out->size()) - n * ratio;
      // The lower bound is met when n is a multiple of 4096 and only the flush is extra; n = 1
      // comes close to the upper one. The 1 on either side allows for rounding to whole samples.
      EXPECT_GE(extra, 4096 * ratio - 1);
      EXPECT_LE(extra, 8192 * ratio + 1);
    }
  }
  // A single sample at 44100 Hz: one padded chunk and the flush.
  auto one = resample_to_model_rate(std::vector<float>{1.0f}, 44100);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 4096u);
}

// A sinc shaped by a squared Blackman-Harris window, with t in input samples from the centre. The
// window spans t = -64 to 64, which x maps to 0 to 1; at t = 0 its four terms add up to 1.
double kernel(double t, double cutoff) {
  const double x = (t + 64.0) / 128.0;
  const double w = 0.35875 - 0.48829 * std::cos(2 * kPi * x) + 0.14128 * std::cos(4 * kPi * x) -
                   0.01168 * std::cos(6 * kPi * x);
  const double a = kPi * cutoff * t;
  return cutoff * (a == 0 ? 1.0 : std::sin(a) / a) * w * w;
}

// The windowed-sinc formula evaluated directly in double precision: output k
// at input position k * rate / target - 64 from the 128 inputs up to
// floor(k * rate / target), weights scaled to sum to one.
std::vector<double> direct(const std::vector<float>& x, uint32_t rate, uint32_t target, size_t count) {
  const double ratio = static_cast<double>(target) / rate;
  // Going down in rate, the cutoff shrinks with the ratio to stay below the new Nyquist frequency:
  // 44100 to 22050 gives about 0.475 of the source's. The product is taken in float and only then
  // widened, so it carries float rounding.
  const double cutoff = ratio < 1 ? static_cast<double>(0.95f * static_cast<float>(ratio)) : 0.95f;
  std::vector<double> out(count);
  for (size_t k = 0; k < count; ++k) {
    // Integer arithmetic splits the position exactly, so the fraction does not drift as k grows.
    // From 48000 to 22050, output 1 has whole = 2 and a remainder of 3900, so phi is about 0.177.
    const uint64_t whole = static_cast<uint64_t>(k) * rate / target;
    const double phi = static_cast<double>(static_cast<uint64_t>(k) * rate % target) / target;
    double acc = 0, wsum = 0;
    for (int m = 0; m < 128; ++m) {
      const int64_t j = static_cast<int64_t>(whole) - 127 + m;
      // The distance from input j to the output position whole + phi - 64. It runs from phi + 63
      // down to phi - 64, so it stays inside the window.
      const double w = kernel(phi + 63 - m, cutoff);
      wsum += w;
      // Inputs before the start or past the end count as zero, yet their weight is already in
      // wsum. The edges therefore fade rather than being scaled back up.
      if (j >= 0 && j < static_cast<int64_t>(x.size())) acc += w * x[static_cast<size_t>(j)];
    }
    out[k] = acc / wsum;
  }
  return out;
}

// Noise exercises the whole band at once, and 9000 samples make two full chunks and a padded one.
// The comparison covers the entire output, edges and flush included.
TEST(Resample, AgreesWithTheDirectFormula) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> x(9000);
  for (auto& v : x) v = d(rng);
  const std::pair<uint32_t, uint32_t> cases[] = {
      {44100, 22050}, {48000, 22050}, {32000, 22050}, {8000, 22050},
      {96000, 22050}, {22050, 22050}, {48000, 44100}, {44099, 44100}};
  for (auto [from, to] : cases) {
    SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
    auto out = resample_to_rate(x, from, to);
    ASSERT_TRUE(out.ok());
    const auto want = direct(x, from, to, out->size());
    double worst = 0;
    for (size_t k = 0; k < want.size(); ++k) worst = std::max(worst, std::fabs((*out)[k] - want[k]));
    EXPECT_LT(worst, 2e-6);
  }
}

// The weights must sum to one at each fractional position, or the level would ripple from output
// to output.
TEST(Resample, ConstantPassesAtUnityGain) {
  const size_t n = 20000;
  std::vector<float> in(n, 0.5f);
  for (uint32_t rate : {44100u, 48000u, 32000u, 8000u, 96000u, 22050u}) {
    SCOPED_TRACE(rate);
    auto out = resample_to_model_rate(in, rate);
    ASSERT_TRUE(out.ok());
    auto [first, last] = steady_outputs(n, rate, 22050);
    for (size_t k = first; k < last; ++k) ASSERT_NEAR((*out)[k], 0.5f, 1e-6f) << k;
  }
}

TEST(Resample, ToneInPassbandKeepsPitchLevelAndDelay) {
  const size_t n = 30000;
  const std::pair<uint32_t, uint32_t> cases[] = {{44100, 22050}, {48000, 22050}, {16000, 22050},
                                                 {48000, 44100}};
  for (auto [from, to] : cases) {
    SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
    auto out = resample_to_rate(sine(n, 1000.0, from, 0.8), from, to);
    ASSERT_TRUE(out.ok());
    auto [first, last] = steady_outputs(n, from, to);
    double worst = 0;
    for (size_t k = first; k < last; ++k) {
      // Output k is the input at time k / to, 64 input samples late.
      const double t = static_cast<double>(k) / to - 64.0 / from;
      worst = std::max(worst, std::fabs((*out)[k] - 0.8 * std::sin(2 * kPi * 1000.0 * t)));
    }
    EXPECT_LT(worst, 1e-3);
  }
}

// Without enough filtering these tones would fold back into the audible band: 15000 Hz sampled at
// 22050 Hz would appear at 7050 Hz.
TEST(Resample, ToneAboveTheNewNyquistIsRemoved) {
  const size_t n = 30000;
  for (auto [from, freq] : {std::pair<uint32_t, double>{44100, 15000.0}, {48000, 13000.0}, {96000, 30000.0}}) {
    SCOPED_TRACE(from);
    auto out = resample_to_model_rate(sine(n, freq, from, 0.8), from);
    ASSERT_TRUE(out.ok());
    auto [first, last] = steady_outputs(n, from, 22050);
    double energy = 0;
    for (size_t k = first; k < last; ++k) energy += (*out)[k] * (*out)[k];
    const double rms = std::sqrt(energy / static_cast<double>(last - first));
    EXPECT_LT(rms, 1e-6);  // over 110 dB down
  }
}

TEST(Resample, RefusesSourceRatesOutsideTheSaneRange) {
  const std::vector<float> in(10, 0.1f);
  const std::pair<uint32_t, bool> cases[] = {{1, false},    {2, false},      {3999, false},
                                             {4000, true},  {768000, true},  {768001, false},
                                             {UINT32_MAX, false}};
  for (auto [rate, ok] : cases) {
    SCOPED_TRACE(rate);
    auto out = resample_to_model_rate(in, rate);
    EXPECT_EQ(out.ok(), ok);
    // The error is read only when there is one, so a rate wrongly accepted shows up as the failed
    // expectation above.
    if (!ok && !out.ok()) {
      EXPECT_EQ(out.error().message(), "unsupported sample rate: " + std::to_string(rate) +
                                           " Hz (expected 4000 to 768000 Hz)");
    }
  }
}

TEST(Resample, BoundsTheConvertedLengthBeforeTakingMemory) {
  // A span that claims more samples than 24 hours can become is refused on
  // its length alone; its data is never read.
  const float one = 0.0f;
  // 25 hours at 4000 Hz, a rate that is itself accepted, so the length alone is the ground for
  // refusal.
  const size_t n = size_t{25} * 3600 * 4000;
  std::span<const float> huge(&one, n);
  auto out = resample_to_rate(huge, 4000, 44100);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "the converted audio would last more than 24 hours");
}

TEST(Resample, StopIsAskedBeforeEveryChunk) {
  const std::vector<float> in(3 * kResampleChunk + 5, 0.5f);
  for (int stop_at : {0, 1, 3}) {
    SCOPED_TRACE(stop_at);
    int asked = 0;
    // Answers true on call number stop_at, counted from zero. A stop is not an error: the result
    // is ok but holds no samples, and the count shows that nothing was asked after it.
    auto out = resample_to_rate(in, 48000, 22050, [&] { return asked++ == stop_at; });
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->has_value());
    EXPECT_EQ(asked, stop_at + 1);
  }
  int asked = 0;
  // Never true, so this only counts the calls while the conversion runs to its end.
  auto whole = resample_to_rate(in, 48000, 22050, [&] { return ++asked < 0; });
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ(asked, 4);  // three full chunks and the rest; not the flush
  auto plain = resample_to_rate(in, 48000, 22050);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(**whole, *plain);
}

// The converter fed in pieces as they arrive (decoding still going on)
// yields exactly the whole conversion, bit for bit, whatever the pieces.
TEST(Resample, InPiecesEqualsTheWholeConversion) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> level(-0.9f, 0.9f);
  const uint32_t rates[] = {44100, 48000, 22050, 32000, 8000, 96000, 44099};
  const size_t lengths[] = {0, 1, 4095, 4096, 4097, 3 * kResampleChunk + 17, 50000};
  const size_t pieces[] = {1, 1000, 4095, 4096, 4097, 10000, 0};  // 0: random sizes
  for (uint32_t rate : rates) {
    for (size_t n : lengths) {
      std::vector<float> in(n);
      for (float& x : in) x = level(rng);
      auto whole = resample_to_rate(in, rate, 22050);
      ASSERT_TRUE(whole.ok());
      for (size_t piece : pieces) {
        SCOPED_TRACE(std::to_string(rate) + " n=" + std::to_string(n) + " piece=" + std::to_string(piece));
        auto conv = StreamResampler::create(rate, 22050);
        ASSERT_TRUE(conv.ok());
        std::vector<float> out;
        std::uniform_int_distribution<size_t> size(0, 9000);
        for (size_t at = 0; at < n;) {
          // A random size can be 0, so empty pushes are covered too; they must add no output.
          const size_t take = std::min(n - at, piece ? piece : size(rng));
          const size_t before = out.size();
          ASSERT_TRUE((*conv)->push(std::span<const float>(in).subspan(at, take), out).ok());
          at += take;
          // What has come out is final: a prefix of the whole conversion, and
          // everything the whole chunks received so far determine.
          const uint64_t chunks = at / kResampleChunk;
          // With chunks of 4096, 10000 samples received at 44100 Hz contain 2 whole chunks, so
          // 4096 outputs are due; the other 1808 samples wait for more input or for finish().
          EXPECT_EQ(out.size(), (kResampleChunk * chunks * 22050 + rate - 1) / rate)
              << "after " << at;
          ASSERT_GE(out.size(), before);
        }
        ASSERT_TRUE((*conv)->finish(out).ok());
        EXPECT_EQ(out, *whole);
        // finish() ends the stream: a later push is refused, even an empty one, as when n is 0.
        EXPECT_FALSE((*conv)->push(in, out).ok());
      }
    }
  }
}

// A source rate of zero has its own message, distinct from the one for rates outside the range; a
// target of zero is reported as a bad ratio.
TEST(Resample, RefusesRatesOfZero) {
  const std::vector<float> in(10, 0.1f);
  auto no_source = resample_to_model_rate(in, 0);
  ASSERT_FALSE(no_source.ok());
  EXPECT_EQ(no_source.error().message(), "resampler init: source sample rate is 0");
  auto no_target = resample_to_rate(in, 44100, 0);
  ASSERT_FALSE(no_target.ok());
  EXPECT_EQ(no_target.error().message(), "resampler init: resampling ratio must be positive");
}

}  // namespace
