// The catalog's locations as the status page and the control socket show them, and the check
// both make before a location is written to "desired-location".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agent/contract.h"
#include "service/catalog.h"

namespace zq::agent {

enum class LocationCheck : uint8_t { Ok, UnknownLocation, NotLive, NeedsHigherPlan };

// One row per catalog location, in catalog order, swapped into the record whole under its lock;
// then INFO "catalog verified" with `locations`, after the lock is released.
void publish_catalog_rows(StatusRecord& status, const service::Catalog& catalog);

// "premium" 2, "pro" 1, any other word 0.
int tier_rank(std::string_view tier);

// "smart" is always Ok; otherwise the first row with the id decides: none UnknownLocation, not live
// NotLive, a minimum tier that outranks `tier` NeedsHigherPlan.
LocationCheck catalog_has_location(const std::vector<CatalogRow>& rows, std::string_view tier,
                                   std::string_view id);

}  // namespace zq::agent
