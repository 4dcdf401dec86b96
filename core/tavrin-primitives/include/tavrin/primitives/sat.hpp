/*
 * Gives 64-bit counter arithmetic in two modes. Saturating add, sub and mul clamp an overflowing
 * result to the nearest bound of the type instead of wrapping. The wrapping functions reduce
 * modulo 2^64, as unsigned words do. Signed and unsigned overloads share their names, so the
 * argument types pick the variant; the overflow checks use the GCC and Clang __builtin_*_overflow
 * intrinsics.
 */
#pragma once
// Saturating and wrapping arithmetic on 64-bit counters.

#include <cstdint>
#include <limits>

namespace tavrin::primitives::sat {

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
// Unsigned subtraction stops at zero, so any b at least a gives 0: sub(3, 5) is 0.
constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // On overflow the sign of b gives the direction, since only a positive b can push a sum upward:
  // add(INT64_MAX, 1) holds at INT64_MAX and add(INT64_MIN, -1) at INT64_MIN.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
constexpr std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Subtracting a negative b moves upward, so sub(0, INT64_MIN) holds at INT64_MAX and
  // sub(INT64_MIN, 1) at INT64_MIN.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
constexpr std::int64_t mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // An overflowing product takes the sign the operands imply: mul(INT64_MIN, -1) holds at
  // INT64_MAX, and mul(INT64_MAX, -2) at INT64_MIN.
  return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
}
// u64 -> i64, values above INT64_MAX held at INT64_MAX.
constexpr std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}
// i64 -> u64, negatives held at 0.
constexpr std::uint64_t to_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Modular arithmetic, as unsigned machine words do it.
constexpr std::uint64_t wrapping_add(std::uint64_t a, std::uint64_t b) { return a + b; }
constexpr std::uint64_t wrapping_sub(std::uint64_t a, std::uint64_t b) { return a - b; }
constexpr std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  // Adding through uint64 keeps the modular result defined where signed overflow would not be; the
  // conversion back to int64 is modular in C++20.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace tavrin::primitives::sat
