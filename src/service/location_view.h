// The compact place view of the catalog: one row per location, in catalog order, with what the
// place rankings read (the continent is the ranking's "area").
#pragma once

#include <span>
#include <string>
#include <vector>

#include "service/catalog_records.h"
#include "service/tier.h"

namespace zq::service {

struct LocationView {
  std::string id;
  std::string status;
  std::string country;
  std::string continent;
  float load = 0;
  Tier min_tier = Tier::Free;
  bool operator==(const LocationView&) const = default;
};

std::vector<LocationView> location_views(std::span<const Location> locations);

}  // namespace zq::service
