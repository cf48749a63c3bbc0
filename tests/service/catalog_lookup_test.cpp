/*
 * Checks the lookups that work on catalog data after it is parsed: finding a market by country key
 * with a fallback, finding a location by id, recognising one short reply text, filtering address
 * texts, and choosing the live epoch for a tier. Most tests run a table of inputs through one
 * function. Where a function returns a pointer, the test compares it with one particular element.
 * That also fixes which of several equal candidates wins.
 */
#include "service/catalog_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::service {
namespace {

// Builds a Market that differs from a default one only in hops, so each lookup result can be told
// apart by its hops value.
Market market(uint8_t hops) {
  Market m;
  m.hops = hops;
  return m;
}

// The cases show that the key is upper-cased before the lookup, and on a miss the entry stored as
// "default" is used. For example "de" becomes "DE", which is absent because the map stores it
// lower-case, so the result is hops 1. Only ASCII letters change case, so "äb" misses while "ÄB"
// matches.
TEST(MarketFor, UpperCasedKeyThenDefault) {
  const std::map<std::string, Market> markets = {
      {"RU", market(2)}, {"de", market(3)}, {"default", market(1)}, {"ÄB", market(4)}};
  const struct {
    std::string key;
    std::optional<uint8_t> hops;
  } cases[] = {
      {"ru", 2}, {"RU", 2},
      {"rU", 2}, {"de", 1},  // the lower-case market is never found by its name
      {"DE", 1}, {"zz", 1},
      {"", 1},   {"default", 1},  // upper-cased to DEFAULT, missing, then "default"
      {"äb", 1},                  // only ASCII letters change case
      {"ÄB", 4},
  };
  // ASSERT_NE ends the test at the first null result, so the dereference below never reads through
  // a null pointer.
  for (const auto& c : cases) {
    const Market* m = market_for(markets, c.key);
    ASSERT_NE(m, nullptr) << c.key;
    EXPECT_EQ(m->hops, *c.hops) << c.key;
  }
  // This map has no lower-case "default" key, so "de" finds nothing. "default" upper-cases to the
  // stored "DEFAULT" and finds hops 5, which shows the fallback key is matched exactly as written.
  const std::map<std::string, Market> no_default = {{"RU", market(2)}, {"DEFAULT", market(5)}};
  EXPECT_EQ(market_for(no_default, "de"), nullptr);
  EXPECT_EQ(market_for(no_default, "default")->hops, 5);
  EXPECT_EQ(market_for({}, "ru"), nullptr);
}

// Ids match exactly and case-sensitively, and the first match in vector order is returned. With
// two "fra" entries the one whose city is "first" comes back. A prefix or an empty id matches
// nothing.
TEST(FindLocation, FirstExactId) {
  std::vector<Location> locs(3);
  locs[0].id = "fra";
  locs[0].city = "first";
  locs[1].id = "FRA";
  locs[2].id = "fra";
  locs[2].city = "second";
  ASSERT_NE(find_location(locs, "fra"), nullptr);
  EXPECT_EQ(find_location(locs, "fra")->city, "first");
  // Comparing addresses shows the result points at the caller's element.
  EXPECT_EQ(find_location(locs, "FRA"), &locs[1]);
  EXPECT_EQ(find_location(locs, "fr"), nullptr);
  EXPECT_EQ(find_location(locs, ""), nullptr);
  EXPECT_EQ(find_location({}, "fra"), nullptr);
}

// Only "ok cc=" followed by two upper-case ASCII letters passes, and even XX is refused. A
// trailing newline, a third letter, a digit, an embedded NUL byte, leading space or "OK" in
// another case each give no code.
TEST(ParseOkCc, ExactlyTheAnswerAndACode) {
  const struct {
    std::string body;
    std::optional<std::string> cc;
  } cases[] = {
      {"ok cc=DE", "DE"},
      {"ok cc=XX", std::nullopt},
      {"ok cc=de", std::nullopt},
      {"ok cc=De", std::nullopt},
      {"ok cc=DE\n", std::nullopt},
      {"ok cc=DEU", std::nullopt},
      {"ok cc=D", std::nullopt},
      {"ok cc=", std::nullopt},
      {"ok", std::nullopt},
      {"OK cc=DE", std::nullopt},
      {" ok cc=DE", std::nullopt},
      {"ok cc=D1", std::nullopt},
      {std::string("ok cc=D\0", 8), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok_cc(c.body), c.cc) << c.body;
}

// Each text is trimmed of surrounding whitespace and kept only if it is a single address. A prefix
// length, two addresses, an octet over 255, a zone suffix and plain words are skipped, and the
// addresses kept stay in input order.
TEST(ParseIpList, TrimmedAddressesInOrderOthersSkipped) {
  const std::vector<std::string> texts = {
      "192.0.2.1", " 2001:db8::1\n", "\t198.51.100.7 ",   "not an address",
      "",          "10.0.0.1/8",     "10.0.0.1 10.0.0.2", "::ffff:192.0.2.9",
      "256.0.0.1", "fe80::1%eth0",   "203.0.113.5",
  };
  std::vector<std::string> got;
  // The expectations compare printed forms, so they also fix how to_string prints each kept
  // address, including the IPv4-mapped one.
  for (const IpAddress& a : parse_ip_list(texts)) got.push_back(a.to_string());
  EXPECT_EQ(got, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "198.51.100.7",
                                           "::ffff:192.0.2.9", "203.0.113.5"}));
  EXPECT_TRUE(parse_ip_list({}).empty());
}

// Arguments go into Epoch in member order: id, tier, spki, started, expires. spki defaults to a
// text that every case relies on being usable.
Epoch epoch(std::string id, Tier tier, int64_t started, int64_t expires,
            std::string spki = "AAEC") {
  return Epoch{std::move(id), tier, std::move(spki), started, expires};
}

// An epoch is usable when started_at <= now < expires_at, its tier equals the requested one
// exactly, and its spki decodes. Among usable epochs the latest start wins, then the later expiry,
// then the greater id compared as bytes (so "ab" beats "a" and "\xc3" beats "z"), then the later
// position in the list.
TEST(LiveEpoch, ChoosesAmongUsableEpochs) {
  // A fixed clock is passed to live_epoch, so every bound in the cases is written relative to it.
  constexpr int64_t kNow = 1'800'000'000;
  const struct {
    const char* name;
    std::vector<Epoch> epochs;
    Tier tier;
    std::optional<size_t> chosen;  // index into epochs
  } cases[] = {
      {"the later start wins though it expires sooner",
       {epoch("a", Tier::Pro, kNow - 100, kNow + 9000), epoch("b", Tier::Pro, kNow - 50, kNow + 1)},
       Tier::Pro,
       1},
      {"expiring exactly now is unusable",
       {epoch("a", Tier::Free, kNow - 100, kNow + 10), epoch("b", Tier::Free, kNow - 10, kNow)},
       Tier::Free,
       0},
      {"starting after now is unusable",
       {epoch("a", Tier::Free, kNow - 100, kNow + 10), epoch("b", Tier::Free, kNow + 1, kNow + 99)},
       Tier::Free,
       0},
      {"starting exactly now is usable",
       {epoch("a", Tier::Free, kNow - 100, kNow + 10), epoch("b", Tier::Free, kNow, kNow + 99)},
       Tier::Free,
       1},
      {"bad spki base64 passes over to an older one",
       {epoch("old", Tier::Free, kNow - 100, kNow + 10),
        epoch("new", Tier::Free, kNow - 10, kNow + 10, "not base64!")},
       Tier::Free,
       0},
      {"another tier is never chosen",
       {epoch("p", Tier::Premium, kNow - 10, kNow + 10),
        epoch("f", Tier::Free, kNow - 9, kNow + 9)},
       Tier::Pro,
       std::nullopt},
      {"no epoch at all", {}, Tier::Free, std::nullopt},
      {"equal start: the later expiry",
       {epoch("a", Tier::Free, kNow - 10, kNow + 20), epoch("b", Tier::Free, kNow - 10, kNow + 10)},
       Tier::Free,
       0},
      {"equal start and expiry: the greater id, a prefix first",
       {epoch("ab", Tier::Free, kNow - 10, kNow + 10),
        epoch("a", Tier::Free, kNow - 10, kNow + 10)},
       Tier::Free,
       0},
      {"ids compare as bytes",
       {epoch("\xc3", Tier::Free, kNow - 10, kNow + 10),
        epoch("z", Tier::Free, kNow - 10, kNow + 10)},
       Tier::Free,
       0},
      {"all equal: the later in the list",
       {epoch("e", Tier::Free, kNow - 10, kNow + 10, "AAEC"),
        epoch("e", Tier::Free, kNow - 10, kNow + 10, "AAED")},
       Tier::Free,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // live_epoch returns a pointer into c.epochs, so the check below compares it with the element
    // at the expected index.
    const Epoch* got = live_epoch(c.epochs, c.tier, kNow);
    if (!c.chosen) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, &c.epochs[*c.chosen]);
  }
}

}  // namespace
}  // namespace zq::service
