/*
 * Tests a replay window that takes message counters. Each table case marks a list of earlier
 * counters, then checks a probe and, if the check passes, marks it. The cases cover duplicates,
 * late counters that are still new, the edge of the window, jumps that clear bits, and counters at
 * or above `kCounterLimit`. `check` on its own must leave `next` and `accepted` unchanged, while
 * `mark` advances them. The worked cases show that a counter is still inside the window when
 * `next` minus the counter is at most 8192.
 */
#include "tunnel/replay_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq::tunnel {
namespace {

using V = ReplayWindow::Verdict;

// Accepts every counter in `prior` (in order), then checks and marks `probe`.
struct WindowCase {
  // Used as the suffix of the generated test name.
  const char* name;
  std::vector<uint64_t> prior;
  uint64_t probe;
  V check;
  // Must accept every counter in `prior`; otherwise the case stops before the probe.
  V mark;  // only looked at when check is Accept
};

class ReplayWindowTable : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ReplayWindowTable, ChecksThenMarks) {
  const auto& c = GetParam();
  ReplayWindow w;
  for (uint64_t p : c.prior) ASSERT_EQ(w.mark(p), V::Accept) << "prior " << p;
  // Snapshots taken so a refused check can be shown to leave `next` where it was.
  const uint64_t next_before = w.next();
  const uint64_t accepted_before = w.accepted();
  EXPECT_EQ(w.check(c.probe), c.check);
  if (c.check == V::Accept) {
    // A probe that passes `check` is marked straight away; the expected verdict of that mark is
    // `c.mark`.
    EXPECT_EQ(w.mark(c.probe), c.mark);
    if (c.mark == V::Accept) {
      EXPECT_EQ(w.accepted(), accepted_before + 1);
    }
  } else {
    // A refused probe is never marked, so this tests `check` alone.
    EXPECT_EQ(w.next(), next_before);
  }
}

constexpr uint64_t kLimit = ReplayWindow::kCounterLimit;  // 2^64 - 2^13 - 1

// Worked edges: after {20000}, `next` is 20001. Counter 11809 lies 8192 below it and is accepted,
// while 11808 lies 8193 below and is Invalid. The same 8192 gap lets counter 1 pass after {8192}.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayWindowTable,
    ::testing::Values(
        WindowCase{"first", {}, 0, V::Accept, V::Accept},
        WindowCase{"in_order", {0, 1, 2}, 3, V::Accept, V::Accept},
        WindowCase{"repeat_is_duplicate", {0, 1, 2}, 1, V::Duplicate, V::Accept},
        WindowCase{"late_but_new", {0, 5}, 3, V::Accept, V::Accept},
        // Next is 8193 after {8192}; counter 1 is exactly 8192 below and was never received.
        WindowCase{"exactly_window_below_never_seen", {8192}, 1, V::Accept, V::Accept},
        WindowCase{"one_beyond_window", {8193}, 1, V::Invalid, V::Accept},
        WindowCase{"jump_clears_window", {0, 1, 2, 20000}, 20000 - 8191, V::Accept, V::Accept},
        WindowCase{"skipped_by_jump_outside", {0, 20000}, 20000 - 8192, V::Invalid, V::Accept},
        WindowCase{"limit_refused", {}, kLimit, V::Invalid, V::Accept},
        WindowCase{"max_refused", {}, UINT64_MAX, V::Invalid, V::Accept},
        WindowCase{"below_limit_accepted", {}, kLimit - 1, V::Accept, V::Accept},
        WindowCase{"near_limit_in_order", {kLimit - 3}, kLimit - 2, V::Accept, V::Accept},
        WindowCase{"near_limit_then_limit", {kLimit - 1}, kLimit, V::Invalid, V::Accept},
        WindowCase{"near_limit_then_old", {kLimit - 1}, 5, V::Invalid, V::Accept}),
    [](const auto& info) { return std::string(info.param.name); });

// Checking the same counter twice gives Accept both times, because nothing is recorded until
// `mark`.
TEST(ReplayWindow, CheckAloneChangesNothing) {
  ReplayWindow w;
  EXPECT_EQ(w.check(100), V::Accept);
  EXPECT_EQ(w.check(100), V::Accept);
  EXPECT_EQ(w.next(), 0u);
  EXPECT_EQ(w.accepted(), 0u);
}

// 8000 lies 1001 below `next` 9001, inside the window. The first mark records it; after that,
// `check` calls it Duplicate and a second `mark` returns Invalid. `accepted` counts 0, 9000 and
// 8000.
TEST(ReplayWindow, SkippedCounterAcceptedOnceAfterJump) {
  ReplayWindow w;
  ASSERT_EQ(w.mark(0), V::Accept);
  ASSERT_EQ(w.mark(9000), V::Accept);
  EXPECT_EQ(w.next(), 9001u);
  EXPECT_EQ(w.check(8000), V::Accept);
  EXPECT_EQ(w.mark(8000), V::Accept);
  EXPECT_EQ(w.check(8000), V::Duplicate);
  EXPECT_EQ(w.mark(8000), V::Invalid);
  EXPECT_EQ(w.accepted(), 3u);
}

// After counters 0..9, marking 8197 moves `next` to 8198.
TEST(ReplayWindow, SmallJumpClearsOnlySkippedBits) {
  ReplayWindow w;
  for (uint64_t c = 0; c < 10; ++c) ASSERT_EQ(w.mark(c), V::Accept);
  ASSERT_EQ(w.mark(8192 + 5), V::Accept);  // clears the bits of counters 10..8196 only
  // Counter 9 is still inside the window and its bit was not among those cleared.
  EXPECT_EQ(w.check(9), V::Duplicate);
  // 5 + 8192 < next (8198): too old.
  EXPECT_EQ(w.check(5), V::Invalid);
  // Never marked and 8 below `next`, so it is still new.
  EXPECT_EQ(w.check(8190), V::Accept);
}

}  // namespace
}  // namespace zq::tunnel
