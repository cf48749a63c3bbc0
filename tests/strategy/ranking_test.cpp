/*
 * Tests place ranking: sample freshness in a book line, the RTT step rule, a place's base,
 * distance estimates against a fixture file, and rank_places. The rank_places tests cover
 * filtering, avoided countries, failed samples, levels and tie order. The country centroid table
 * is checked for its order, ranges, lookups and chosen values.
 */
#include "strategy/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "strategy/country_centroid.h"

namespace zq::strategy {
namespace {

using service::Tier;

constexpr uint32_t kRankingToday = 20000;
// One hour into day kRankingToday.
constexpr uint64_t kRankingNow = uint64_t{kRankingToday} * 86400 + 3600;

// Builds a place with status "live" and, by default, no country, no coordinates and zero load.
Place place(std::string id, std::string country = "", std::optional<double> lat = std::nullopt,
            std::optional<double> lon = std::nullopt, float load = 0) {
  Place p;
  p.id = std::move(id);
  p.status = "live";
  p.country = std::move(country);
  p.lat = lat;
  p.lon = lon;
  p.load = load;
  return p;
}

TEST(Ranking, SampleFreshness) {
  struct Row {
    const char* line;
    bool hit;
    uint32_t rtt_ms;
    bool failed;
  };
  // A sample counts up to 6 days old and never when dated in the future. A failed sample (0/0/x)
  // counts only today or yesterday. The rtt is the second field times 10 ms, so 4 gives 40, and
  // 4294967295 saturates instead of overflowing.
  for (const Row& r : std::initializer_list<Row>{
           {"e2;q:a/4/1@19994", true, 40, false},    // 6 days old
           {"e2;q:a/4/1@19993", false, 0, false},    // 7 days old
           {"e2;q:a/4/1@20001", false, 0, false},    // dated tomorrow
           {"e2;q:a/0/0/x@20000", true, 0, true},    // failed today
           {"e2;q:a/0/0/x@19999", true, 0, true},    // failed yesterday
           {"e2;q:a/0/0/x@19998", false, 0, false},  // failed two days ago
           {"e2;q:b/4/1@20000", false, 0, false},
           {"e2;q:a/4294967295/1@20000", true, 4294967295u, false},  // saturates
       }) {
    auto s = sample_for(parse_book_line(r.line), "a", kRankingToday);
    ASSERT_EQ(s.has_value(), r.hit) << r.line;
    if (s) {
      EXPECT_EQ(s->rtt_ms, r.rtt_ms) << r.line;
      EXPECT_EQ(s->failed, r.failed) << r.line;
    }
  }
}

TEST(Ranking, RttSteps) {
  struct Row {
    uint8_t base;
    double estimate, best;
    uint8_t step;
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The rows fit min(2, base + raw step), where for best 100 the raw step is 0 up to 145, 1 up to
  // 250 and 2 above. An infinite best gives raw step 0, so base 2 stays 2 even when the estimate
  // equals best.
  for (const Row& r : std::initializer_list<Row>{{0, 145, 100, 0},
                                                 {0, 146, 100, 1},
                                                 {0, 250, 100, 1},
                                                 {0, 251, 100, 2},
                                                 {1, 145, 100, 1},
                                                 {1, 250, 100, 2},
                                                 {2, 251, 100, 2},
                                                 {2, 100, 100, 2},
                                                 {0, 150, kInf, 0},
                                                 {0, kInf, kInf, 0}}) {
    EXPECT_EQ(rtt_step(r.base, r.estimate, r.best), r.step) << r.estimate << " " << +r.base;
  }
}

TEST(Ranking, PlaceBase) {
  // Load 0.85 adds one to the base but 0.84 does not. Having the client's country in unreach_cc
  // adds one more, matched without regard to case.
  Place p = place("a", "NL", 52, 5, 0.85f);
  EXPECT_EQ(place_base(p, "DE"), 1);
  p.unreach_cc = {"DE"};
  EXPECT_EQ(place_base(p, "de"), 2);
  p.load = 0.84f;
  EXPECT_EQ(place_base(p, "DE"), 1);
  p.unreach_cc = {};
  EXPECT_EQ(place_base(p, "DE"), 0);
}

TEST(Ranking, DistanceEstimatesMatchTheFixture) {
  // Each fixture line is a country code, latitude, longitude and expected estimate, matched within
  // 1e-9; at least 24 lines must be read.
  std::ifstream in(std::string(ZQ_FIXTURES) + "/strategy/distance_estimates.txt");
  ASSERT_TRUE(in);
  std::string cc;
  double lat, lon, want;
  int n = 0;
  while (in >> cc >> lat >> lon >> want) {
    auto c = find_centroid(cc);
    ASSERT_TRUE(c) << cc;
    EXPECT_NEAR(distance_estimate(std::pair{c->lat, c->lon}, lat, lon), want, 1e-9)
        << cc << " " << lat << " " << lon;
    ++n;
  }
  EXPECT_GE(n, 24);
}

TEST(Ranking, EstimateWithoutCoordinatesOrOrigin) {
  // A missing latitude, longitude or origin gives the fixed estimate 150.
  EXPECT_EQ(distance_estimate(std::pair{51.0, 9.0}, std::nullopt, 5.0), 150);
  EXPECT_EQ(distance_estimate(std::pair{51.0, 9.0}, 52.0, std::nullopt), 150);
  EXPECT_EQ(distance_estimate(std::nullopt, 52.0, 5.0), 150);
  // Coordinates out of range never give a NaN.
  double far = distance_estimate(std::pair{51.0, 9.0}, 300.0, 5.0);
  EXPECT_FALSE(std::isnan(far));
  // Even a latitude of 300 gives a finite estimate no larger than this bound.
  EXPECT_LE(far, 12742.0 * std::asin(1.0) / 70 + 25 + 1e-9);

  std::vector<Place> places = {place("a", "NL", 52.5, 5.75), place("b", "NL")};
  RankInput ri;
  // An unknown placement country leaves every place at 150; a lowercase known code is upper-cased
  // and used, while a place without coordinates stays at 150.
  ri.placement_cc = "QQ";  // not in the table
  auto r = rank_places(places, ri);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].estimate, 150);
  EXPECT_EQ(r.rows[1].estimate, 150);
  ri.placement_cc = "de";  // looked up in upper case
  r = rank_places(places, ri);
  EXPECT_LT(r.rows[0].estimate, 150);
  EXPECT_EQ(r.rows[0].id, "a");
  EXPECT_EQ(r.rows[1].estimate, 150);
}

std::vector<std::string> ids(const PlaceRanking& r) {
  std::vector<std::string> out;
  for (const auto& row : r.rows) out.push_back(row.id);
  return out;
}

TEST(Ranking, UsablePlacesOnly) {
  std::vector<Place> places = {place("live"), place("down"), place("pro"), place("home", "DE")};
  places[1].status = "maintenance";
  places[2].min_tier = Tier::Pro;
  RankInput ri;
  ri.placement_cc = "DE";
  // A place under maintenance, or one needing the Pro tier for a free client, is left out. With
  // Pro and censored set, the place in the placement country DE is left out too.
  EXPECT_EQ(ids(rank_places(places, ri)), (std::vector<std::string>{"home", "live"}));
  ri.tier = Tier::Pro;
  ri.censored = true;
  EXPECT_EQ(ids(rank_places(places, ri)), (std::vector<std::string>{"live", "pro"}));
}

TEST(Ranking, BaseTwoMakesEvenTheBestStepTwo) {
  std::vector<Place> places = {place("busy", "NL", 52.5, 5.75, 0.85f), place("far", "US", 38, -97)};
  places[0].unreach_cc = {"DE"};
  RankInput ri;
  ri.placement_cc = "DE";
  // The nearby place has base 2, so even as the best estimate it gets step 2, yet it still sets
  // r.best.
  auto r = rank_places(places, ri);
  const RankedPlace* busy = nullptr;
  for (const auto& row : r.rows) {
    if (row.id == "busy") busy = &row;
  }
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->base, 2);
  EXPECT_EQ(busy->step, 2);
  EXPECT_LT(busy->estimate, 50);
  EXPECT_EQ(r.best, busy->estimate);
}

TEST(Ranking, AllAvoidedMeansNoneAvoided) {
  std::vector<Place> places = {place("a", "RU", 55.7, 37.6), place("b", "BY", 53.9, 27.5)};
  std::vector<std::string> avoid = {"RU", "BY"};
  RankInput ri;
  ri.placement_cc = "DE";
  ri.avoid_cc = avoid;
  // When every place is avoided, none is marked avoided and best stays finite. With only "ru"
  // (matched case-insensitively), "a" is avoided and sorts after "b".
  auto r = rank_places(places, ri);
  for (const auto& row : r.rows) EXPECT_FALSE(row.avoided) << row.id;
  EXPECT_TRUE(std::isfinite(r.best));
  avoid = {"ru"};
  ri.avoid_cc = avoid;
  r = rank_places(places, ri);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(r.rows[1].avoided);
}

TEST(Ranking, FailedPlacesLastWhateverTheirClass) {
  // The q entries give "near" a failed sample, "mid" 90 ms and level 9, and "far" 300 ms and level
  // 5; "none" has no sample.
  BookLine line = parse_book_line("e2;q:near/0/0/x@20000,mid/9/9@20000,far/30/5@20000");
  std::vector<Place> places = {place("near", "NL", 52.5, 5.75), place("mid", "FR", 46, 2),
                               place("far", "US", 38, -97), place("none", "")};
  RankInput ri;
  ri.placement_cc = "DE";
  ri.today = kRankingToday;
  ri.now = kRankingNow;
  ri.line = &line;
  auto r = rank_places(places, ri);
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows.back().id, "near");
  EXPECT_EQ(r.rows.back().step, 3);
  EXPECT_EQ(r.best, 90);  // "mid": 9 × 10 ms; the failed place does not count
  // The sample classes and the budget class (0 here: no budget window) give the levels.
  for (const auto& row : r.rows) {
    if (row.id == "mid") {
      EXPECT_EQ(row.level, 9);
    }
    if (row.id == "far") {
      EXPECT_EQ(row.level, 5);
    }
    if (row.id == "none") {
      EXPECT_EQ(row.level, 0);
    }
  }
  EXPECT_EQ(r.rows[0].id, "none");  // level 0 first; estimate 150 is step 1 of best 90
}

TEST(Ranking, BudgetClassIsTheLevelWithoutSample) {
  BookLine line = parse_book_line("e2;u:4000000000;q:a/5/1@20000");
  std::vector<Place> places = {place("a", "NL"), place("b", "NL")};
  RankInput ri;
  ri.line = &line;
  ri.today = kRankingToday;
  ri.now = kRankingNow;
  auto r = rank_places(places, ri);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0].id, "a");
  // "a" takes level 1 from its sample, and "b", with no sample, takes level 2 from the budget
  // class.
  EXPECT_EQ(r.rows[0].level, 1);
  EXPECT_TRUE(r.rows[0].has_sample);
  EXPECT_EQ(r.rows[1].level, 2);
}

TEST(Ranking, FarAndTheSortEndsInCatalogPosition) {
  // Same estimate, load and id for the twins: only the catalog position tells them apart.
  std::vector<Place> places = {place("x", "US", 38, -97), place("twin", "NL", 52.5, 5.75, 0.5f),
                               place("twin", "NL", 52.5, 5.75, 0.5f),
                               place("lo", "NL", 52.5, 5.75)};
  RankInput ri;
  ri.placement_cc = "DE";
  auto r = rank_places(places, ri);
  // x is far and gets step 2. The twins, with load 0.5 in bucket 2, keep catalog order, and "lo"
  // with load 0 comes first.
  EXPECT_EQ(ids(r), (std::vector<std::string>{"lo", "twin", "twin", "x"}));
  EXPECT_TRUE(r.rows[3].far);
  EXPECT_EQ(r.rows[3].step, 2);
  EXPECT_EQ(r.rows[1].load_bucket, 2u);
  EXPECT_FALSE(r.rows[0].far);
}

TEST(Ranking, LoadBuckets) {
  std::vector<Place> places = {place("neg", "", {}, {}, -1.0f), place("big", "", {}, {}, 1e30f),
                               place("one", "", {}, {}, 0.2f)};
  // Negative load clamps to bucket 0, 0.2 falls in bucket 1 and 1e30 saturates to the uint32
  // maximum; rows sort by bucket ascending.
  auto r = rank_places(places, RankInput{});
  EXPECT_EQ(ids(r), (std::vector<std::string>{"neg", "one", "big"}));
  EXPECT_EQ(r.rows[0].load_bucket, 0u);
  EXPECT_EQ(r.rows[1].load_bucket, 1u);
  EXPECT_EQ(r.rows[2].load_bucket, 4294967295u);
}

TEST(CountryCentroids, TableHasEveryCodeInOrderWithinRange) {
  const char* codes =
      "AD AE AF AG AI AL AM AO AR AS AT AU AW AX AZ BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR "
      "BS BT BW BY BZ CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ DE DJ DK DM DO DZ "
      "EC EE EG EH ER ES ET FI FJ FK FM FO FR GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GT GU GW "
      "GY HK HN HR HT HU ID IE IL IM IN IO IQ IR IS IT JE JM JO JP KE KG KH KI KM KN KP KR KW KY "
      "KZ LA LB LC LI LK LR LS LT LU LV LY MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU "
      "MV MW MX MY MZ NA NC NE NF NG NI NL NO NP NR NU NZ OM PA PE PF PG PH PK PL PM PR PS PT PW "
      "PY QA RE RO RS RU RW SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ TC TD "
      "TG TH TJ TK TL TM TN TO TR TT TV TW TZ UA UG US UY UZ VA VC VE VG VI VN VU WF WS XK YE YT "
      "ZA ZM ZW";
  std::istringstream want(codes);
  // The table must list all 243 codes in ascending order with latitude and longitude in range, and
  // each code must be found again by find_centroid.
  auto table = country_centroids();
  size_t i = 0;
  for (std::string code; want >> code; ++i) {
    ASSERT_LT(i, table.size());
    EXPECT_EQ(std::string(table[i].code), code);
    EXPECT_LE(std::abs(table[i].lat), 90.0) << code;
    EXPECT_LE(std::abs(table[i].lon), 180.0) << code;
    // At most two decimals.
    EXPECT_NEAR(table[i].lat * 100, std::round(table[i].lat * 100), 1e-6) << code;
    EXPECT_NEAR(table[i].lon * 100, std::round(table[i].lon * 100), 1e-6) << code;
    auto found = find_centroid(code);
    ASSERT_TRUE(found) << code;
    EXPECT_EQ(found->lat, table[i].lat);
  }
  EXPECT_EQ(i, 243u);
  EXPECT_EQ(table.size(), 243u);
  struct Given {
    const char* code;
    double lat, lon;
  };
  for (const Given& g : std::initializer_list<Given>{{"AD", 42.5, 1.5},
                                                     {"DE", 51.0, 9.0},
                                                     {"GB", 54.0, -2.0},
                                                     {"NL", 52.5, 5.75},
                                                     {"US", 38.0, -97.0},
                                                     {"CA", 60.0, -95.0},
                                                     {"RU", 60.0, 100.0},
                                                     {"JP", 36.0, 138.0},
                                                     {"SG", 1.4, 103.8},
                                                     {"BR", -10.0, -55.0},
                                                     {"AU", -27.0, 133.0},
                                                     {"ZA", -29.0, 24.0},
                                                     {"XK", 42.6, 20.9}}) {
    auto c = find_centroid(g.code);
    ASSERT_TRUE(c) << g.code;
    EXPECT_EQ(c->lat, g.lat) << g.code;
    EXPECT_EQ(c->lon, g.lon) << g.code;
  }
  // Lookup is exact and case-sensitive, so "de" is not found even though rank_places upper-cases
  // the placement code before looking it up.
  for (const char* missing : {"", "A", "de", "ZZ", "AAA", "AA", "ZX"}) {
    EXPECT_FALSE(find_centroid(missing)) << missing;
  }
}

}  // namespace
}  // namespace zq::strategy
