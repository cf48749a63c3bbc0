// Rough centres of the countries, the origin of distance estimates for places that have no
// measured sample. 243 rows sorted by code, found by binary search.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace zq::strategy {

struct CountryCentroid {
  char code[3];  // two upper-case letters and a NUL
  double lat;    // degrees, at most two decimals
  double lon;
};

std::span<const CountryCentroid> country_centroids();
// Exact code, upper case; none when the code is not in the table.
std::optional<CountryCentroid> find_centroid(std::string_view code);

}  // namespace zq::strategy
