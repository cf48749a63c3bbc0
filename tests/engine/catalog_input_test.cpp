// The Catalog input with catalogs signed at test time by a key made for the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "support/catalog_signing_key.h"

namespace zq::engine {
namespace {

// Engine start time for every catalog test.
constexpr int64_t kCatalogStart = 1'000'000;

using TestKey = test::CatalogSigningKey;

// Builds a catalog with a default market and an IR market, one report key, a report policy whose
// jitter is a parameter, and one address entry. `extra` is spliced in before the closing brace, so
// it must begin with a comma.
std::string catalog(const std::string& extra, int jitter_s = 3000) {
  return R"({"generated_at":1800000000,"expires_at":1900000000,)"
         R"("locations":[{"id":"L","min_tier":"free","status":"live"}],)"
         R"("markets":{"default":{"use_relay":true,"t0":["front","cdn","warp"],"ech_first":1},)"
         R"("IR":{"t0":["relay"],"ech_first":false}},)"
         R"("report_keys":[{"id":"k1","spki":"AAAA","started_at":1,"expires_at":2000000000}],)"
         R"("report_policy":{"max_per_day":5,"min_age_s":600,"jitter_s":)" +
         std::to_string(jitter_s) + R"(,"batch_records":100},)" +
         R"("addrs":{"api.example":["192.0.2.1"]})" + extra + "}";
}

// key_ is declared before keys_, so it is built first and keys_ can hold its SPKI. The engine is
// given that list so catalogs signed by the test key verify.
class CatalogInput : public ::testing::Test {
 protected:
  TestKey key_;
  std::vector<std::string_view> keys_{key_.spki};
  RecordRing ring_;

  // Each state shares the fixture's ring.
  EngineState fresh(uint64_t seed = 7) {
    return engine_fresh(true, seed, kCatalogStart,
                        EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }}, keys_);
  }
  // Signs the exact text that is delivered. An empty market selects the catalog's default market.
  void give(EngineState& s, const std::string& doc, std::string market = "") {
    engine_handle(s, input::Catalog{doc, key_.sig_doc(doc), std::move(market)}, kCatalogStart);
  }
};

// Installing the catalog bumps the directory generation by one. The default market's three-name t0
// list gives road bits 1 | 4, and its ech_first of 1 is read as true.
TEST_F(CatalogInput, InstallsWhatTheCatalogSays) {
  EngineState s = fresh();
  const uint64_t gen = s.directory_generation;
  give(s, catalog(""));
  ASSERT_TRUE(s.catalog);
  EXPECT_EQ(s.directory_generation, gen + 1);
  EXPECT_EQ(s.dns_keys.addrs.at("api.example"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(s.route_hints.road_bits, 1 | 4);
  EXPECT_TRUE(s.route_hints.ech_first);
  EXPECT_TRUE(s.route_hints.use_relay);
  EXPECT_TRUE(s.report.lists_keys);
  ASSERT_EQ(s.report.keys.size(), 1u);
  EXPECT_EQ(s.report.keys[0].id, "k1");
  EXPECT_EQ(s.report.policy, (service::ReportPolicy{5, 600, 3000, 100}));
  EXPECT_FALSE(s.race_settle_timer);

  // Another market's members; and a duplicate "resolvers" empties the DNS keys.
  EngineState ir = fresh();
  // The IR market's relay-only t0 gives road bit 2. The repeated "resolvers" member leaves the DNS
  // keys empty even though addrs is present.
  give(ir, catalog(R"(,"resolvers":[],"resolvers":[])"), "IR");
  ASSERT_TRUE(ir.catalog);
  EXPECT_EQ(ir.route_hints.road_bits, 2);
  EXPECT_FALSE(ir.route_hints.ech_first);
  EXPECT_EQ(ir.market_code, "IR");
  EXPECT_EQ(ir.dns_keys, service::DnsKeys{});

  // With the hints switched off, the catalog's are remembered but not applied.
  EngineState off = fresh();
  // Hints switched off keep road_bits at 0. Switching them back on applies the catalog's stored 1
  // | 4 without a new catalog.
  engine_handle(off, input::RouteHints{false}, kCatalogStart);
  give(off, catalog(""));
  EXPECT_EQ(off.route_hints.road_bits, 0);
  engine_handle(off, input::RouteHints{true}, kCatalogStart);
  EXPECT_EQ(off.route_hints.road_bits, 1 | 4);
}

// A jitter is drawn when the policy changes, and only while reporting is on. Seed 99 keeps the
// draws repeatable.
TEST_F(CatalogInput, PolicyChangeDrawsAJitterOnlyWhileReporting) {
  for (const bool reporting : {false, true}) {
    EngineState s = fresh(99);
    if (reporting) engine_handle(s, input::Reporting{true}, kCatalogStart);
    const uint64_t before = s.jitter_random;
    give(s, catalog("", 3000));
    EXPECT_EQ(s.jitter_random != before, reporting);
    const uint64_t after = s.jitter_random;
    // The extra member leaves the policy unchanged, so jitter_random stays put.
    give(s, catalog(R"(,"x":1)", 3000));  // the same policy: no draw
    EXPECT_EQ(s.jitter_random, after);
    give(s, catalog("", 4000));
    EXPECT_EQ(s.jitter_random != after, reporting);
    if (reporting) {
      // With jitter_s 4000, the drawn delay stays below 4,000,000.
      EXPECT_LT(s.report.jitter_delay, 4'000'000);
    }
  }
}

// None of these inputs installs a catalog, bumps the generation or fills the DNS keys.
TEST_F(CatalogInput, RefusedCatalogsChangeNothing) {
  const std::string doc = catalog("");
  std::string broken = key_.sig_doc(doc);
  // Flips one character of the signature text.
  broken[10] = broken[10] == 'A' ? 'B' : 'A';
  std::string not_utf8 = key_.sig_doc(doc);
  // Inserts a 0xff byte just before the last character.
  not_utf8.insert(not_utf8.size() - 1, "\xff");
  struct Case {
    const char* name;
    std::string doc;
    std::string sig;
  } cases[] = {
      {"broken signature", doc, broken},
      {"signature not UTF-8", doc, not_utf8},
      {"changed document", doc + " ", key_.sig_doc(doc)},
  };
  for (const auto& c : cases) {
    EngineState s = fresh();
    const uint64_t gen = s.directory_generation;
    engine_handle(s, input::Catalog{c.doc, c.sig, ""}, kCatalogStart);
    EXPECT_FALSE(s.catalog) << c.name;
    EXPECT_EQ(s.directory_generation, gen) << c.name;
    EXPECT_EQ(s.dns_keys, service::DnsKeys{}) << c.name;
  }
  // The build's own keys, which nobody here holds, refuse the test key's catalog.
  EngineState built_in = engine_fresh(true, 7, kCatalogStart,
                                      EngineDeps{&ring_, [](std::span<uint8_t>) { return true; }});
  // This engine was built without keys_, so the test key's signature is refused.
  give(built_in, doc);
  EXPECT_FALSE(built_in.catalog);
}

}  // namespace
}  // namespace zq::engine
