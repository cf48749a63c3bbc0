/*
 * Tests the voucher helpers: expiry as mint time plus lifetime, clamped to the int64 range instead
 * of overflowing, and the presentation mark, which starts unset and compares equal only when both
 * its kind and its location key match.
 */
#include "service/voucher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace zq::service {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Voucher, ExpiresAtMintPlusLifetimeSaturating) {
  struct Case {
    int64_t minted_at;
    int64_t ttl_secs;
    int64_t want;
  };
  // Each sum that would overflow clamps to the nearest bound: kMax - 5 + 10 would pass kMax and
  // gives kMax, and kMin + 5 - 10 would pass kMin and gives kMin. A zero or negative lifetime is
  // added unchanged, so -10 moves expiry ten seconds before minting.
  const Case cases[] = {
      {1'800'000'000, 86'400, 1'800'086'400},
      {1'800'000'000, 0, 1'800'000'000},
      {1'800'000'000, -10, 1'799'999'990},
      {kMax - 5, 10, kMax},  // far in the future stays far in the future
      {kMax, kMax, kMax},
      {kMin + 5, -10, kMin},  // and a lifetime below the range stays expired
      {kMin, kMin, kMin},
  };
  for (const Case& c : cases) {
    Voucher v;
    v.minted_at = c.minted_at;
    v.ttl_secs = c.ttl_secs;
    EXPECT_EQ(voucher_expires_at(v), c.want) << c.minted_at << " + " << c.ttl_secs;
  }
}

TEST(Voucher, PresentationMarkStartsUnsetAndTellsNeverFromALocation) {
  Voucher v;
  EXPECT_FALSE(v.presented.has_value());
  v.presented = Presented::never();
  EXPECT_EQ(v.presented, Presented::never());
  EXPECT_NE(Presented::at("fra"), Presented::never());
  EXPECT_NE(Presented::at("fra"), Presented::sibling_at("fra"));
  EXPECT_NE(Presented::at("fra"), Presented::at("nyc"));
  EXPECT_EQ(Presented::sibling_at("nyc").key, "nyc");
  EXPECT_EQ(Presented::sibling_at("nyc").kind, Presented::Kind::SiblingAt);
}

}  // namespace
}  // namespace zq::service
