/*
 * Copies each catalog location's id, status, country, continent, load and minimum tier into one
 * view row, keeping the input order.
 */
#include "service/location_view.h"

namespace zq::service {

std::vector<LocationView> location_views(std::span<const Location> locations) {
  std::vector<LocationView> rows;
  rows.reserve(locations.size());
  for (const Location& l : locations) {
    rows.push_back(LocationView{l.id, l.status, l.country, l.continent, l.load, l.min_tier});
  }
  return rows;
}

}  // namespace zq::service
