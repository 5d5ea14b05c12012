/*
 * Pins the edge cases of the numeric helpers: rounding of halves, conversion to unsigned types at
 * and beyond their range, and an ordering of doubles that also places NaN and signed zeros.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "lirra/num.h"

using namespace lirra;

TEST(Numbers, RoundHalfAwayFromZero) {
  // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 and taking the floor would
  // round that sum up and give 1.
  const std::pair<double, double> cases[] = {{0.5, 1}, {1.5, 2}, {2.5, 3}, {-0.5, -1}, {-2.5, -3},
                                             {0.49999999999999994, 0}, {10.9758, 11}};
  for (auto [in, out] : cases) EXPECT_EQ(round_half_away(in), out) << in;
}

TEST(Numbers, SaturatingConversionToUnsigned) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(saturating_cast<uint8_t>(-3.0), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(nan), 0);
  EXPECT_EQ(saturating_cast<uint8_t>(300.0), 255);
  // The plain cast cuts off the fraction, whereas round_to_unsigned below rounds first, taking
  // 10.5 to 11.
  EXPECT_EQ(saturating_cast<uint8_t>(254.9), 254);
  EXPECT_EQ(saturating_cast<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(saturating_cast<uint64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(round_to_unsigned<uint32_t>(10.5), 11u);
}

TEST(Numbers, TotalOrderSortsEverythingIncludingNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {1.0, nan, -inf, 0.0, -0.0, inf, -nan, -1.0};
  // Plain `<` is no valid ordering for std::sort once NaN is present.
  std::sort(v.begin(), v.end(), [](double a, double b) { return total_cmp(a, b) < 0; });
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -inf);
  EXPECT_EQ(v[2], -1.0);
  // -0.0 == 0.0 holds, so only the sign bit tells which zero came first.
  EXPECT_TRUE(v[3] == 0.0 && std::signbit(v[3]));
  EXPECT_TRUE(v[4] == 0.0 && !std::signbit(v[4]));
  EXPECT_EQ(v[5], 1.0);
  EXPECT_EQ(v[6], inf);
  EXPECT_TRUE(std::isnan(v[7]) && !std::signbit(v[7]));
}
