#include "base/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace zq {
namespace {

int64_t read_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

TEST(Clock, BootTimeReadsTheBootClock) {
  // The boot clock runs ahead of the monotonic one after a suspend; bracketing the reading
  // between two boot-clock readings tells which clock was read.
  int64_t before = read_ns(CLOCK_BOOTTIME);
  BootTime t = BootTime::now();
  int64_t after = read_ns(CLOCK_BOOTTIME);
  EXPECT_LE(before, t.ns);
  EXPECT_LE(t.ns, after);
  EXPECT_LE(t, BootTime::now());
}

TEST(Clock, BootTimeArithmetic) {
  BootTime a = BootTime::from_s(3);
  EXPECT_EQ(a.ns, 3'000'000'000);
  EXPECT_EQ(BootTime::from_ms(1500).ns, 1'500'000'000);
  EXPECT_EQ((a + std::chrono::milliseconds(250)).ns, 3'250'000'000);
  EXPECT_EQ((a - std::chrono::seconds(1)).ns, 2'000'000'000);
  EXPECT_EQ(a - BootTime::from_ms(500), std::chrono::milliseconds(2500));
}

TEST(Clock, WallTimeReadsTheRealClock) {
  // Bracketed by the same clock: std::time reads a coarse copy of it that can lag by a tick, so
  // a reading just after a second turns over would seem to come from the future.
  int64_t before = read_ns(CLOCK_REALTIME);
  WallTime w = WallTime::now();
  int64_t after = read_ns(CLOCK_REALTIME);
  const int64_t read = w.sec * 1'000'000'000 + int64_t{w.nsec};
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
  EXPECT_LT(w.nsec, 1'000'000'000u);
  EXPECT_EQ((WallTime{1'750'000'000, 999'999'999}.unix_ms()), 1'750'000'000'999);
  EXPECT_EQ((WallTime{-2, 500'000'000}.unix_ms()), -1'500);
}

TEST(Clock, DayNumbers) {
  struct Case {
    int64_t seconds;
    uint64_t day;
  };
  const Case cases[] = {
      {0, 0},
      {86'399, 0},
      {86'400, 1},
      {1'749'999'999, 20'254},
      {1'750'000'000, 20'254},
      {-1, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {std::numeric_limits<int64_t>::max(), 106'751'991'167'300},
  };
  for (const auto& c : cases) EXPECT_EQ(day_number(c.seconds), c.day) << c.seconds;
}

TEST(Clock, FloorDivisionAndTheUtcDayRoundTowardsThePast) {
  struct Case {
    int64_t ms;
    int64_t second;
    int64_t day;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {0, 0, 0},
      {999, 0, 0},
      {1'000, 1, 0},
      {kDayMs - 1, 86'399, 0},
      {kDayMs, 86'400, 1},
      {1'750'000'000'000, 1'750'000'000, 20'254},
      // Before 1970 a time lies in the second and the day that hold it, not in the next one.
      {-1, -1, -1},
      {-999, -1, -1},
      {-1'000, -1, -1},
      {-1'001, -2, -1},
      {-kDayMs, -86'400, -1},
      {-kDayMs - 1, -86'401, -2},
      {kMin, kMin / 1'000 - 1, kMin / kDayMs - 1},
      {kMax, kMax / 1'000, kMax / kDayMs},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floor_div(c.ms, 1'000), c.second) << c.ms;
    EXPECT_EQ(utc_day(c.ms), c.day) << c.ms;
  }
  static_assert(kDayMs == kDaySeconds * 1'000);
  static_assert(utc_day(-1) == -1 && floor_div(-7, 2) == -4 && floor_div(7, -2) == -4);
}

TEST(Clock, UnixMillisecondsAndSecondsAreZeroBefore1970) {
  struct Case {
    WallTime t;
    uint64_t ms;
    uint64_t secs;
  };
  const Case cases[] = {
      {{1'800'000'000, 999'999'999}, 1'800'000'000'999, 1'800'000'000},
      {{1, 1'000'000}, 1'001, 1},
      {{0, 500'000'000}, 500, 0},  // the first second of 1970 counts no whole second
      {{0, 0}, 0, 0},
      {{-1, 999'000'000}, 0, 0},  // a clock set before 1970 never wraps to the far future
      {{std::numeric_limits<int64_t>::min(), 0}, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unix_ms_of(c.t), c.ms) << c.t.sec << "." << c.t.nsec;
    EXPECT_EQ(wall_secs_of(c.t), c.secs) << c.t.sec << "." << c.t.nsec;
  }
  const int64_t before = read_ns(CLOCK_REALTIME) / 1'000'000;
  const uint64_t now = unix_now_ms();
  const int64_t after = read_ns(CLOCK_REALTIME) / 1'000'000;
  EXPECT_LE(before, static_cast<int64_t>(now));
  EXPECT_LE(static_cast<int64_t>(now), after);
  EXPECT_NEAR(static_cast<double>(wall_clock_secs()), static_cast<double>(now / 1000), 2.0);
}

}  // namespace
}  // namespace zq
