/*
 * Maps the three plan tier names to Tier values and back; parsing compares bytes exactly, and
 * tier_name answers "free" for any value outside the enum.
 */
#include "service/tier.h"

namespace zq::service {

std::optional<Tier> parse_tier(std::string_view text) {
  if (text == "free") return Tier::Free;
  if (text == "pro") return Tier::Pro;
  if (text == "premium") return Tier::Premium;
  return std::nullopt;
}

std::string_view tier_name(Tier tier) {
  switch (tier) {
    case Tier::Free:
      return "free";
    case Tier::Pro:
      return "pro";
    case Tier::Premium:
      return "premium";
  }
  return "free";
}

}  // namespace zq::service
