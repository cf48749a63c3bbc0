/*
 * Checks the device peer table: how update_peer creates, keeps, recreates, refuses and removes
 * peers under the Session and Mesh identities, and how the derived structures follow them. Those
 * structures are the index table searched by receiver index, the per-key map, and the published
 * session map, routing table and chain table. The DevicePeers fixture keys both identities first.
 * Each test then drives update_peer, remove_peer, replace_session_peers, set_identity_key or a
 * rebuild function, and inspects the peer objects and snapshots. Refusals are checked to leave
 * earlier state intact, and index-table growth, rotation records, chain ids and key text are
 * covered too.
 */
#include "device/peer_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "crypto/crypto.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/rotation/peer_rotation.h"
#include "support/loopback.h"
#include "support/peer_road_sets.h"
#include "support/road_events.h"

namespace zq::device {
namespace {

using zq::testing::private_key;
using zq::testing::public_key;

// Parse helpers for literals known to be valid; the optional is dereferenced without a check.
SocketAddr table_addr(const char* text) { return *SocketAddr::parse(text); }
IpPrefix prefix(const char* text) { return *IpPrefix::parse(text); }

// Only the key and the mesh flag are set; a mesh section lands under Identity::Mesh, as the
// lookups with that identity show.
PeerSection section(uint8_t seed, bool mesh = false) {
  PeerSection s;
  s.public_key = public_key(seed);
  s.mesh = mesh;
  return s;
}

class DevicePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each identity needs a private key before any peer of its own can be set.
    ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
    ASSERT_TRUE(set_identity_key(d, Identity::Mesh, private_key(2), BootTime::now()));
  }
  // Looks up by identity and key; one key can exist under both identities as two separate peers.
  std::shared_ptr<Peer> peer(uint8_t seed, Identity id = Identity::Session) {
    return find_peer(d, id, public_key(seed));
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqpeers0", DeviceConfig{});
  Device& d = *owner;
};

TEST_F(DevicePeers, RefusedSectionsChangeNothing) {
  PeerSection existing = section(10);
  existing.allowed_ips = {prefix("10.0.0.0/8")};
  ASSERT_EQ(update_peer(d, existing, BootTime::now(), WallTime::now()), kPeerOk);
  // The remembered index shows below that each refused update left this very peer in place rather
  // than recreating it.
  const uint32_t index = peer(10)->index();

  struct Case {
    const char* name;
    std::function<void(PeerSection&)> change;
    std::function<void(Device&)> setup;
  };
  // Each case makes the second section invalid in one way, or strips the identity's private key.
  // Refusal must leave the peer, its index, the key map and its 10/8 route untouched. The
  // key-stripping case comes last because its setup persists.
  const Case cases[] = {
      {"session with a post-quantum mode", [](PeerSection& s) { s.pq_mode = 2; }, nullptr},
      {"session with exit serve", [](PeerSection& s) { s.exit_serve = true; }, nullptr},
      {"IPv4 prefix longer than 32",
       [](PeerSection& s) {
         // A /8 parsed normally and then given length 33, one past the IPv4 maximum, which parse
         // would not produce.
         IpPrefix p = prefix("10.0.0.0/8");
         p.len = 33;
         s.allowed_ips = {p};
       },
       nullptr},
      {"identity without a private key", nullptr,
       [](Device& dev) { dev.peers.session_keys.private_key.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup(d);
    // A fresh section each pass, so that earlier cases' changes don't pile up; only device setup
    // persists.
    PeerSection again = section(10);
    if (c.change) c.change(again);
    EXPECT_EQ(update_peer(d, again, BootTime::now(), WallTime::now()), kPeerRefused);
    auto p = peer(10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->index(), index);
    EXPECT_EQ(d.peers.by_key.size(), 1u);
    EXPECT_NE(d.datapath.routing.load()->lookup(*IpAddress::parse("10.1.2.3")).value, nullptr);
  }
}

// Session peers answer path challenges exactly while the device is rotation ready; mesh peers
// never do.
TEST_F(DevicePeers, RotationReadySessionPeersAnswerChallenges) {
  for (bool ready : {false, true}) {
    d.settings.rotation_ready = ready;
    // Different seeds per pass, so each pass creates new peers under the current device setting.
    const uint8_t seed = ready ? 60 : 62;
    ASSERT_EQ(update_peer(d, section(seed), BootTime::now(), WallTime::now()), kPeerOk);
    ASSERT_EQ(update_peer(d, section(uint8_t(seed + 1), true), BootTime::now(), WallTime::now()),
              kPeerOk);
    EXPECT_EQ(peer(seed)->tunnel->answers_challenges(), ready);
    EXPECT_FALSE(peer(uint8_t(seed + 1), Identity::Mesh)->tunnel->answers_challenges());
    // The flag changes with the device's, through the rotation flags.
    auto p = peer(seed);
    // update_rotation_flags passes the peer's own rotation readiness on to its tunnel, here set
    // opposite to the device setting the peer was made under.
    p->rotation.ready = !ready;
    update_rotation_flags(d, *p);
    EXPECT_EQ(p->tunnel->answers_challenges(), !ready);
  }
}

TEST_F(DevicePeers, RemovingAnAbsentPeerSucceeds) {
  PeerSection s = section(11);
  s.remove = true;
  // Removing an unknown key counts as success and creates nothing.
  EXPECT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  EXPECT_TRUE(d.peers.by_key.empty());
}

TEST_F(DevicePeers, SetAgainKeepsOrRecreates) {
  struct Case {
    const char* name;
    bool mesh;
    std::function<void(PeerSection&)> first;
    std::function<void(PeerSection&)> second;
    bool attach_roads;
    bool kept;
  };
  auto endpoint = [](PeerSection& s) { s.endpoint = table_addr("192.0.2.1:51820"); };
  // kept says whether the second section updates the peer in place (same object, index and tunnel)
  // or replaces it. A session peer is recreated even with identical fields. A mesh peer is kept
  // unless the preshared key differs, a keepalive is dropped, or the endpoint is dropped while no
  // roads are attached.
  const Case cases[] = {
      {"session, identical fields", false, endpoint, endpoint, false, false},
      {"mesh, identical fields", true, endpoint, endpoint, false, true},
      {"mesh, same preshared key", true, [](PeerSection& s) { s.preshared_key = private_key(7); },
       [](PeerSection& s) { s.preshared_key = private_key(7); }, false, true},
      {"mesh, other preshared key", true, [](PeerSection& s) { s.preshared_key = private_key(7); },
       [](PeerSection& s) { s.preshared_key = private_key(8); }, false, false},
      {"mesh, keepalive dropped", true, [](PeerSection& s) { s.persistent_keepalive = 25; },
       [](PeerSection&) {}, false, false},
      {"mesh, same keepalive", true, [](PeerSection& s) { s.persistent_keepalive = 25; },
       [](PeerSection& s) { s.persistent_keepalive = 25; }, false, true},
      {"mesh, endpoint dropped without roads", true, endpoint, [](PeerSection&) {}, false, false},
      {"mesh, endpoint dropped with roads", true, endpoint, [](PeerSection&) {}, true, true},
  };
  uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new seed per case, so cases don't touch each other's peers.
    ++seed;
    const Identity id = c.mesh ? Identity::Mesh : Identity::Session;
    PeerSection first = section(seed, c.mesh);
    c.first(first);
    ASSERT_EQ(update_peer(d, first, BootTime::now(), WallTime::now()), kPeerOk);
    auto before = peer(seed, id);
    ASSERT_NE(before, nullptr);
    // Roads on the first peer let a kept mesh peer hold on to its endpoint when the second section
    // leaves it out.
    if (c.attach_roads) before->roads = testing::quiet_road_set({testing::udp4_road(1)});
    const tunnel::Tunnel* tunnel_before = before->tunnel.get();
    const uint32_t index_before = before->index();

    PeerSection second = section(seed, c.mesh);
    c.second(second);
    ASSERT_EQ(update_peer(d, second, BootTime::now(), WallTime::now()), kPeerOk);
    auto after = peer(seed, id);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after == before, c.kept);
    EXPECT_EQ(after->index() == index_before, c.kept);
    EXPECT_EQ(after->tunnel.get() == tunnel_before, c.kept);
    // The kept peer with roads still reports the first section's endpoint.
    if (c.kept && c.attach_roads) {
      EXPECT_EQ(after->endpoint.read(), table_addr("192.0.2.1:51820"));
    }
    if (!c.kept) {
      // A replaced peer's old index is released from the index table.
      EXPECT_EQ(d.peers.by_index.find(index_before), nullptr);
    }
  }
}

// The second section omits the relay and the 10/8 prefix. An in-place update replaces these fields
// rather than merging them, and the republished routing table follows.
TEST_F(DevicePeers, InPlaceUpdateReplacesAllowedIpsAndRelay) {
  PeerSection first = section(30, true);
  first.endpoint = table_addr("192.0.2.1:1000");
  first.relay_endpoint = table_addr("198.51.100.1:443");
  first.allowed_ips = {prefix("100.80.1.0/24"), prefix("10.0.0.0/8")};
  ASSERT_EQ(update_peer(d, first, BootTime::now(), WallTime::now()), kPeerOk);
  auto p = peer(30, Identity::Mesh);

  PeerSection second = section(30, true);
  second.endpoint = table_addr("192.0.2.2:2000");
  second.allowed_ips = {prefix("100.80.2.0/24")};
  second.exit_serve = true;
  ASSERT_EQ(update_peer(d, second, BootTime::now(), WallTime::now()), kPeerOk);
  // Same object, so this is the in-place path, not a recreation.
  ASSERT_EQ(peer(30, Identity::Mesh), p);
  EXPECT_EQ(p->endpoint.read(), table_addr("192.0.2.2:2000"));
  EXPECT_FALSE(p->paths.relay_endpoint.has_value());
  EXPECT_TRUE(p->chain.exit_serve);
  std::vector<IpPrefix> want = {prefix("100.80.2.0/24")};
  EXPECT_EQ(p->allowed_ips->list(), want);
  auto routes = d.datapath.routing.load();
  EXPECT_EQ(routes->lookup(*IpAddress::parse("10.1.1.1")).value, nullptr);
  ASSERT_NE(routes->lookup(*IpAddress::parse("100.80.2.9")).value, nullptr);
}

// A table of 64 slots holds 32 peers; the 33rd takes occupancy past half and doubles the length to
// 128.
TEST_F(DevicePeers, IndexTableDoublesWhenHalfFull) {
  for (uint8_t i = 0; i < 32; ++i)
    ASSERT_EQ(update_peer(d, section(100 + i), BootTime::now(), WallTime::now()), kPeerOk);
  EXPECT_EQ(d.peers.by_index.occupied(), 32u);
  EXPECT_EQ(d.peers.by_index.length(), 64u);
  ASSERT_EQ(update_peer(d, section(200), BootTime::now(), WallTime::now()), kPeerOk);
  EXPECT_EQ(d.peers.by_index.length(), 128u);
  // Every peer is found from any receiver index its tunnel hands out.
  for (const auto& [key, p] : d.peers.by_key) {
    // A tunnel's local index is the peer's table index shifted left 8 bits. find_receiver ignores
    // the low byte: index 5 gives 0x500, and 0x503 still finds the peer.
    ASSERT_EQ(p->tunnel->local_index(), p->index() << 8);
    EXPECT_EQ(d.peers.by_index.find_receiver(p->tunnel->local_index() | 0x03), p);
  }
}

// One key as both a session and a mesh peer gives two peers with different indexes. Only the
// session one appears in the published session map, and removing it leaves the mesh peer.
TEST_F(DevicePeers, OneKeyUnderBothIdentities) {
  ASSERT_EQ(update_peer(d, section(40), BootTime::now(), WallTime::now()), kPeerOk);
  ASSERT_EQ(update_peer(d, section(40, true), BootTime::now(), WallTime::now()), kPeerOk);
  auto s = peer(40, Identity::Session);
  auto m = peer(40, Identity::Mesh);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(s->index(), m->index());
  auto sessions = d.peers.session.load();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ(sessions->at(public_key(40)), s);

  remove_peer(d, Identity::Session, public_key(40), BootTime::now());
  EXPECT_EQ(peer(40, Identity::Session), nullptr);
  EXPECT_EQ(peer(40, Identity::Mesh), m);
  // The removed session peer's index is released even though the same key lives on under Mesh.
  EXPECT_EQ(d.peers.by_index.find(s->index()), nullptr);
  EXPECT_TRUE(d.peers.session.load()->empty());
}

TEST_F(DevicePeers, RemovalDisconnectsAndUnroutes) {
  PeerSection s = section(41, true);
  s.allowed_ips = {prefix("10.9.0.0/16")};
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto p = peer(41, Identity::Mesh);
  // Two live carrier roads and one idle: a close event for each live one.
  auto sink = std::make_shared<testing::RecordingSink>();
  p->roads = testing::quiet_road_set(
      {testing::carrier_road(roads::RoadKind::Tcp, 9000, 70),
       testing::carrier_road(roads::RoadKind::Cdn, 9001, 71),
       testing::carrier_road(roads::RoadKind::Meet, 9002, 72), testing::udp4_road(1, 73)},
      0, sink);
  // Road 1 (Cdn) becomes Opening and road 3 (udp) Candidate; the closes expected below carry 70
  // and 71, the values of the Tcp and Cdn roads.
  p->roads->road(1).state = roads::RoadState::Opening;
  p->roads->road(3).state = roads::RoadState::Candidate;
  int fds[2];
  // A real socket pair gives the pinned endpoint a descriptor; removal must drop it so pinned_fd
  // reads -1. The test closes the other end itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  p->endpoint.pinned = std::make_shared<PinnedSocket>(UniqueFd(fds[0]), nullptr);

  remove_peer(d, Identity::Mesh, public_key(41), BootTime::now());
  // A mesh peer's roads are detached.
  const auto closes = sink->of(roads::RoadEventKind::Close);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].value, 70u);
  EXPECT_EQ(closes[1].value, 71u);
  EXPECT_EQ(p->roads, nullptr);
  EXPECT_EQ(p->endpoint.pinned_fd(), -1);
  EXPECT_EQ(d.datapath.routing.load()->lookup(*IpAddress::parse("10.9.1.1")).value, nullptr);
  // With its only peer removed, the index table has no occupied slot.
  EXPECT_EQ(d.peers.by_index.occupied(), 0u);
  ::close(fds[1]);
}

TEST_F(DevicePeers, RoutingPrefersMeshAndHonoursMeshDefaultRoute) {
  PeerSection s = section(50);
  s.allowed_ips = {prefix("0.0.0.0/0"), prefix("10.0.0.0/8")};
  PeerSection m = section(51, true);
  m.allowed_ips = {prefix("0.0.0.0/0")};
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  ASSERT_EQ(update_peer(d, m, BootTime::now(), WallTime::now()), kPeerOk);
  auto table = d.datapath.routing.load();
  auto hit = table->lookup(*IpAddress::parse("192.0.2.1"));
  ASSERT_NE(hit.value, nullptr);
  EXPECT_EQ(hit.value->peer, peer(51, Identity::Mesh));
  EXPECT_EQ(hit.value->identity, kIdentityMesh);
  hit = table->lookup(*IpAddress::parse("10.1.1.1"));
  ASSERT_NE(hit.value, nullptr);
  EXPECT_EQ(hit.value->peer, peer(50));

  d.datapath.mesh_default_route = true;
  // Setting the flag does not republish by itself; the table is rebuilt explicitly.
  rebuild_routing(d);
  hit = d.datapath.routing.load()->lookup(*IpAddress::parse("10.1.1.1"));
  ASSERT_NE(hit.value, nullptr);
  EXPECT_EQ(hit.value->peer, peer(51, Identity::Mesh));  // the session /8 is left out
}

TEST_F(DevicePeers, ReplacingSessionPeersKeepsMeshPeersAndDeadlines) {
  // With the ladder on, a session peer that has an endpoint gets a rotation record whose home port
  // is the endpoint's port.
  d.settings.rotation_ladder = true;
  PeerSection s = section(60);
  s.endpoint = table_addr("192.0.2.60:51820");
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  ASSERT_EQ(update_peer(d, section(61), BootTime::now(), WallTime::now()), kPeerOk);
  ASSERT_EQ(update_peer(d, section(62, true), BootTime::now(), WallTime::now()), kPeerOk);
  auto mesh = peer(62, Identity::Mesh);
  auto s60 = peer(60);
  ASSERT_TRUE(s60->rotation.record.has_value());
  EXPECT_EQ(s60->rotation.record->home_port, 51820);
  const BootTime deadline = BootTime::from_s(12345);
  // A settled phase with a known deadline, so that its carry-over can be checked.
  s60->rotation.record->state = SettledPhase{deadline};

  // Both session peers go and the mesh peer keeps its index. Exactly one deadline is saved, since
  // only peer 60 has an endpoint and so a record.
  replace_session_peers(d, BootTime::now());
  EXPECT_EQ(d.peers.by_key.size(), 1u);
  EXPECT_EQ(peer(62, Identity::Mesh), mesh);
  EXPECT_EQ(d.peers.by_index.find(mesh->index()), mesh);
  EXPECT_EQ(d.peers.by_index.occupied(), 1u);
  EXPECT_TRUE(d.peers.session.load()->empty());
  ASSERT_EQ(d.peers.pending_deadlines.size(), 1u);

  // The peer created again with that key takes the saved deadline over.
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto again = peer(60);
  ASSERT_TRUE(again->rotation.record.has_value());
  // The settled deadline returns as the new record's one_shot_deadline, and the saved entry is
  // used up.
  EXPECT_EQ(again->rotation.record->one_shot_deadline, deadline);
  EXPECT_TRUE(d.peers.pending_deadlines.empty());
}

TEST_F(DevicePeers, RotationRecordOnlyWithLadderEndpointAndNoVeto) {
  struct Case {
    bool ladder;
    bool endpoint;
    uint32_t interval;
    bool record;
  };
  // A record needs all three: the ladder on, an endpoint, and an interval other than
  // kRotationIntervalOff.
  const Case cases[] = {{true, true, kRotationIntervalNotGiven, true},
                        {false, true, kRotationIntervalNotGiven, false},
                        {true, false, kRotationIntervalNotGiven, false},
                        {true, true, kRotationIntervalOff, false}};
  uint8_t seed = 70;
  for (const auto& c : cases) {
    d.settings.rotation_ladder = c.ladder;
    // Pre-increment, so the first case uses seed 71.
    PeerSection s = section(++seed);
    if (c.endpoint) s.endpoint = table_addr("192.0.2.7:4000");
    s.rotation_interval = c.interval;
    ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
    auto p = peer(seed);
    EXPECT_EQ(p->rotation.record.has_value(), c.record) << int(seed);
    // Bit 2 follows the ladder condition.
    EXPECT_EQ((p->tunnel->own_capabilities() & 0x04) != 0, c.record) << int(seed);
  }
}

TEST_F(DevicePeers, ChainTableFollowsTheHopList) {
  // With no shared chain config, rebuilding gives an empty chain table and no local chain.
  rebuild_peer_maps(d);
  EXPECT_TRUE(d.chains.table.load()->empty());
  EXPECT_FALSE(d.chains.local.load()->has_value());

  auto hop = [](uint8_t b, uint8_t role) {
    ChainHop h;
    h.public_key.fill(b);
    h.role = role;
    return h;
  };
  struct Case {
    std::vector<ChainHop> hops;
    uint32_t id;  // SHA-256(4 zero bytes || keys), first four bytes big-endian
  };
  // The second and third lists hold the same keys in opposite order and expect different ids, so
  // hop order counts.
  const Case cases[] = {
      {{hop(1, ChainHop::Exit)}, 0xd7388135},
      {{hop(1, ChainHop::Entry), hop(2, ChainHop::Relay), hop(3, ChainHop::Exit)}, 0x1a1e2b7c},
      {{hop(3, ChainHop::Entry), hop(2, ChainHop::Relay), hop(1, ChainHop::Exit)}, 0x6ed6763b},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chain_id(c.hops), c.id);
    // Publishing the config does not touch the table; rebuild_peer_maps derives it, keyed by chain
    // id, and sets the local chain to it.
    d.chains.shared_config.publish(SharedConfig{c.hops});
    rebuild_peer_maps(d);
    auto table = d.chains.table.load();
    ASSERT_EQ(table->size(), 1u);
    const Chain& chain = table->at(c.id);
    ASSERT_EQ(chain.hops.size(), c.hops.size());
    for (size_t i = 0; i < c.hops.size(); ++i) {
      EXPECT_EQ(chain.hops[i].public_key, c.hops[i].public_key);
      // The role code is the ChainHop role plus one.
      EXPECT_EQ(chain.hops[i].role_code, c.hops[i].role + 1);
    }
    ASSERT_TRUE(d.chains.local.load()->has_value());
    EXPECT_EQ((*d.chains.local.load())->id, c.id);
  }
}

TEST_F(DevicePeers, NewPrivateKeyReachesEveryPeerOfItsIdentity) {
  ASSERT_EQ(update_peer(d, section(80), BootTime::now(), WallTime::now()), kPeerOk);
  ASSERT_EQ(update_peer(d, section(81, true), BootTime::now(), WallTime::now()), kPeerOk);
  auto s = peer(80);
  auto m = peer(81, Identity::Mesh);
  const Key mesh_own = m->tunnel->own_public();
  EXPECT_EQ(s->tunnel->own_public(), public_key(1));

  // The key the identity already has changes nothing.
  EXPECT_FALSE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
  EXPECT_EQ(s->tunnel->own_public(), public_key(1));

  // A new session key replaces the identity's public key and reaches the existing session tunnel
  // together with the identity's rate limiter; the mesh tunnel keeps its own.
  ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(9), BootTime::now()));
  EXPECT_EQ(d.peers.session_keys.public_key, public_key(9));
  EXPECT_EQ(s->tunnel->own_public(), public_key(9));
  EXPECT_EQ(s->tunnel->rate_limiter(), d.peers.session_keys.rate_limiter);
  EXPECT_EQ(m->tunnel->own_public(), mesh_own);
}

TEST_F(DevicePeers, UsedUpIndexesRefuseWithoutHarm) {
  PeerSection existing = section(90);
  existing.allowed_ips = {prefix("10.90.0.0/16")};
  ASSERT_EQ(update_peer(d, existing, BootTime::now(), WallTime::now()), kPeerOk);
  auto kept = peer(90);
  // Draws from the generator, with a predicate answering false for each candidate, until next
  // yields nothing.
  while (d.peers.index_generator.next(d.peers.by_index.mask(), [](uint32_t) { return false; })) {
  }
  ASSERT_TRUE(d.peers.index_generator.exhausted());
  // A new peer needs a fresh index, so it is refused.
  EXPECT_EQ(update_peer(d, section(91), BootTime::now(), WallTime::now()), kPeerRefused);
  EXPECT_EQ(peer(91), nullptr);
  // A section for the existing peer is refused too, and the peer stays as it was.
  EXPECT_EQ(update_peer(d, existing, BootTime::now(), WallTime::now()), kPeerRefused);
  EXPECT_EQ(peer(90), kept);
  EXPECT_EQ(d.peers.by_index.find(kept->index()), kept);
  EXPECT_NE(d.datapath.routing.load()->lookup(*IpAddress::parse("10.90.1.1")).value, nullptr);
}

TEST(DeviceKeyText, ShortKeyForLogs) {
  Key zero{};
  EXPECT_EQ(fmt_key_short(zero), "<zero>");
  Key k{};
  k.fill(0xFF);
  // base64 of 32 0xFF bytes: "//////.../////8"; shown as its first four, "…", its last four.
  EXPECT_EQ(fmt_key_short(k), "////\u2026///8");
  EXPECT_EQ(identity_name(Identity::Session), "Session");
  EXPECT_EQ(identity_name(Identity::Mesh), "Mesh");
}

}  // namespace
}  // namespace zq::device
