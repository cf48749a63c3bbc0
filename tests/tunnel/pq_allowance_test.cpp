#include "tunnel/pq_allowance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zq::tunnel {
namespace {

// Drains the allowance at `now` and returns how many encapsulations it allowed.
int drain(PqAllowance& a, BootTime now) {
  int n = 0;
  while (a.try_take(now) && n < 100'000) ++n;
  return n;
}

TEST(PqAllowance, BurstThenRefillRate) {
  struct Row {
    std::string name;
    Nanos idle;  // after draining a full allowance
    int allowed;
  };
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::vector<Row> rows = {
      {"nothing elapsed", Nanos{0}, 0},
      {"just short of one", nanoseconds(999'999), 0},
      {"one millisecond", milliseconds(1), 1},
      {"one second", std::chrono::seconds(1), 1000},
      {"two seconds fill the cap", std::chrono::seconds(2), 2000},
      {"an hour stays at the cap", hours(1), 2000},
      // elapsed x 1000 passes 2^64 after about 213 days: the credit must stay at the cap.
      {"a year of idle", hours(24 * 365), 2000},
      {"the longest idle", nanoseconds(INT64_MAX / 2), 2000},
  };
  for (const auto& r : rows) {
    PqAllowance a;
    const BootTime start = BootTime::from_s(100);
    EXPECT_EQ(drain(a, start), 2000) << r.name;
    EXPECT_EQ(drain(a, start + r.idle), r.allowed) << r.name;
  }
}

TEST(PqAllowance, EarlierClockAddsNothing) {
  PqAllowance a;
  const BootTime t = BootTime::from_s(1000);
  ASSERT_EQ(drain(a, t), 2000);
  EXPECT_FALSE(a.try_take(t - std::chrono::seconds(500)));
  // The later reading still counts from the last one, not from the earlier clock.
  EXPECT_EQ(drain(a, t + std::chrono::milliseconds(3)), 3);
}

TEST(PqAllowance, CountsAreShared) {
  PqAllowance a;
  a.count_exchange();
  a.count_exchange();
  a.count_refusal();
  EXPECT_EQ(a.exchanges(), 2u);
  EXPECT_EQ(a.refusals(), 1u);
}

}  // namespace
}  // namespace zq::tunnel
