#include "agent/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::agent {
namespace {

struct HasLocationCase {
  const char* name;
  std::vector<CatalogRow> rows;
  std::string tier;
  std::string id;
  LocationCheck want;
};

const CatalogRow kProLive{"ams", "Amsterdam", "NL", "pro", true};
const CatalogRow kPremiumLive{"tyo", "Tokyo", "JP", "premium", true};
const CatalogRow kFreeLive{"fra", "Frankfurt", "DE", "free", true};
const CatalogRow kFreeDown{"par", "Paris", "FR", "free", false};

TEST(CatalogHasLocation, Table) {
  const std::vector<HasLocationCase> cases = {
      {"smart on no rows", {}, "free", "smart", LocationCheck::Ok},
      {"smart whatever the tier", {kPremiumLive}, "", "smart", LocationCheck::Ok},
      {"premium on a pro row", {kProLive}, "premium", "ams", LocationCheck::Ok},
      {"pro on a pro row", {kProLive}, "pro", "ams", LocationCheck::Ok},
      {"free on a pro row", {kProLive}, "free", "ams", LocationCheck::NeedsHigherPlan},
      {"pro on a premium row", {kPremiumLive}, "pro", "tyo", LocationCheck::NeedsHigherPlan},
      {"unknown word on a pro row", {kProLive}, "gold", "ams", LocationCheck::NeedsHigherPlan},
      {"unknown word on a free row", {kFreeLive}, "gold", "fra", LocationCheck::Ok},
      {"tier words are exact", {kProLive}, "Pro", "ams", LocationCheck::NeedsHigherPlan},
      {"absent id", {kProLive}, "premium", "lon", LocationCheck::UnknownLocation},
      {"ids are exact", {kFreeLive}, "free", "FRA", LocationCheck::UnknownLocation},
      {"empty id", {kFreeLive}, "free", "", LocationCheck::UnknownLocation},
      {"no rows", {}, "premium", "fra", LocationCheck::UnknownLocation},
      {"offline row", {kFreeDown}, "premium", "par", LocationCheck::NotLive},
      // The first row with the id decides, even when a later one would pass.
      {"first row decides",
       {{"fra", "Frankfurt", "DE", "free", false}, kFreeLive},
       "free",
       "fra",
       LocationCheck::NotLive},
      {"offline before the tier",
       {{"x", "", "", "premium", false}},
       "free",
       "x",
       LocationCheck::NotLive},
  };
  for (const auto& c : cases)
    EXPECT_EQ(catalog_has_location(c.rows, c.tier, c.id), c.want) << c.name;
}

TEST(PublishCatalogRows, RowsInCatalogOrderReplaceTheOldOnes) {
  const char* doc = R"({"generated_at":1800000000,"expires_at":1900000000,"locations":[
    {"id":"fra","city":"Frankfurt","country":"DE","min_tier":"free","status":"live"},
    {"id":"tyo","city":"Tokyo","country":"JP","min_tier":"premium","status":"Live"},
    {"id":"ams","city":"Amsterdam","country":"NL","min_tier":"pro","status":"maintenance"}]})";
  auto catalog = service::parse_catalog(doc);
  ASSERT_TRUE(catalog.has_value()) << catalog.error().what;
  StatusRecord record;
  record.facts.rows = {{"old", "Old", "XX", "free", true}, kFreeLive, kProLive, kPremiumLive};
  publish_catalog_rows(record, *catalog);
  const std::vector<CatalogRow> want = {
      {"fra", "Frankfurt", "DE", "free", true},
      // Only the exact word "live" is in service.
      {"tyo", "Tokyo", "JP", "premium", false},
      {"ams", "Amsterdam", "NL", "pro", false},
  };
  EXPECT_EQ(record.facts.rows, want);
}

}  // namespace
}  // namespace zq::agent
