#include "agent/catalog.h"

#include "agent/state_files.h"

namespace zq::agent {

int tier_rank(std::string_view tier) {
  if (tier == "premium") return 2;
  if (tier == "pro") return 1;
  return 0;
}

LocationCheck catalog_has_location(const std::vector<CatalogRow>& rows, std::string_view tier,
                                   std::string_view id) {
  if (id == kSmartLocation) return LocationCheck::Ok;
  for (const CatalogRow& row : rows) {
    if (row.id != id) continue;
    if (!row.live) return LocationCheck::NotLive;
    return tier_rank(tier) < tier_rank(row.min_tier) ? LocationCheck::NeedsHigherPlan
                                                     : LocationCheck::Ok;
  }
  return LocationCheck::Unknown;
}

}  // namespace zq::agent
