#include "device/net/route_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

IpPrefix P(const char* text) {
  auto p = IpPrefix::parse(text);
  EXPECT_TRUE(p.has_value()) << text;
  return IpPrefix{p->addr.masked(p->len), p->len};
}

std::array<uint8_t, 32> peer_key(uint8_t first) {
  std::array<uint8_t, 32> k{};
  k[0] = first;
  return k;
}

// A writer driven the way the device drives it: every peer each time, the prefixes only when
// the writer asks for them; the published table kept as readers would keep it.
class Writer {
 public:
  struct Peer {
    uint8_t identity = kIdentitySession;
    std::string route;
    std::vector<IpPrefix> prefixes;
    uint64_t stamp = 0;
  };

  void set(uint8_t k, uint8_t identity, std::string route, std::vector<IpPrefix> prefixes) {
    peers_[k] = Peer{identity, std::move(route), std::move(prefixes), ++stamps_};
  }
  void remove(uint8_t k) { peers_.erase(k); }

  // The first step alone: the routes, the prefixes as they were.
  void update_routes() {
    std::vector<RoutePeer<std::string>> in;
    for (auto& [k, p] : peers_) in.push_back({p.identity, peer_key(k), p.route, 0, std::nullopt});
    if (auto t = w_.update_routes(in)) published_ = std::move(t);
  }
  void update(bool mesh_default = false) {
    std::vector<RoutePeer<std::string>> in;
    for (auto& [k, p] : peers_) {
      RoutePeer<std::string> r{p.identity, peer_key(k), p.route, p.stamp, std::nullopt};
      if (w_.wants_prefixes(p.identity, peer_key(k), p.stamp)) r.prefixes = p.prefixes;
      in.push_back(std::move(r));
    }
    if (auto t = w_.update(std::move(in), mesh_default)) {
      published_ = std::move(t);
      w_.settle();
    }
  }
  // The same peers built from nothing.
  RouteTable<std::string> fresh(bool mesh_default = false) const {
    std::vector<RouteSource<std::string>> s;
    for (auto& [k, p] : peers_) s.push_back({p.identity, peer_key(k), p.route, p.prefixes});
    return build_routing_table(std::move(s), mesh_default);
  }
  std::string route_of(const char* addr) const {
    if (!published_) return "-";
    auto m = published_->lookup(*IpAddress::parse(addr));
    return m.value ? *m.value + "/" + std::to_string(m.len) : "-";
  }
  std::shared_ptr<const RouteTable<std::string>> published() const { return published_; }
  bool has_route(const std::string& route) const {
    for (const auto& [k, peer] : peers_)
      if (peer.route == route) return true;
    return false;
  }

 private:
  RouteTableWriter<std::string> w_;
  std::map<uint8_t, Peer> peers_;
  uint64_t stamps_ = 0;
  std::shared_ptr<const RouteTable<std::string>> published_;
};

std::vector<std::string> listed(const RouteTable<std::string>& t) {
  std::vector<std::string> out;
  for (const auto& [p, r] : t.list()) out.push_back(p.to_string() + "=" + *r);
  return out;
}

// Each step changes the peers and then checks lookups against what the routes must be.
TEST(RouteTable, ChangesRouteWhatTheyTouch) {
  Writer w;
  struct Lookup {
    const char* addr;
    const char* want;  // "route/len" or "-"
  };
  struct Step {
    const char* what;
    std::function<void(Writer&)> change;
    bool mesh_default;
    std::vector<Lookup> lookups;
  };
  const std::vector<Step> steps = {
      {"two peers, both families",
       [](Writer& w) {
         w.set(0x10, kIdentitySession, "a", {P("10.0.0.0/8"), P("2001:db8::/32")});
         w.set(0x20, kIdentitySession, "b", {P("10.1.0.0/16"), P("2001:db8:1::/48")});
       },
       false,
       {{"10.1.2.3", "b/16"},
        {"10.2.0.1", "a/8"},
        {"2001:db8:1::1", "b/48"},
        {"2001:db8:2::1", "a/32"},
        {"11.0.0.1", "-"},
        {"2001:db9::1", "-"}}},
      {"a longer prefix added to one peer",
       [](Writer& w) {
         w.set(0x10, kIdentitySession, "a",
               {P("10.0.0.0/8"), P("2001:db8::/32"), P("10.1.2.0/24"), P("2001:db8:1:2::/64")});
       },
       false,
       {{"10.1.2.3", "a/24"}, {"10.1.3.1", "b/16"}, {"2001:db8:1:2::9", "a/64"}}},
      {"a prefix moves from one peer to another (same prefix, greater key wins)",
       [](Writer& w) {
         w.set(0x20, kIdentitySession, "b",
               {P("10.1.0.0/16"), P("2001:db8:1::/48"), P("10.1.2.0/24")});
       },
       false,
       {{"10.1.2.3", "b/24"}}},
      {"the greater key lets go of it: the other claimant owns it again",
       [](Writer& w) { w.set(0x20, kIdentitySession, "b", {P("10.1.0.0/16")}); },
       false,
       {{"10.1.2.3", "a/24"}, {"2001:db8:1::1", "a/32"}, {"2001:db8:1:2::1", "a/64"}}},
      {"replaced with an empty list: every route of the peer goes",
       [](Writer& w) { w.set(0x10, kIdentitySession, "a", {}); },
       false,
       {{"10.1.2.3", "b/16"}, {"10.2.0.1", "-"}, {"2001:db8::1", "-"}}},
      {"a mesh peer beats a session peer on the same prefix; a default route",
       [](Writer& w) {
         w.set(0x10, kIdentitySession, "a", {P("0.0.0.0/0"), P("::/0")});
         w.set(0x01, kIdentityMesh, "m", {P("10.1.0.0/16"), P("100.80.0.0/12")});
       },
       false,
       {{"10.1.9.9", "m/16"}, {"8.8.8.8", "a/0"}, {"2001:db8::1", "a/0"}}},
      {"with the mesh default route session peers own nothing",
       [](Writer&) {},
       true,
       {{"10.1.9.9", "m/16"}, {"8.8.8.8", "-"}, {"100.81.0.1", "m/12"}}},
      {"and back", [](Writer&) {}, false, {{"10.1.9.9", "m/16"}, {"8.8.8.8", "a/0"}}},
      {"a peer created again under its key routes through its new route",
       [](Writer& w) { w.set(0x20, kIdentitySession, "b2", {P("10.1.0.0/16")}); },
       false,
       {{"10.1.9.9", "m/16"}, {"10.1.0.1", "m/16"}}},
      {"removal of the mesh peer: its prefixes fall back to what is left",
       [](Writer& w) { w.remove(0x01); },
       false,
       {{"10.1.9.9", "b2/16"}, {"100.81.0.1", "a/0"}}},
      {"removal of every peer",
       [](Writer& w) {
         w.remove(0x10);
         w.remove(0x20);
       },
       false,
       {{"10.1.9.9", "-"}, {"8.8.8.8", "-"}, {"::1", "-"}}},
  };
  for (const auto& s : steps) {
    s.change(w);
    w.update(s.mesh_default);
    for (const auto& l : s.lookups)
      EXPECT_EQ(w.route_of(l.addr), l.want) << s.what << ": " << l.addr;
    EXPECT_EQ(listed(*w.published()), listed(w.fresh(s.mesh_default))) << s.what;
  }
}

// The routes step on its own: what it publishes keeps every prefix where it was and changes
// only the route each one leads to; the prefix step then brings the table to the peers.
TEST(RouteTable, RoutesGoOutBeforeThePrefixes) {
  Writer w;
  w.set(0x10, kIdentitySession, "a", {P("10.0.0.0/8"), P("2001:db8::/32")});
  w.set(0x20, kIdentitySession, "b", {P("10.1.0.0/16"), P("10.2.0.0/16")});
  w.set(0x30, kIdentitySession, "c", {P("10.3.0.0/16")});
  w.update();
  const auto before = w.published();

  struct Lookup {
    const char* addr;
    const char* after_routes;    // "route/len", "/len" for a prefix whose peer is gone, or "-"
    const char* after_prefixes;  // the same after the prefix step
  };
  // a is created again with another prefix set, b is removed, d is new, c stays.
  w.set(0x10, kIdentitySession, "a2", {P("10.0.0.0/8"), P("10.9.0.0/16")});
  w.remove(0x20);
  w.set(0x40, kIdentitySession, "d", {P("10.4.0.0/16")});
  const Lookup lookups[] = {
      {"10.5.0.1", "a2/8", "a2/8"},   // kept by the new a at once
      {"2001:db8::1", "a2/32", "-"},  // let go by a: its new route until the prefixes
      {"10.9.0.1", "a2/8", "a2/16"},  // added to a: the shorter prefix until then
      {"10.1.0.1", "/16", "a2/8"},    // b's: nowhere, then the covering prefix
      {"10.3.0.1", "c/16", "c/16"},   // untouched
      {"10.4.0.1", "a2/8", "d/16"},   // d's: only once its prefixes are in
  };
  w.update_routes();
  for (const auto& l : lookups) EXPECT_EQ(w.route_of(l.addr), l.after_routes) << l.addr;
  EXPECT_EQ(w.published()->size(), before->size());
  w.update();
  for (const auto& l : lookups) EXPECT_EQ(w.route_of(l.addr), l.after_prefixes) << l.addr;
  EXPECT_EQ(listed(*w.published()), listed(w.fresh()));
  // A table published before either step still routes as it did.
  EXPECT_EQ(listed(*before),
            (std::vector<std::string>{"10.0.0.0/8=a", "10.1.0.0/16=b", "10.2.0.0/16=b",
                                      "10.3.0.0/16=c", "2001:db8::/32=a"}));
  // Nothing changed: neither step has anything to publish.
  const auto last = w.published();
  w.update_routes();
  w.update();
  EXPECT_EQ(w.published(), last);
}

TEST(RouteTable, UnchangedPeersAreNotListedAgain) {
  RouteTableWriter<std::string> w;
  std::vector<RoutePeer<std::string>> in;
  in.push_back({kIdentitySession, peer_key(1), "a", 7, std::vector<IpPrefix>{P("10.0.0.0/8")}});
  ASSERT_NE(w.update(in, false), nullptr);
  EXPECT_FALSE(w.wants_prefixes(kIdentitySession, peer_key(1), 7));
  EXPECT_TRUE(w.wants_prefixes(kIdentitySession, peer_key(1), 8));
  EXPECT_TRUE(w.wants_prefixes(kIdentityMesh, peer_key(1), 7));
  // The same peers again: nothing to publish.
  in[0].prefixes.reset();
  EXPECT_EQ(w.update(in, false), nullptr);
}

// Random peers, prefixes of both families and lengths, removals, mesh default switches, and
// readers that keep old tables (so the writer must copy instead of reusing the spare): after
// every step the table equals one built from nothing, and every table a reader kept still
// routes as it did when it was published.
TEST(RouteTable, RandomChangesMatchATableBuiltFromNothing) {
  std::mt19937 rng(4242);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto random_prefix = [&]() {
    IpAddress a;
    a.v6 = pick(3) == 0;
    // Few distinct top bytes so that prefixes nest and collide.
    a.bytes[0] = a.v6 ? static_cast<uint8_t>(0x20 + pick(2)) : static_cast<uint8_t>(10 + pick(3));
    for (size_t i = 1; i < (a.v6 ? 16u : 4u); ++i) a.bytes[i] = static_cast<uint8_t>(pick(4));
    const uint8_t len = static_cast<uint8_t>(pick(a.v6 ? 129 : 33));
    return IpPrefix{a.masked(len), len};
  };
  Writer w;
  std::vector<std::vector<IpPrefix>> sets(12);
  struct Kept {
    std::shared_ptr<const RouteTable<std::string>> table;
    std::vector<std::string> listing;
  };
  std::vector<Kept> kept;
  bool mesh_default = false;
  for (int step = 0; step < 400; ++step) {
    const uint8_t k = static_cast<uint8_t>(1 + pick(12));
    switch (pick(6)) {
      case 0:
        w.remove(k);
        break;
      case 1:
        mesh_default = pick(4) == 0;
        break;
      default: {
        auto& s = sets[k - 1];
        if (pick(4) == 0) s.clear();
        for (uint32_t i = pick(40); i > 0; --i) s.push_back(random_prefix());
        if (!s.empty() && pick(2) == 0) s.erase(s.begin() + pick(static_cast<uint32_t>(s.size())));
        std::vector<IpPrefix> sorted = s;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        w.set(k, k % 3 == 0 ? kIdentityMesh : kIdentitySession, "p" + std::to_string(k), sorted);
      }
    }
    if (w.published() && pick(2) == 0) {
      // The routes step alone: the same prefixes as before, each led to the route it had, or
      // to an empty one where that peer is gone (a peer's route is the same text each time).
      std::vector<std::string> want;
      for (const auto& [p, r] : w.published()->list())
        want.push_back(p.to_string() + "=" + (w.has_route(*r) ? *r : ""));
      w.update_routes();
      ASSERT_EQ(listed(*w.published()), want) << "step " << step;
    }
    w.update(mesh_default);
    ASSERT_EQ(listed(*w.published()), listed(w.fresh(mesh_default))) << "step " << step;
    if (pick(5) == 0) kept.push_back({w.published(), listed(*w.published())});
    if (kept.size() > 3) kept.erase(kept.begin() + pick(4));
  }
  for (const auto& k : kept) EXPECT_EQ(listed(*k.table), k.listing);
}

// A table past the index size, changed one prefix at a time: the direct index follows.
TEST(RouteTable, LargeTableFollowsSinglePrefixChanges) {
  Writer w;
  std::vector<IpPrefix> many;
  for (int i = 0; i < 4000; ++i) {
    IpAddress a;
    a.bytes = {static_cast<uint8_t>(1 + i / 256 % 64), static_cast<uint8_t>(i % 256), 0, 0};
    many.push_back(IpPrefix{a, 24});
  }
  std::sort(many.begin(), many.end());
  w.set(1, kIdentitySession, "big", many);
  w.update();
  ASSERT_TRUE(w.published()->indexed());
  EXPECT_EQ(w.route_of("1.5.0.9"), "big/24");
  const std::pair<const char*, const char*> changes[] = {
      {"1.5.0.0/16", "small/16"}, {"0.0.0.0/1", "small/1"}, {"1.5.0.7/32", "small/32"}};
  std::vector<IpPrefix> small;
  for (auto [p, want] : changes) {
    small.push_back(P(p));
    std::sort(small.begin(), small.end());
    w.set(2, kIdentitySession, "small", small);
    w.update();
    ASSERT_EQ(listed(*w.published()), listed(w.fresh()));
  }
  EXPECT_EQ(w.route_of("1.5.0.7"), "small/32");
  EXPECT_EQ(w.route_of("1.5.0.8"), "big/24");
  EXPECT_EQ(w.route_of("1.5.1.8"), "small/16");
  EXPECT_EQ(w.route_of("100.0.0.1"), "small/1");
  w.remove(2);
  w.update();
  EXPECT_EQ(w.route_of("1.5.0.7"), "big/24");
  EXPECT_EQ(w.route_of("1.5.1.8"), "-");
  EXPECT_EQ(w.route_of("100.0.0.1"), "-");
}

// Lookups on other threads while routing changes are published the way a "set" does: the
// routes under the exclusive hold, the prefixes after it. A reader always finds one of the
// routes a prefix ever has, or none, never a freed table, and a peer created again takes its
// prefixes' traffic from the end of the hold: a lookup never finds no peer for a prefix that
// has one throughout (run under ThreadSanitizer as well).
TEST(RouteTable, LookupsRunWhileChangesArePublished) {
  auto owner = std::make_shared<Device>("zqrt0", DeviceConfig{});
  Device& d = *owner;
  ASSERT_TRUE(set_identity_key(d, Identity::Session, zq::testing::private_key(1), BootTime::now()));
  auto section = [](uint8_t seed, std::vector<IpPrefix> prefixes) {
    PeerSection s;
    s.public_key = zq::testing::public_key(seed);
    s.allowed_ips = std::move(prefixes);
    return s;
  };
  std::vector<IpPrefix> base;
  for (int i = 0; i < 1000; ++i)
    base.push_back(IpPrefix{IpAddress::v4_from_host(0x0A000000u + (uint32_t(i) << 8)), 24});
  ASSERT_EQ(update_peer(d, section(10, base), BootTime::now(), WallTime::now()), kPeerOk);
  const IpAddress probe = *IpAddress::parse("10.0.7.1");
  const IpAddress moving = *IpAddress::parse("192.168.1.1");
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> lookups{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const auto table = d.datapath.routing.load();
        const auto m = table->lookup(probe);
        if (m.value == nullptr || !m.value->peer) wrong = true;
        const auto n = table->lookup(moving);
        if (n.value != nullptr && n.len != 24) wrong = true;
        lookups.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Whether a lookup leads to the peer the device holds under that key now.
  auto current = [&](const IpAddress& a) {
    const auto m = d.datapath.routing.load()->lookup(a);
    if (m.value == nullptr || !m.value->peer) return false;
    return find_peer(d, Identity::Session, m.value->peer->public_key()) == m.value->peer;
  };
  for (int i = 0; i < 300; ++i) {
    ReadSide rs(d.lock);
    // 192.168.1.0/24 moves between two peers, is dropped, and one peer goes and comes back;
    // the peer holding 10.0.0.0/16 is created again now and then.
    d.begin_exclusive();
    bool owed;
    {
      PeerBatch batch(d);
      ASSERT_EQ(update_peer(d, section(11 + i % 2, {P("192.168.1.0/24")}), BootTime::now(),
                            WallTime::now()),
                kPeerOk);
      if (i % 3 == 0)
        remove_peer(d, Identity::Session, zq::testing::public_key(11 + (i + 1) % 2),
                    BootTime::now());
      if (i % 5 == 0) {
        ASSERT_EQ(update_peer(d, section(10, base), BootTime::now(), WallTime::now()), kPeerOk);
      }
      owed = batch.take_routing();
      if (owed) publish_routes(d);
    }
    d.end_exclusive();
    // Between the hold and the prefix step: only peers the device holds are routed to.
    EXPECT_TRUE(current(probe)) << i;
    const auto m = d.datapath.routing.load()->lookup(moving);
    if (m.value && m.value->peer) {
      EXPECT_TRUE(current(moving)) << i;
    }
    if (owed) rebuild_routing(d);
    EXPECT_TRUE(current(moving)) << i;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_GT(lookups.load(), 0u);
  EXPECT_NE(d.datapath.routing.load()->lookup(moving).value, nullptr);
}

}  // namespace
}  // namespace zq::device
