// Integer arithmetic that stops at the type's limits instead of wrapping: counters stay at their
// largest value and far-off times stay far off. Signed forms clamp at both ends, by the sign of
// the true result; unsigned forms clamp at zero and at the maximum.
//
// The result has the first operand's type, and the second is converted to it, so a literal or a
// narrower count may be passed as it is. A second operand wider than the first does not compile:
// sat_sub(0, t) with a 64-bit t would otherwise work in int.
#pragma once

#include <concepts>
#include <limits>
#include <type_traits>

namespace zq {

template <typename U, typename T>
concept no_wider_than = std::integral<U> && sizeof(U) <= sizeof(T);

template <std::integral T, no_wider_than<T> U>
constexpr T sat_add(T a, U b) {
  const T c = static_cast<T>(b);
  T r{};
  if (!__builtin_add_overflow(a, c, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return c < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

template <std::integral T, no_wider_than<T> U>
constexpr T sat_sub(T a, U b) {
  const T c = static_cast<T>(b);
  T r{};
  if (!__builtin_sub_overflow(a, c, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return c < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  else
    return T{0};
}

template <std::integral T, no_wider_than<T> U>
constexpr T sat_mul(T a, U b) {
  const T c = static_cast<T>(b);
  T r{};
  if (!__builtin_mul_overflow(a, c, &r)) return r;
  if constexpr (std::is_signed_v<T>)
    return (a < 0) != (c < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T sat_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

// |a|; the one signed value without a positive twin gives the maximum.
template <std::signed_integral T>
constexpr T sat_abs(T a) {
  if (a == std::numeric_limits<T>::min()) return std::numeric_limits<T>::max();
  return a < 0 ? static_cast<T>(-a) : a;
}

}  // namespace zq
