/*
 * Tests BatchIoLatch, which sets a shared atomic flag for 60 seconds from the first set and counts
 * each new hold period in process_counters().batch_io_disabled. It also checks that
 * kernel_io().now_seconds() reads whole seconds on the boot clock.
 */
#include "device/io/batch_io_latch.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "device/runtime/device_io.h"
#include "device/runtime/process_counters.h"

namespace zq::device {
namespace {

TEST(BatchIoLatch, HoldsSixtySecondsFromTheFirstSet) {
  std::atomic<bool> flag{false};
  BatchIoLatch latch(flag);
  // The counters are process-wide, so the test compares against a baseline taken here rather than
  // against zero.
  const uint64_t counted = process_counters().batch_io_disabled.load();
  EXPECT_FALSE(latch.active(1000));
  latch.set(1000);
  latch.set(1030);  // a second refusal inside the hold neither counts nor moves the start
  EXPECT_EQ(process_counters().batch_io_disabled.load(), counted + 1);
  struct Step {
    int64_t now;
    bool active;
  };
  // The hold covers times 1000 to 1059. At 1060 active() reports false and the flag reads false as
  // well.
  for (const Step s : {Step{1000, true}, Step{1059, true}, Step{1060, false}, Step{1061, false}}) {
    EXPECT_EQ(latch.active(s.now), s.active) << s.now;
    EXPECT_EQ(flag.load(), s.active) << s.now;
  }
  latch.set(2000);  // a new period counts again
  EXPECT_TRUE(latch.active(2059));
  EXPECT_EQ(process_counters().batch_io_disabled.load(), counted + 2);
}

TEST(BatchIoLatch, ClearedFromOutsideStopsHolding) {
  std::atomic<bool> flag{false};
  BatchIoLatch latch(flag);
  latch.set(10);
  flag.store(false);  // a new socket clears the send switch
  EXPECT_FALSE(latch.active(11));
}

TEST(BatchIoLatch, CountsOnTheBootClock) {
  // Seconds are the boot clock's nanoseconds divided by 10^9. now_seconds must fall between two
  // such reads.
  const int64_t before = BootTime::now().ns / 1'000'000'000;
  const int64_t now = kernel_io().now_seconds();
  EXPECT_LE(before, now);
  EXPECT_LE(now, BootTime::now().ns / 1'000'000'000);
}

}  // namespace
}  // namespace zq::device
