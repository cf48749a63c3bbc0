// The published catalog rows as the agent judges a location against them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/contract.h"

namespace zq::agent {

enum class LocationCheck : uint8_t { Ok, Unknown, NotLive, NeedsHigherPlan };

// "premium" 2, "pro" 1, any other word 0.
int tier_rank(std::string_view tier);

// "smart" is always Ok; otherwise the first row with the id decides: none Unknown, not live
// NotLive, a minimum tier that outranks `tier` NeedsHigherPlan.
LocationCheck catalog_has_location(const std::vector<CatalogRow>& rows, std::string_view tier,
                                   std::string_view id);

}  // namespace zq::agent
