/*
 * Checks how an error travels up through nested Result functions: the helpers add context on the
 * way, and the tests read it back as the message, the chain and the joined text.
 */
#include <gtest/gtest.h>

#include "lirra/error.h"

using lirra::Error;
using lirra::Result;

namespace {
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit");
  return c - '0';
}
Result<int> sum_digits(const std::string& s) {
  int total = 0;
  for (char c : s) {
    // A failure returns from sum_digits here, so the digits summed so far are dropped.
    LIRRA_TRY(int d, parse_digit(c).context(std::string("reading ") + c));
    total += d;
  }
  return total;
}
Result<void> check_even(int v) {
  if (v % 2) return Error("odd");
  return {};
}
Result<int> halve_sum(const std::string& s) {
  LIRRA_TRY(int v, sum_digits(s).context("summing " + s));
  // No context is added here, so "odd" itself stays the outermost message.
  LIRRA_TRY_VOID(check_even(v));
  return v / 2;
}
}  // namespace

TEST(ErrorChain, OutermostLineIsTheMessageAndTheChainKeepsTheCause) {
  auto r = halve_sum("12x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "summing 12x");
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"summing 12x", "reading x", "not a digit"}));
  EXPECT_EQ(r.error().full(), "summing 12x: reading x: not a digit");
}

TEST(ErrorChain, SuccessPassesThroughContextAndVoidResultsPropagate) {
  // 1+2+3+2 is 8, which is even, and half of it is 4.
  auto ok = halve_sum("1232");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 4);
  // 1+2 is 3, so the digits parse but the even check fails.
  auto odd = halve_sum("12");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "odd");
  Result<void> v = check_even(2).context("never shown");
  EXPECT_TRUE(v.ok());
}
