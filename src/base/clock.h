// Clocks. The boot-time clock is monotonic and keeps counting while the host is suspended; every
// tunnel, rotation, endpoint and ladder time uses it. The wall clock is for dates and files.
#pragma once

#include <chrono>
#include <cstdint>

namespace zq {

// Nanoseconds of CLOCK_BOOTTIME (CLOCK_MONOTONIC where the kernel has no boot clock).
struct BootTime {
  int64_t ns = 0;
  static BootTime now();
  static constexpr BootTime from_ms(int64_t ms) { return BootTime{ms * 1'000'000}; }
  static constexpr BootTime from_s(int64_t s) { return BootTime{s * 1'000'000'000}; }
  constexpr auto operator<=>(const BootTime&) const = default;
};
using Nanos = std::chrono::nanoseconds;
constexpr BootTime operator+(BootTime t, Nanos d) { return BootTime{t.ns + d.count()}; }
constexpr BootTime operator-(BootTime t, Nanos d) { return BootTime{t.ns - d.count()}; }
constexpr Nanos operator-(BootTime a, BootTime b) { return Nanos{a.ns - b.ns}; }

// Nanoseconds of CLOCK_MONOTONIC, which stops while the host is suspended. Only compared with
// the boot clock, to notice that the host slept between two readings.
struct MonoTime {
  int64_t ns = 0;
  static MonoTime now();
  static constexpr MonoTime from_ms(int64_t ms) { return MonoTime{ms * 1'000'000}; }
  constexpr auto operator<=>(const MonoTime&) const = default;
};
constexpr MonoTime operator+(MonoTime t, Nanos d) { return MonoTime{t.ns + d.count()}; }
constexpr Nanos operator-(MonoTime a, MonoTime b) { return Nanos{a.ns - b.ns}; }

// Wall clock: seconds and nanoseconds since 1970.
struct WallTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  static WallTime now();
  // Whole milliseconds since 1970 (rounded towards the past).
  constexpr int64_t unix_ms() const { return sec * 1000 + static_cast<int64_t>(nsec / 1'000'000); }
};
// Whole seconds since 1970 by the wall clock; 0 for a time before 1970.
constexpr uint64_t unix_secs(WallTime t) { return t.sec < 0 ? 0 : static_cast<uint64_t>(t.sec); }
uint64_t unix_now_secs();

inline constexpr int64_t kDaySeconds = 86'400;
inline constexpr int64_t kDayMs = kDaySeconds * 1'000;

// `a` divided by `b`, rounded towards minus infinity: a time before 1970 lands in the second or
// the day it lies in (-1 ms is second -1 and day -1), never in the one after it. `b` is not 0.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
// The UTC day of a time in ms since 1970: day 0 is 1970-01-01, the day before it -1.
constexpr int64_t utc_day(int64_t unix_ms) { return floor_div(unix_ms, kDayMs); }

// UTC day number of a time in whole seconds since 1970; a time before 1970 is day 0.
uint64_t day_number(int64_t unix_seconds);

// Wall-clock milliseconds since 1970 (seconds times 1,000 plus whole milliseconds of the
// fraction); 0 when the clock reads earlier than 1970.
uint64_t unix_now_ms();
// Whole wall-clock seconds since 1970; 0 when the clock reads 1970-01-01T00:00:00 or earlier.
uint64_t wall_clock_secs();
// The same two rules over a reading already taken.
uint64_t unix_ms_of(WallTime t);
uint64_t wall_secs_of(WallTime t);

}  // namespace zq
