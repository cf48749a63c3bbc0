#include "device/datapath/warn_limiter.h"

#include <gtest/gtest.h>

#include <optional>

namespace zq::device {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const BootTime t0 = BootTime::from_s(1000);

// The first warning of a key is written; the rest of its interval is counted, and the next line
// carries the count. Keys and sites are limited apart.
TEST(WarnLimiter, OneLinePerKeyAndIntervalWithTheCountLeftOut) {
  WarnLimiter w;
  EXPECT_EQ(w.admit(WarnSite::ChainSourceRejected, 1, t0), 0u);
  for (int i = 0; i < 1000; ++i)
    EXPECT_EQ(w.admit(WarnSite::ChainSourceRejected, 1, t0 + milliseconds(i)), std::nullopt);
  // Another client, and another warning of the same client, are not held back by it.
  EXPECT_EQ(w.admit(WarnSite::ChainSourceRejected, 2, t0 + seconds(1)), 0u);
  EXPECT_EQ(w.admit(WarnSite::NoEndpoint, 1, t0 + seconds(1)), 0u);
  EXPECT_EQ(w.admit(WarnSite::ChainSourceRejected, 1, t0 + milliseconds(9999)), std::nullopt);
  EXPECT_EQ(w.admit(WarnSite::ChainSourceRejected, 1, t0 + seconds(10)), 1001u);
  // A quiet key starts again with nothing left out.
  EXPECT_EQ(w.admit(WarnSite::ChainSourceRejected, 1, t0 + seconds(60)), 0u);
}

// A flood of distinct keys (spoofed peers cannot make keys, but chains and peers come and go)
// keeps the table at its size: each new key gets its first line, and a key pushed out starts
// again as a new one.
TEST(WarnLimiter, ManyKeysStayWithinTheTable) {
  WarnLimiter w;
  size_t written = 0;
  for (uint64_t k = 0; k < 10'000; ++k)
    written += w.admit(WarnSite::EncapsulateError, k, t0).has_value() ? 1 : 0;
  EXPECT_EQ(written, 10'000u);
  size_t held = 0;
  for (uint64_t k = 0; k < 10'000; ++k)
    held += w.admit(WarnSite::EncapsulateError, k, t0 + seconds(1)).has_value() ? 0 : 1;
  EXPECT_LE(held, WarnLimiter::kSets * WarnLimiter::kWays);
  EXPECT_GT(held, 0u);
}

}  // namespace
}  // namespace zq::device
