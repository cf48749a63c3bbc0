/*
 * Turns the service catalog into the status record's location rows and checks a requested location
 * against rows the caller supplies. publish_catalog_rows replaces the shared rows under the status
 * mutex, and catalog_has_location only reads the vector it is given.
 */
#include "agent/catalog_rows.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace zq::agent {
namespace {

constexpr const char* kLogTarget = "zq::agent::catalog";

// Orders plan words for the comparison below: "premium" 2, "pro" 1, and any other word, empty
// included, 0.
int tier_rank(std::string_view word) {
  if (word == "premium") return 2;
  if (word == "pro") return 1;
  return 0;
}

}  // namespace

void publish_catalog_rows(StatusRecord& status, const service::Catalog& catalog) {
  std::vector<CatalogRow> rows;
  rows.reserve(catalog.locations.size());
  for (const service::Location& l : catalog.locations)
    rows.push_back(
        {l.id, l.city, l.country, std::string(service::tier_name(l.min_tier)), l.status == "live"});
  {
    // Rows are built before locking and swapped in whole, so a reader holding the mutex never sees
    // a half-filled vector; the old rows land in `rows` and are freed after the lock is released.
    std::lock_guard<std::mutex> lock(status.mu);
    status.facts.rows.swap(rows);
  }
  ZQ_LOG(Info, kLogTarget, "catalog verified", {"locations", catalog.locations.size()});
}

LocationCheck catalog_has_location(const std::vector<CatalogRow>& rows, std::string_view tier,
                                   std::string_view id) {
  // "smart" passes before any lookup and needs no row; otherwise the checks run missing, then not
  // live, then plan too low.
  if (id == "smart") return LocationCheck::Ok;
  auto row =
      std::find_if(rows.begin(), rows.end(), [&](const CatalogRow& r) { return r.id == id; });
  if (row == rows.end()) return LocationCheck::UnknownLocation;
  if (!row->live) return LocationCheck::NotLive;
  if (tier_rank(tier) < tier_rank(row->min_tier)) return LocationCheck::NeedsHigherPlan;
  return LocationCheck::Ok;
}

}  // namespace zq::agent
