#include "base/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/fatal.h"

namespace zq {
namespace {

int64_t to_ns(const timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

// Kernels before 2.6.39 have no boot clock; once it has been refused we stop asking.
std::atomic<bool> g_boot_clock_missing{false};

}  // namespace

BootTime BootTime::now() {
  timespec ts{};
  if (!g_boot_clock_missing.load(std::memory_order_relaxed)) {
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) return BootTime{to_ns(ts)};
    g_boot_clock_missing.store(true, std::memory_order_relaxed);
  }
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    // Every Linux kernel has the monotonic clock; without it no timer of the program can work.
    fatal("no monotonic clock");
  }
  return BootTime{to_ns(ts)};
}

MonoTime MonoTime::now() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) fatal("no monotonic clock");
  return MonoTime{to_ns(ts)};
}

WallTime WallTime::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return WallTime{int64_t{ts.tv_sec}, static_cast<uint32_t>(ts.tv_nsec)};
}

uint64_t unix_now_secs() { return unix_secs(WallTime::now()); }

uint64_t day_number(int64_t unix_seconds) {
  // A clock set before 1970 counts as day 0 rather than wrapping to a day far in the future.
  if (unix_seconds < 0) return 0;
  return static_cast<uint64_t>(floor_div(unix_seconds, kDaySeconds));
}

uint64_t unix_ms_of(WallTime t) {
  // A clock set before 1970 would otherwise wrap to a time far in the future.
  if (t.sec < 0) return 0;
  return static_cast<uint64_t>(t.sec) * 1000 + t.nsec / 1'000'000;
}

uint64_t wall_secs_of(WallTime t) { return t.sec <= 0 ? 0 : static_cast<uint64_t>(t.sec); }

uint64_t unix_now_ms() { return unix_ms_of(WallTime::now()); }

uint64_t wall_clock_secs() { return wall_secs_of(WallTime::now()); }

}  // namespace zq
