/*
 * Checks that parse_tier accepts only the exact lowercase names "free", "pro" and "premium", and
 * that tier_name maps each back to the same text. No trimming, case folding or trailing NUL is
 * allowed, and the enum order is Free < Pro < Premium, with Premium equal to 2.
 */
#include "service/tier.h"

#include <gtest/gtest.h>

namespace zq::service {
namespace {

TEST(Tier, OnlyTheThreeNamesReadAndTheyAreOrdered) {
  struct Case {
    const char* text;
    std::optional<Tier> tier;
  };
  const Case cases[] = {
      {"free", Tier::Free},   {"pro", Tier::Pro},        {"premium", Tier::Premium},
      {"Pro", std::nullopt},  {"PREMIUM", std::nullopt}, {" free", std::nullopt},
      {"pro ", std::nullopt}, {"", std::nullopt},        {"enterprise", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_tier(c.text), c.tier) << c.text;
    if (c.tier) {
      EXPECT_EQ(tier_name(*c.tier), c.text);
    }
  }
  EXPECT_EQ(parse_tier(std::string_view("pro\0", 4)), std::nullopt);
  EXPECT_LT(Tier::Free, Tier::Pro);
  EXPECT_LT(Tier::Pro, Tier::Premium);
  EXPECT_EQ(static_cast<int>(Tier::Premium), 2);
}

}  // namespace
}  // namespace zq::service
