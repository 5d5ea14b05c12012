// Number helpers shared by the libraries.
#pragma once

#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace lirra {

// Rounds to the nearest integer, halves away from zero (std::round semantics).
inline double round_half_away(double x) { return std::round(x); }

// Converts to an unsigned integer type, saturating: negative values and NaN
// give 0, values above the type's range give its maximum. Fractions truncate.
template <class U>
U saturating_cast(double x) {
  static_assert(std::is_unsigned_v<U>);
  if (!(x > 0.0)) return 0;  // also NaN
  constexpr double top = static_cast<double>(std::numeric_limits<U>::max());
  if (x >= top) return std::numeric_limits<U>::max();
  return static_cast<U>(x);
}

// Rounds half away from zero, then saturates into U.
template <class U>
U round_to_unsigned(double x) {
  return saturating_cast<U>(std::round(x));
}

// A total order on doubles (IEEE 754 totalOrder): -NaN < -inf < ... < -0 < +0 <
// ... < +inf < +NaN. Usable as a strict weak ordering even with NaN.
inline std::strong_ordering total_cmp(double a, double b) {
  int64_t ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  ia ^= static_cast<int64_t>(static_cast<uint64_t>(ia >> 63) >> 1);
  ib ^= static_cast<int64_t>(static_cast<uint64_t>(ib >> 63) >> 1);
  return ia <=> ib;
}

}  // namespace lirra
