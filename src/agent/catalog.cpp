#include "agent/catalog.h"

#include "agent/state_files.h"
#include "base/log.h"

namespace zq::agent {

namespace {
constexpr const char* kLogTarget = "zq::agent::catalog";
}  // namespace

void publish_catalog_rows(StatusRecord& status, const service::Catalog& catalog) {
  std::vector<CatalogRow> rows;
  rows.reserve(catalog.locations.size());
  for (const service::Location& l : catalog.locations)
    rows.push_back(
        {l.id, l.city, l.country, std::string(service::tier_name(l.min_tier)), l.status == "live"});
  {
    std::lock_guard<std::mutex> lock(status.mu);
    status.facts.rows.swap(rows);
  }
  ZQ_LOG(Info, kLogTarget, "catalog verified", {"locations", catalog.locations.size()});
}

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
  return LocationCheck::UnknownLocation;
}

}  // namespace zq::agent
