#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "lirra/ort.h"
#include "stems/separator.h"
#include "test_support.h"

using stems::HOP_SAMPLES;
using stems::SEGMENT_SAMPLES;
using stems::Separator;
using audio::Stereo;
using stems_test::model;

namespace {

// Small integers, so that the position models' values stay exact.
float left_at(size_t i) { return static_cast<float>(i % 7); }
float right_at(size_t i) { return -static_cast<float>(i % 5); }

audio::Stereo input(size_t n) {
  audio::Stereo a;
  a.left.resize(n);
  a.right.resize(n);
  for (size_t i = 0; i < n; ++i) {
    a.left[i] = left_at(i);
    a.right[i] = right_at(i);
  }
  return a;
}

// The cross-fade weight of sample j of a segment, as a float.
float weight(size_t j) {
  const size_t k = std::min({j, SEGMENT_SAMPLES - 1 - j, size_t{85994}});
  return static_cast<float>(k) / 85994.0f;
}

// The position models' output for stem s, channel ch, at sample j of the
// segment starting at `start`.
float model_value(size_t s, size_t ch, size_t start, size_t j) {
  const float mix = ch == 0 ? left_at(start + j) : right_at(start + j);
  return mix + static_cast<float>(j) + 1000000.0f * static_cast<float>(2 * s + ch + 1);
}

// Overlap-add at sample p: every segment that covers p adds its value times
// its weight, the sum is divided by the summed weights (at least 1e-8).
template <class Value>
float expected_at(size_t n, size_t p, Value value) {
  float sum = 0.0f, weights = 0.0f;
  for (size_t c = 0; c * HOP_SAMPLES <= p; ++c) {
    const size_t start = c * HOP_SAMPLES;
    const size_t len = std::min(n - start, SEGMENT_SAMPLES);
    const size_t j = p - start;
    if (j >= len) continue;
    sum += value(start, j) * weight(j);
    weights += weight(j);
  }
  return sum / std::max(weights, 1e-8f);
}

struct Recorder {
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  int64_t stop_at = -1;  // answer false at this call
  stems::ProgressFn fn() {
    return [this](uint64_t done, uint64_t total) {
      calls.emplace_back(done, total);
      return static_cast<int64_t>(calls.size()) - 1 != stop_at;
    };
  }
};

std::vector<std::pair<uint64_t, uint64_t>> full_progress(uint64_t total) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (uint64_t i = 0; i <= total; ++i) v.emplace_back(i, total);
  return v;
}

// Index of the first sample where `got` differs from `want`, or -1.
template <class Want>
int64_t first_mismatch(const std::vector<float>& got, size_t n, Want want) {
  if (got.size() != n) return -2;
  for (size_t p = 0; p < n; ++p) {
    if (got[p] != want(p)) return static_cast<int64_t>(p);
  }
  return -1;
}

}  // namespace

TEST(Separate, OverlapAddMatchesTheClosedForm) {
  auto sep = Separator::load({model("four_stems")}, false);
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  const size_t lengths[] = {1, 2, HOP_SAMPLES, HOP_SAMPLES + 1, SEGMENT_SAMPLES,
                            3 * HOP_SAMPLES + 1000};
  for (size_t n : lengths) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const audio::Stereo audio = input(n);
    Recorder rec;
    auto out = sep->separate(audio, rec.fn());
    ASSERT_TRUE(out.ok()) << out.error().full();
    ASSERT_TRUE(out->has_value());
    const auto& stems = **out;
    ASSERT_EQ(stems.size(), 4u);
    const uint64_t segments = (n + HOP_SAMPLES - 1) / HOP_SAMPLES;
    EXPECT_EQ(rec.calls, full_progress(segments));
    // The count the library gives callers for their progress plans.
    EXPECT_EQ(stems::segment_count(n), segments);
    for (size_t s = 0; s < 4; ++s) {
      EXPECT_EQ(stems[s].name, stems::STEM_NAMES_4[s]);
      for (size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("stem " + std::to_string(s) + " channel " + std::to_string(ch));
        const auto& got = ch == 0 ? stems[s].audio.left : stems[s].audio.right;
        auto want = [&](size_t p) {
          return expected_at(n, p, [&](size_t start, size_t j) { return model_value(s, ch, start, j); });
        };
        EXPECT_EQ(first_mismatch(got, n, want), -1);
        EXPECT_EQ(got[0], 0.0f);
      }
    }
  }
}

TEST(Separate, SixStemsInTableOrder) {
  auto sep = Separator::load({model("six_stems")}, false);
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  const size_t n = HOP_SAMPLES + 1;
  auto out = sep->separate(input(n), [](uint64_t, uint64_t) { return true; });
  ASSERT_TRUE(out.ok()) << out.error().full();
  const auto& stems = **out;
  ASSERT_EQ(stems.size(), 6u);
  for (size_t s = 0; s < 6; ++s) {
    EXPECT_EQ(stems[s].name, stems::STEM_NAMES_6[s]);
    EXPECT_EQ(stems[s].audio.left.size(), n);
    EXPECT_EQ(stems[s].audio.right.size(), n);
    // Covered by the first segment alone with weight 1.
    EXPECT_EQ(stems[s].audio.right[100000], model_value(s, 1, 0, 100000));
    // The second segment's first sample has weight 0: the first one's value stays.
    EXPECT_EQ(stems[s].audio.left[n - 1], model_value(s, 0, 0, n - 1));
  }
}

TEST(Separate, BagOfFourTakesStemMFromModelM) {
  auto sep = Separator::load({model("bag_0"), model("bag_1"), model("bag_2"), model("bag_3")}, false);
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  const size_t n = HOP_SAMPLES + 1000;
  Recorder rec;
  auto out = sep->separate(input(n), rec.fn());
  ASSERT_TRUE(out.ok()) << out.error().full();
  EXPECT_EQ(rec.calls, full_progress(8));  // 2 segments × 4 models
  const auto& stems = **out;
  ASSERT_EQ(stems.size(), 4u);
  for (size_t s = 0; s < 4; ++s) {
    for (size_t ch = 0; ch < 2; ++ch) {
      // Model m answers 2^(8m + 2s + ch); stem s comes from model s only.
      const float value = std::ldexp(1.0f, static_cast<int>(10 * s + ch));
      const auto& got = ch == 0 ? stems[s].audio.left : stems[s].audio.right;
      EXPECT_EQ(first_mismatch(got, n, [&](size_t p) { return p == 0 ? 0.0f : value; }), -1)
          << "stem " << s << " channel " << ch;
    }
  }
}

TEST(Separate, CancelStopsBeforeTheNextRun) {
  auto sep = Separator::load({model("four_stems")}, false);
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  const size_t n = 3 * HOP_SAMPLES + 1;  // 4 segments
  for (int64_t k : {0, 2}) {
    SCOPED_TRACE("stop at call " + std::to_string(k));
    Recorder rec;
    rec.stop_at = k;
    auto out = sep->separate(input(n), rec.fn());
    ASSERT_TRUE(out.ok()) << out.error().full();
    EXPECT_FALSE(out->has_value());
    // One call before each run: k runs happened, and nothing after the refusal.
    ASSERT_EQ(rec.calls.size(), static_cast<size_t>(k + 1));
    EXPECT_EQ(rec.calls.back(), std::make_pair(static_cast<uint64_t>(k), uint64_t{4}));
  }
}

// Each run's output alone is megabytes; the separator stays loaded for later
// jobs but keeps none of its runs' memory once a separation has ended.
TEST(Separate, NoWorkingMemoryIsKeptAfterASeparation) {
  auto sep = Separator::load({model("four_stems")}, false);
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  const size_t n = 2 * HOP_SAMPLES + 1;
  for (int64_t stop_at : {int64_t{-1}, int64_t{1}}) {
    SCOPED_TRACE("stop at call " + std::to_string(stop_at));
    Recorder rec;
    rec.stop_at = stop_at;
    ASSERT_TRUE(sep->separate(input(n), rec.fn()).ok());
    EXPECT_EQ(lirra::ort::kept_working_memory(), 0u);
  }
}

TEST(Separate, BadInputAndBadOutputsAreErrors) {
  auto sep = Separator::load({model("four_stems")}, false);
  ASSERT_TRUE(sep.ok()) << sep.error().full();
  Recorder rec;
  auto empty = sep->separate(audio::Stereo{}, rec.fn());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty input");
  EXPECT_TRUE(rec.calls.empty());

  auto uneven = sep->separate(audio::Stereo{{1, 2, 3}, {1, 2}}, rec.fn());
  ASSERT_FALSE(uneven.ok());
  EXPECT_TRUE(rec.calls.empty());

  // Models that load but whose "stems" cannot be read as [1, S, 2, 343980].
  for (const char* file : {"other_output_name", "sequence_stems", "rank1_stems", "short_stems"}) {
    SCOPED_TRACE(file);
    auto bad = Separator::load({model(file)}, false);
    ASSERT_TRUE(bad.ok()) << bad.error().full();
    auto out = bad->separate(input(1000), [](uint64_t, uint64_t) { return true; });
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message().rfind("ort: ", 0), 0u) << out.error().message();
  }
}
