#include "agent/catalog.h"

#include <gtest/gtest.h>

namespace zq::agent {
namespace {

TEST(CatalogHasLocation, Table) {
  const std::vector<CatalogRow> rows = {
      {"fra", "Frankfurt", "DE", "free", true},   {"ams", "Amsterdam", "NL", "pro", true},
      {"nyc", "New York", "US", "premium", true}, {"off", "Nowhere", "XX", "free", false},
      {"ams", "Second", "NL", "free", true},  // the first row with an id decides
  };
  struct Case {
    std::vector<CatalogRow> rows;
    const char* tier;
    const char* id;
    LocationCheck want;
  };
  const Case cases[] = {
      {{}, "free", "smart", LocationCheck::Ok},
      {rows, "free", "smart", LocationCheck::Ok},
      {{}, "premium", "fra", LocationCheck::Unknown},
      {rows, "free", "lon", LocationCheck::Unknown},
      {rows, "free", "fra", LocationCheck::Ok},
      {rows, "premium", "off", LocationCheck::NotLive},
      {rows, "premium", "ams", LocationCheck::Ok},
      {rows, "pro", "ams", LocationCheck::Ok},
      {rows, "free", "ams", LocationCheck::NeedsHigherPlan},
      {rows, "pro", "nyc", LocationCheck::NeedsHigherPlan},
      {rows, "gold", "ams", LocationCheck::NeedsHigherPlan},
      {rows, "gold", "fra", LocationCheck::Ok},
      {rows, "Premium", "nyc", LocationCheck::NeedsHigherPlan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + " " + c.id);
    EXPECT_EQ(catalog_has_location(c.rows, c.tier, c.id), c.want);
  }
}

}  // namespace
}  // namespace zq::agent
