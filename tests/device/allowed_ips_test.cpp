/*
 * Tests the IP prefix table behind allowed IPs and routing. It covers longest-prefix lookup for
 * IPv4 and IPv6 in one table, masking of stored prefixes, the AllowedIps set and its ordering,
 * removal, and a randomized comparison with a linear scan both with and without the sealed index.
 * It also checks the routing-table build that settles conflicts between peers, Snapshot
 * publishing, and prefix parsing. P and A parse literals and report the offending text through
 * EXPECT.
 */
#include "device/net/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "device/net/route_table.h"
#include "device/runtime/snapshot.h"

namespace zq::device {
namespace {

// EXPECT_TRUE is used rather than ASSERT because gtest's ASSERT macros only work in functions
// returning void.
IpPrefix P(const char* text) {
  auto p = IpPrefix::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return *p;
}
IpAddress A(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return *a;
}

// Works with any table whose lookup result has a value pointer. It returns "-" when no prefix
// covers the address.
template <typename Table>
std::string route_of(const Table& t, const char* addr) {
  auto m = t.lookup(A(addr));
  return m.value ? *m.value : "-";
}

TEST(AllowedIps, LongestPrefixWinsForBothFamilies) {
  IpPrefixTable<std::string> t;
  const std::pair<const char*, const char*> prefixes[] = {
      {"0.0.0.0/0", "default4"},       {"10.0.0.0/8", "ten"},
      {"10.1.0.0/16", "ten-one"},      {"10.1.2.0/24", "ten-one-two"},
      {"192.0.2.1/32", "host"},        {"::/0", "default6"},
      {"2001:db8::/32", "doc"},        {"2001:db8:1::/48", "doc-one"},
      {"2001:db8::1/128", "doc-host"}, {"fd32:8e7a:a6e0::/48", "mesh"},
  };
  for (auto [p, v] : prefixes) ASSERT_TRUE(t.insert(P(p), v));
  const std::pair<const char*, const char*> lookups[] = {
      {"10.1.2.3", "ten-one-two"},
      {"10.1.3.1", "ten-one"},
      {"10.2.0.1", "ten"},
      {"11.0.0.1", "default4"},
      {"192.0.2.1", "host"},
      {"192.0.2.2", "default4"},
      {"255.255.255.255", "default4"},
      {"2001:db8::1", "doc-host"},
      {"2001:db8::2", "doc"},
      {"2001:db8:1::5", "doc-one"},
      {"2001:db9::1", "default6"},
      {"fd32:8e7a:a6e0::53", "mesh"},
      {"fd32:8e7a:a6e1::53", "default6"},
  };
  for (auto [addr, want] : lookups) EXPECT_EQ(route_of(t, addr), want) << addr;
  // Besides the value, lookup reports the length of the prefix that matched.
  EXPECT_EQ(t.lookup(A("10.1.2.3")).len, 24u);
  EXPECT_EQ(t.lookup(A("fd32:8e7a:a6e0::53")).len, 48u);
}

TEST(AllowedIps, InsertStoresTheMaskedPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"10.1.2.255/31", "10.1.2.254/31"},
      {"2001:db8:abcd:12::1/33", "2001:db8:8000::/33"},
      {"2001:db8::ffff/128", "2001:db8::ffff/128"},
      {"ff::1/0", "::/0"},
  };
  for (auto [given, stored] : cases) {
    AllowedIps s;
    ASSERT_TRUE(s.insert(P(given)));
    ASSERT_EQ(s.list().size(), 1u);
    EXPECT_EQ(s.list()[0].to_string(), stored) << given;
  }
}

TEST(AllowedIps, SetKeepsOneCopyAndRefusesOverlongLengths) {
  AllowedIps s;
  EXPECT_TRUE(s.insert(P("10.1.2.3/8")));
  EXPECT_TRUE(s.insert(P("10.9.9.9/8")));  // the same prefix once masked
  EXPECT_EQ(s.size(), 1u);
  EXPECT_FALSE(s.insert(A("10.0.0.1"), 33));
  EXPECT_FALSE(s.insert(A("::1"), 129));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_TRUE(s.contains(A("10.200.1.1")));
  EXPECT_FALSE(s.contains(A("11.0.0.1")));
}

// Inserted in mixed order. list() returns IPv4 first, then IPv6, each sorted by address, and a
// shorter prefix comes before a longer one at the same address.
TEST(AllowedIps, ListGivesIpv4FirstThenIpv6EachInAddressOrder) {
  AllowedIps s;
  for (const char* p : {"fd00::/8", "10.1.0.0/16", "::/0", "192.168.0.0/16", "10.0.0.0/8",
                        "2001:db8::/32", "0.0.0.0/0", "10.1.2.3/32"})
    s.insert(P(p));
  std::vector<std::string> got;
  for (auto& p : s.list()) got.push_back(p.to_string());
  const std::vector<std::string> want = {"0.0.0.0/0",     "10.0.0.0/8",     "10.1.0.0/16",
                                         "10.1.2.3/32",   "192.168.0.0/16", "::/0",
                                         "2001:db8::/32", "fd00::/8"};
  EXPECT_EQ(got, want);
}

TEST(AllowedIps, RemovalFallsBackToTheNextShorterPrefix) {
  IpPrefixTable<std::string> t;
  for (auto [p, v] : {std::pair{"0.0.0.0/0", "d"},
                      {"10.0.0.0/8", "a"},
                      {"10.1.0.0/16", "b"},
                      {"10.1.2.0/24", "c"},
                      {"::/0", "d6"},
                      {"2001:db8::/32", "e"}})
    t.insert(P(p), v);
  struct Step {
    const char* remove;
    bool present;
    const char* addr;
    const char* want;
  };
  const Step steps[] = {
      {"10.1.0.0/16", true, "10.1.3.1", "a"},  // the glue above /24 stays, /24 still wins below
      {"10.1.0.0/16", false, "10.1.2.9", "c"},      {"10.1.2.0/24", true, "10.1.2.9", "a"},
      {"10.0.0.0/9", false, "10.1.2.9", "a"},  // a shorter prefix that is not there
      {"0.0.0.0/0", true, "11.0.0.1", "-"},         {"10.0.0.0/8", true, "10.1.2.9", "-"},
      {"2001:db8::/32", true, "2001:db8::1", "d6"}, {"::/0", true, "2001:db8::1", "-"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(t.remove(P(s.remove)), s.present) << s.remove;
    EXPECT_EQ(route_of(t, s.addr), s.want) << "after removing " << s.remove;
  }
  // After every inserted prefix is removed once, the table must report empty.
  EXPECT_TRUE(t.empty());
}

// Random tables against a plain scan: prefixes are drawn from a few short bit patterns so
// they nest and collide, then a third is removed again.
template <bool V6>
void check_against_scan(uint32_t seed, bool indexed) {
  std::mt19937 rng(seed);
  IpPrefixTable<int> t;
  std::vector<std::pair<IpPrefix, int>> truth;
  auto random_addr = [&] {
    IpAddress a;
    a.v6 = V6;
    // Few distinct leading bytes so that prefixes overlap.
    a.bytes[0] = static_cast<uint8_t>(rng() % 4 ? 10 : rng());
    for (unsigned i = 1; i < (V6 ? 16u : 4u); ++i) a.bytes[i] = static_cast<uint8_t>(rng() % 4);
    return a;
  };
  for (int i = 0; i < 400; ++i) {
    // Lengths range from 0 to the family's full width inclusive, so /0 and host routes both occur.
    IpPrefix p{random_addr(), static_cast<uint8_t>(rng() % ((V6 ? 128 : 32) + 1))};
    t.insert(p, i);
    // truth stores the masked prefix, the same key the table uses. A repeated prefix updates its
    // value to the latest i, just as the table's insert replaces it.
    IpPrefix m{p.addr.masked(p.len), p.len};
    auto it = std::find_if(truth.begin(), truth.end(), [&](auto& e) { return e.first == m; });
    if (it != truth.end())
      it->second = i;
    else
      truth.push_back({m, i});
  }
  // Removes every third distinct prefix (indices 0, 3, 6 and so on). kept is built from the same
  // index rule.
  for (size_t i = 0; i < truth.size(); i += 3) ASSERT_TRUE(t.remove(truth[i].first));
  std::vector<std::pair<IpPrefix, int>> kept;
  for (size_t i = 0; i < truth.size(); ++i)
    if (i % 3 != 0) kept.push_back(truth[i]);
  ASSERT_EQ(t.size(), kept.size());
  if (indexed) {
    // seal(0) builds the index. Lookups after it must still agree with the scan.
    t.seal(0);
    ASSERT_TRUE(t.indexed());
  }
  for (int i = 0; i < 3000; ++i) {
    IpAddress a = random_addr();
    const int* want = nullptr;
    int best = -1;
    // Among the kept prefixes covering the address, the longest wins. Distinct prefixes of equal
    // length cannot both cover one address, so no tie arises.
    for (auto& [p, v] : kept)
      if (a.masked(p.len) == p.addr && static_cast<int>(p.len) > best) {
        best = p.len;
        want = &v;
      }
    auto m = t.lookup(a);
    ASSERT_EQ(m.value != nullptr, want != nullptr) << a.to_string();
    if (want) {
      EXPECT_EQ(*m.value, *want) << a.to_string();
      EXPECT_EQ(static_cast<int>(m.len), best);
    }
  }
}

// Runs three seeds for each family, both on the plain table and after sealing.
TEST(AllowedIps, RandomTablesMatchAPlainScan) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "with the 16-bit index" : "plain walk");
    for (uint32_t seed : {1u, 2u, 3u}) {
      check_against_scan<false>(seed, indexed);
      check_against_scan<true>(seed, indexed);
    }
  }
}

// Only the first byte is set, so the key order of test peers follows that byte.
std::array<uint8_t, 32> key(uint8_t first) {
  std::array<uint8_t, 32> k{};
  k[0] = first;
  return k;
}

TEST(AllowedIps, RoutingConflictsGoToTheLastPeerInKeyOrder) {
  using Src = RouteSource<std::string>;
  // The sources are rebuilt by this lambda, so each case gets its own fresh vector.
  auto sources = [] {
    return std::vector<Src>{
        {kIdentityMesh, key(0x01), "mesh", {P("0.0.0.0/0"), P("100.80.0.0/12")}},
        {kIdentitySession, key(0x90), "session-high", {P("10.0.0.0/8"), P("0.0.0.0/0")}},
        {kIdentitySession, key(0x80), "session-low", {P("10.0.0.0/8"), P("10.1.0.0/16")}},
    };
  };
  struct Case {
    bool mesh_default_route;
    const char* addr;
    const char* want;
  };
  const Case cases[] = {
      {false, "8.8.8.8", "mesh"},           // mesh beats session on the same prefix
      {false, "10.2.0.1", "session-high"},  // greater key wins within an identity
      {false, "10.1.2.3", "session-low"},   // a longer prefix does not conflict
      {false, "100.81.0.1", "mesh"},
      {true, "10.1.2.3", "mesh"},  // session peers are left out
      {true, "8.8.8.8", "mesh"},
  };
  for (const auto& c : cases) {
    auto t = build_routing_table(sources(), c.mesh_default_route);
    EXPECT_EQ(route_of(t, c.addr), c.want)
        << c.addr << " mesh_default_route=" << c.mesh_default_route;
  }
  // An allowed IP given as 10.1.2.3/8 is routed as 10.0.0.0/8.
  auto t =
      build_routing_table<std::string>({{kIdentitySession, key(1), "p", {P("10.1.2.3/8")}}}, false);
  EXPECT_EQ(route_of(t, "10.200.0.1"), "p");
  // find_exact finds the stored prefix under its masked form.
  EXPECT_NE(t.find_exact(P("10.0.0.0/8")), nullptr);
}

// A reader holding the result of load() keeps the old table intact after publish replaces it. A
// fresh load sees the new, empty table.
TEST(AllowedIps, SnapshotReadersKeepWhatTheyLoaded) {
  Snapshot<IpPrefixTable<std::string>> snap;
  IpPrefixTable<std::string> first;
  first.insert(P("10.0.0.0/8"), "old");
  snap.publish(std::move(first));
  auto held = snap.load();
  snap.publish(IpPrefixTable<std::string>{});
  EXPECT_EQ(route_of(*held, "10.0.0.1"), "old");
  EXPECT_EQ(route_of(*snap.load(), "10.0.0.1"), "-");
}

// The prefix length is bounded by the address family (32 or 128). An empty or non-numeric length
// and a three-octet address are refused, while a bare address without a slash parses.
TEST(AllowedIps, PrefixTextIsCheckedForItsFamily) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.0/32", true}, {"10.0.0.0/33", false}, {"::/128", true},    {"::/129", false},
      {"10.0.0.0/", false},  {"10.0.0.0/x", false},  {"10.0.0/8", false}, {"10.0.0.1", true},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(IpPrefix::parse(text).has_value(), ok) << text;
}

}  // namespace
}  // namespace zq::device
