/*
 * Table tests for rank_alternatives. It picks the places offered instead of the current one from
 * catalog rows, the user's tier, a parsed book line, today's day number, a preferred place and a
 * list of countries to avoid. Each Case holds those inputs together with the ordered ids expected.
 * The parameterised test runs each case and names it by its name field.
 */
#include <gtest/gtest.h>

#include "strategy/ranking.h"

namespace zq::strategy {
namespace {

using service::LocationView;
using service::Tier;
using Ids = std::vector<std::string>;

// The day that the book line's @day stamps are compared against. The cases put stamps from 19993
// to 20001 around it.
constexpr uint32_t kToday = 20000;

// By default a row is free-tier, "live", and has load 0.
LocationView row(std::string id, std::string country, std::string area, float load = 0,
                 Tier min_tier = Tier::Free, std::string status = "live") {
  return LocationView{std::move(id), std::move(status), std::move(country), std::move(area),
                      load,          min_tier};
}

// Two German rows put a same-country choice next to fra. Loads from 0.0 to 0.5 let the load order
// show.
const std::vector<LocationView> kRows = {
    row("fra", "DE", "EU", 0.5f), row("ber", "DE", "EU", 0.2f), row("ams", "NL", "EU", 0.1f),
    row("nyc", "US", "NA", 0.0f), row("par", "FR", "EU", 0.3f), row("tok", "JP", "AS", 0.0f),
};

struct Case {
  const char* name;
  std::vector<LocationView> rows;
  std::string current;
  Tier tier;
  std::string line;
  std::optional<std::string> preferred;
  std::vector<std::string> avoid;
  Ids want;
};

class Alternatives : public ::testing::TestWithParam<Case> {};

TEST_P(Alternatives, Ranks) {
  const Case& c = GetParam();
  // The view points into the case's own string, which outlives the call.
  std::optional<std::string_view> pref;
  if (c.preferred) pref = *c.preferred;
  EXPECT_EQ(
      rank_alternatives(c.rows, c.current, c.tier, parse_book_line(c.line), kToday, pref, c.avoid),
      c.want);
}

// With fra as current, ber comes first as another DE row, then ams (0.1) and par (0.3) by load.
// Tags at 19994 and 20000 lead while 19993 and 20001 are ignored. Failures (q:.../x) dated 19999
// go last, but those at 19998 are dropped. A preferred place counts only above Free tier. Avoid
// codes match regardless of case, and avoiding every row keeps them all. Equal loads keep the
// input order.
INSTANTIATE_TEST_SUITE_P(
    Cases, Alternatives,
    ::testing::Values(
        // Same country first, then same area by load, never the current place.
        Case{"closeness_then_load", kRows, "fra", Tier::Free, "", {}, {}, {"ber", "ams", "par"}},
        Case{"no_current_row", kRows, "zzz", Tier::Free, "", {}, {}, {"nyc", "tok", "ams"}},
        Case{"empty_current", kRows, "", Tier::Free, "", {}, {}, {"nyc", "tok", "ams"}},
        Case{"recent_tags_first",
             kRows,
             "fra",
             Tier::Free,
             "e2;l:tok@19994,nyc@20000",
             {},
             {},
             {"tok", "nyc", "ber"}},
        Case{"old_and_future_tags_ignored",
             kRows,
             "fra",
             Tier::Free,
             "e2;l:tok@19993,nyc@20001",
             {},
             {},
             {"ber", "ams", "par"}},
        Case{"preferred_on_free_ignored",
             kRows,
             "fra",
             Tier::Free,
             "e2;l:tok@20000",
             "nyc",
             {},
             {"tok", "ber", "ams"}},
        Case{"preferred_on_pro_before_recent",
             kRows,
             "fra",
             Tier::Pro,
             "e2;l:tok@20000",
             "nyc",
             {},
             {"nyc", "tok", "ber"}},
        Case{"failed_before_preferred",
             kRows,
             "fra",
             Tier::Pro,
             "e2;q:nyc/0/0/x@20000",
             "nyc",
             {},
             {"ber", "ams", "par"}},
        Case{"failed_last",
             kRows,
             "fra",
             Tier::Free,
             "e2;q:ber/0/0/x@19999",
             {},
             {},
             {"ams", "par", "nyc"}},
        Case{"old_failure_forgotten",
             kRows,
             "fra",
             Tier::Free,
             "e2;q:ber/0/0/x@19998",
             {},
             {},
             {"ber", "ams", "par"}},
        Case{
            "avoid_dropped", kRows, "fra", Tier::Free, "", {}, {"de", "nl"}, {"par", "nyc", "tok"}},
        Case{"avoid_all_keeps_all",
             {row("a", "RU", "EU"), row("b", "RU", "EU")},
             "",
             Tier::Free,
             "",
             {},
             {"RU"},
             {"a", "b"}},
        Case{"tier_and_status",
             {row("a", "DE", "EU", 0, Tier::Premium), row("b", "DE", "EU", 0, Tier::Free, "down"),
              row("c", "DE", "EU")},
             "",
             Tier::Pro,
             "",
             {},
             {},
             {"c"}},
        Case{"fewer_than_three",
             {row("a", "DE", "EU"), row("b", "DE", "EU")},
             "a",
             Tier::Free,
             "",
             {},
             {},
             {"b"}},
        Case{"negative_load_before_zero",
             {row("z", "", "", 0.0f), row("y", "", "", -0.0f), row("x", "", "", -1.0f)},
             "",
             Tier::Free,
             "",
             {},
             {},
             {"x", "y", "z"}},
        Case{"equal_rows_keep_input_order",
             {row("same", "DE", "EU", 0.1f), row("same", "DE", "EU", 0.1f),
              row("other", "DE", "EU", 0.1f)},
             "",
             Tier::Free,
             "",
             {},
             {},
             {"other", "same", "same"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::strategy
