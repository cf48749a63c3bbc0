// The control-plane engine's second reading of the catalog bytes: the DnsKeys view and the
// two market members only the engine reads.
#include "service/dns_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "service/catalog.h"

namespace zq::service {
namespace {

std::string keys_doc(const std::string& members) {
  return R"({"generated_at":1,"expires_at":2,)" + members + "}";
}

TEST(DnsKeys, ReadsAddrsFrontsAndResolvers) {
  auto keys = read_dns_keys(keys_doc(
      R"("addrs":{"b.example":["192.0.2.2"],"a.example":["192.0.2.1","2001:db8::1"],)"
      R"("b.example":["192.0.2.3"],"c.example":["192.0.2.4",5],"d.example":"192.0.2.5","e.example":[]},)"
      R"("fronts":[{"id":"f1","api":"a","sess":"s","addrs":{"x.example":["198.51.100.1"]}},)"
      R"({"id":"f2","api":"a"},{"id":"f3","api":"a","sess":"s","addrs":"nope"},7,[{"y":[]}]],)"
      R"("resolvers":[{"host":"dns.example","ips":["192.0.2.53",1],"ip_san":true,"markets":["RU"]},)"
      R"({"host":"doh.example","path":"/q"},{"host":"bad.example","ips":"192.0.2.9"},)"
      R"({"ips":[]},{"host":"h","path":5},{"host":"h","ip_san":"yes"},["arr.example",["192.0.2.8"]]])"));
  AddrMap want_addrs = {
      {"a.example", {"192.0.2.1", "2001:db8::1"}}, {"b.example", {"192.0.2.3"}}, {"e.example", {}}};
  EXPECT_EQ(keys.addrs, want_addrs);
  ASSERT_EQ(keys.fronts.size(), 3u);
  EXPECT_EQ(keys.fronts[0].addrs, (AddrMap{{"x.example", {"198.51.100.1"}}}));
  // A front the catalog drops (no sess) still reads in the view; one whose addrs is a string is
  // dropped here though the catalog keeps it.
  EXPECT_TRUE(keys.fronts[1].addrs.empty());
  EXPECT_EQ(keys.fronts[2].addrs, (AddrMap{{"y", {}}}));
  ASSERT_EQ(keys.resolvers.size(), 3u);
  EXPECT_EQ(keys.resolvers[0],
            (ResolverRow{"dns.example", {"192.0.2.53"}, "/dns-query", true, {"RU"}}));
  EXPECT_EQ(keys.resolvers[1], (ResolverRow{"doh.example", {}, "/q", false, {}}));
  EXPECT_EQ(keys.resolvers[2],
            (ResolverRow{"arr.example", {"192.0.2.8"}, "/dns-query", false, {}}));
}

TEST(DnsKeys, AnyFaultEmptiesTheWholeViewButNotTheCatalog) {
  const std::string faults[] = {
      keys_doc(R"("addrs":{"a":["1"]},"addrs":{"b":["2"]},"resolvers":[{"host":"h"}])"),
      keys_doc(R"("addrs":["1"],"resolvers":[{"host":"h"}])"),
      keys_doc(R"("fronts":[],"resolvers":{"host":"h"})"),
      keys_doc(R"("resolvers":[{"host":"h"}],"resolvers":[{"host":"h"}])"),
  };
  for (const auto& text : faults) {
    EXPECT_EQ(read_dns_keys(text), DnsKeys{}) << text;
    EXPECT_TRUE(parse_catalog(text)) << text;
  }
  EXPECT_EQ(read_dns_keys("not json"), DnsKeys{});
  EXPECT_EQ(read_dns_keys(R"([1,2,[],[],[],[{"addrs":{"a":["1"]}}]])"), DnsKeys{});
  // A catalog whose fronts is not an array is rejected, and the view is empty too.
  EXPECT_EQ(read_dns_keys(keys_doc(R"("addrs":{"a":["1"]},"fronts":{})")), DnsKeys{});
}

TEST(MarketEngineMembers, MarketByUpperCasedKeyElseDefault) {
  const std::string markets = keys_doc(
      R"("markets":{"RU":{"t0":["front","relay","cdn","cdn"],"ech_first":true},)"
      R"("default":{"t0":["relay",7,"x"],"ech_first":1},"DE":5,"IR":{"ech_first":1.0},)"
      R"("CN":{"t0":"front","ech_first":"true"},"TR":{"t0":["front"],"t0":["cdn"],"ech_first":1},)"
      R"("ru":{"t0":["cdn"]}})");
  struct Case {
    std::string key;
    MarketEngineMembers want;
  };
  const Case cases[] = {
      {"ru", {kRoadKindFront | kRoadKindRelay | kRoadKindCdn, true}},
      {"RU", {kRoadKindFront | kRoadKindRelay | kRoadKindCdn, true}},
      {"fr", {kRoadKindRelay, true}},
      {"de", {kRoadKindRelay, true}},  // not an object: the default's members
      {"ir", {0, false}},
      {"cn", {0, false}},
      {"tr", {0, true}},  // a member given twice reads as absent
      {"", {kRoadKindRelay, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_market_engine_members(markets, c.key), c.want) << c.key;

  // Without a default and without the market: both absent; a later repeat of a market wins.
  EXPECT_EQ(read_market_engine_members(keys_doc(R"("markets":{"RU":{"t0":["cdn"]}})"), "de"),
            MarketEngineMembers{});
  EXPECT_EQ(read_market_engine_members(
                keys_doc(R"("markets":{"RU":{"t0":["cdn"]},"RU":{"t0":["front"]}})"), "ru"),
            (MarketEngineMembers{kRoadKindFront, false}));
  EXPECT_EQ(read_market_engine_members(keys_doc(R"("markets":[])"), "ru"), MarketEngineMembers{});
  EXPECT_EQ(read_market_engine_members("{", "ru"), MarketEngineMembers{});
}

}  // namespace
}  // namespace zq::service
