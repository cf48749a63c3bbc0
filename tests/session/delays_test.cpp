/*
 * Checks the session delay functions against fixed rows. retry_backoff_ms maps a retry kind,
 * attempt count and random draw to a wait. ask_budget_ms and ask_remaining_ms give each ask kind's
 * budget and what is left of it. max_backoff_ms bounds the backoff schedule. Sweeps over extreme
 * counts and draws check that the caps hold.
 */
#include "session/delays.h"

#include <gtest/gtest.h>

#include <limits>

namespace zq::session {
namespace {

TEST(RetryBackoff, Rows) {
  struct Row {
    uint8_t kind;
    uint32_t n;
    uint64_t r;
    uint32_t want;
  };
  // Neighbouring draws land at opposite ends. Kind 0 with n 0 gives 10,000 at r 9 but 1,000 at r
  // 10, and with n 3 gives 80,000 at r 79 but 1,000 at r 80. Kinds 1, 7 and 255 give 0 whatever n
  // and r are.
  const Row rows[] = {
      {0, 0, 9, 10'000},  {0, 0, 10, 1'000},  {0, 4, 119, 120'000}, {0, 1, 19, 20'000},
      {0, 2, 39, 40'000}, {0, 3, 79, 80'000}, {0, 3, 80, 1'000},    {2, 0, 12345, 2'000},
      {2, 1, 7, 4'000},   {2, 2, 7, 8'000},   {2, 2, 15, 8'000},    {2, 1, 0, 1'000},
      {2, 3, 0, 1'000},   {2, 3, 79, 80'000}, {3, 10, 59, 60'000},  {3, 0, 1, 2'000},
      {3, 0, 2, 1'000},   {3, 4, 31, 32'000}, {1, 0, 999, 0},       {1, 77, ~0ULL, 0},
      {7, 3, 5, 0},       {255, 3, 5, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(retry_backoff_ms(static_cast<RetryKind>(r.kind), r.n, r.r), r.want)
        << "kind " << int(r.kind) << " n " << r.n << " r " << r.r;
  }
}

TEST(RetryBackoff, NeverAboveTheCapsWhateverTheDraw) {
  // Counts up to the uint32 maximum and draws up to all ones must not push Strike outside 1,000 to
  // 120,000, or Home and Backstop past their caps.
  for (uint32_t n : {0u, 4u, 16u, 17u, 40u, std::numeric_limits<uint32_t>::max()}) {
    for (uint64_t r : {0ULL, 119ULL, 120ULL, 0x123456789abcdefULL, ~0ULL}) {
      EXPECT_LE(retry_backoff_ms(RetryKind::Strike, n, r), 120'000u);
      EXPECT_GE(retry_backoff_ms(RetryKind::Strike, n, r), 1'000u);
      EXPECT_LE(retry_backoff_ms(RetryKind::Home, n, r), 120'000u);
      EXPECT_LE(retry_backoff_ms(RetryKind::Backstop, n, r), 60'000u);
    }
  }
}

TEST(AskBudget, RowsAndTimeLeft) {
  const uint64_t want[kAskKindCount] = {10'000, 15'000, 10'000, 10'000, 10'000,
                                        10'000, 50'000, 50'000, 10'000};
  for (int k = 0; k < kAskKindCount; ++k) {
    EXPECT_EQ(ask_budget_ms(static_cast<AskKind>(k)), want[k]) << k;
  }
  // ApplyTun issued at 1000 with a 15,000 budget has 1 ms left at 15,999 and none at 16,000. It
  // stays at 0, rather than wrapping, once the budget is long past.
  EXPECT_EQ(ask_remaining_ms(AskKind::ApplyTun, 1000, 1000 + 14'999), 1u);
  EXPECT_EQ(ask_remaining_ms(AskKind::ApplyTun, 1000, 1000 + 15'000), 0u);
  EXPECT_EQ(ask_remaining_ms(AskKind::ApplyTun, 1000, 1000 + 99'000), 0u);
  // A clock below the issue time (never in the engine) counts as no age at all.
  EXPECT_EQ(ask_remaining_ms(AskKind::Connect, 5000, 0), 50'000u);
}

// The true maximum of every kind's formula: the draw at all ones is not it, since
// (r mod cap) of all ones is not cap - 1.
TEST(MaxBackoff, IsTheLargestValueOfTheSchedule) {
  const uint32_t want[] = {10'000,  10'000,  20'000,  40'000, 80'000,
                           120'000, 120'000, 120'000, 120'000};
  for (uint32_t n = 0; n < 9; ++n) EXPECT_EQ(max_backoff_ms(n), want[n]) << n;
  EXPECT_EQ(max_backoff_ms(0), max_backoff_ms(1));
  EXPECT_EQ(max_backoff_ms(std::numeric_limits<uint32_t>::max()), 120'000u);
  // No draw of any kind goes past it.
  for (uint32_t n = 0; n < 20; ++n) {
    // max_backoff_ms(n) bounds a draw made at count n - 1, with n 0 and 1 both mapping to count 0.
    uint32_t idx = n > 0 ? n - 1 : 0;
    for (uint64_t r = 0; r < 300; ++r) {
      for (uint8_t k = 0; k < 4; ++k) {
        EXPECT_LE(retry_backoff_ms(static_cast<RetryKind>(k), idx, r), max_backoff_ms(n));
      }
    }
  }
}

}  // namespace
}  // namespace zq::session
