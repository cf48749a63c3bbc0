/*
 * Checks that location_views maps each Location to one LocationView in input order, keeping id,
 * status, country, continent, load and minimum tier and dropping the city. Fields left unset come
 * out as 0.0 load and Tier::Free, and an empty input gives no views.
 */
#include "service/location_view.h"

#include <gtest/gtest.h>

namespace zq::service {
namespace {

TEST(LocationView, OneRowPerLocationInCatalogOrder) {
  std::vector<Location> locs(2);
  locs[0].id = "fra";
  locs[0].status = "live";
  locs[0].country = "DE";
  locs[0].continent = "EU";
  locs[0].load = 0.25f;
  locs[0].min_tier = Tier::Pro;
  locs[0].city = "Frankfurt";
  locs[1].id = "nyc";
  locs[1].status = "maintenance";
  locs[1].country = "US";
  locs[1].continent = "NA";
  EXPECT_EQ(location_views(locs),
            (std::vector<LocationView>{{"fra", "live", "DE", "EU", 0.25f, Tier::Pro},
                                       {"nyc", "maintenance", "US", "NA", 0.0f, Tier::Free}}));
  EXPECT_TRUE(location_views({}).empty());
}

}  // namespace
}  // namespace zq::service
