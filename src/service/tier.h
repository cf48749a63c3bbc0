// The plan tier shared by the catalog's records, tickets and the session: "free", "pro" and
// "premium", ordered 0, 1, 2, so that "may this tier use that location" is a comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zq::service {

enum class Tier : uint8_t { Free = 0, Pro = 1, Premium = 2 };

// Exactly one of the three names, byte for byte; anything else is no tier.
std::optional<Tier> parse_tier(std::string_view text);
std::string_view tier_name(Tier tier);

}  // namespace zq::service
