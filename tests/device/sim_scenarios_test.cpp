// Whole devices over the simulated network, in virtual time: the listener, TUN read and tick
// handlers of two real devices exchange datagrams through SimIo, and each scenario checks one
// behaviour that only shows across minutes of timers, lost datagrams or a changing network.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/peers/peer.h"
#include "device/runtime/event_poll.h"
#include "support/device_peers.h"
#include "support/sim_link.h"
#include "tunnel/port_set.h"
#include "tunnel/tunnel.h"

namespace zq::device {
namespace {

using testing::Crossing;
using testing::SimNanos;
using testing::SimNet;
using testing::SimPeer;
using namespace std::chrono_literals;

constexpr uint8_t kInitiation = 1, kResponse = 2, kCookieReply = 3, kData = 4;

SimPeer peer_of(uint8_t key, const char* allowed, std::optional<SocketAddr> endpoint = {}) {
  SimPeer p;
  p.key = key;
  p.allowed = allowed;
  p.endpoint = endpoint;
  return p;
}

// A packet from 10.0.0.1 to 10.0.0.2 (or back) whose last byte is `mark`.
std::vector<uint8_t> marked_packet(uint8_t mark, bool to_b = true, size_t size = 100) {
  return to_b ? testing::ipv4_udp(0x0A000001, 0x0A000002, size, mark)
              : testing::ipv4_udp(0x0A000002, 0x0A000001, size, mark);
}

// The marks of the packets the node's device wrote to its TUN, in order.
std::vector<uint8_t> delivered(SimNet& net, size_t id) {
  std::vector<uint8_t> marks;
  for (const auto& p : net.node(id).tun_written) marks.push_back(p.back());
  return marks;
}

bool has_mark(SimNet& net, size_t id, uint8_t mark) {
  const auto m = delivered(net, id);
  return std::find(m.begin(), m.end(), mark) != m.end();
}

// When datagrams of a type crossed a direction (dropped ones left out).
std::vector<SimNanos> crossed_at(SimNet& net, size_t from, size_t to, uint8_t type,
                                 size_t size = 0) {
  std::vector<SimNanos> at;
  for (const Crossing& c : net.crossings(from, to))
    if (c.type == type && !c.dropped && (size == 0 || c.size == size)) at.push_back(c.at);
  return at;
}

// Device A (key 1) knows B (key 2) at its address and sends to 10.0.0.2; B knows A without an
// endpoint and learns it. `a_side` adds to A's peer section, `before_keys` runs on B first.
struct Pair {
  explicit Pair(uint64_t seed = 1, SimPeer a_side = {},
                const std::function<void(Device&)>& before_keys = nullptr)
      : net(seed) {
    a = net.add_device("zqsima0");
    b = net.add_device("zqsimb0");
    if (before_keys) before_keys(net.device(b));
    testing::sim_key(net, a, 1);
    testing::sim_key(net, b, 2);
    a_side.key = 2;
    a_side.allowed = "10.0.0.2/32";
    if (!a_side.endpoint) a_side.endpoint = net.address(b);
    a_peer = testing::sim_peer(net, a, a_side);
    b_peer = testing::sim_peer(net, b, peer_of(1, "10.0.0.1/32"));
  }
  SimNet net;
  size_t a = 0, b = 0;
  std::shared_ptr<Peer> a_peer, b_peer;
};

// The first two initiations and the first rekey initiation are lost: the handshake completes on
// the third try, 5 s apart, and the rekey after 120 s is made again in time for the session
// never to lapse: every packet after the first handshake arrives, and the second handshake
// completes before the first session's keys are refused at 180 s.
TEST(DeviceSimScenario, HandshakeRetryAndRekeyUnderLoss) {
  Pair p;
  p.net.link(p.a, p.b).drop_of_type[kInitiation] = {0, 1};
  // The first rekey: B's, whose session ages in step with A's as it sends keepalives.
  p.net.link(p.b, p.a).drop_of_type[kInitiation] = {0};
  p.net.send_from_host(p.a, marked_packet(0));
  ASSERT_TRUE(p.net.run_until_true([&] { return has_mark(p.net, p.b, 0); }, 30s));
  EXPECT_GE(p.net.elapsed(), 10s) << "delivered before two retries";
  EXPECT_LT(p.net.elapsed(), 12s) << "the retry came late";

  // A packet every second until 200 s.
  uint8_t mark = 1;
  size_t sent = 0;
  while (p.net.elapsed() < 200s) {
    p.net.run_for(1s);
    p.net.send_from_host(p.a, marked_packet(mark++));
    ++sent;
  }
  p.net.run_for(1s);
  EXPECT_EQ(delivered(p.net, p.b).size(), sent + 1) << "a packet was lost around the rekey";

  auto responses = crossed_at(p.net, p.b, p.a, kResponse);
  for (SimNanos t : crossed_at(p.net, p.a, p.b, kResponse)) responses.push_back(t);
  std::sort(responses.begin(), responses.end());
  ASSERT_GE(responses.size(), 2u);
  EXPECT_GE(responses[1] - responses[0], 120s);
  EXPECT_LT(responses[1] - responses[0], 180s - 5s) << "the rekey completed too late";
  EXPECT_EQ(testing::count_crossings(p.net, p.a, p.b, kInitiation, true) +
                testing::count_crossings(p.net, p.b, p.a, kInitiation, true),
            3u);
}

// B's handshake gate is under load (a limit of zero): B answers A's initiation with a cookie
// reply, and A's next initiation carries the cookie and is accepted.
TEST(DeviceSimScenario, CookieReplyUnderLoadLetsTheRetryIn) {
  Pair p(1, {}, [](Device& b) { b.settings.handshake_limit = 0; });
  p.net.send_from_host(p.a, marked_packet(7));
  ASSERT_TRUE(p.net.run_until_true([&] { return has_mark(p.net, p.b, 7); }, 20s))
      << "the initiation with the cookie was not accepted";
  EXPECT_GE(testing::count_crossings(p.net, p.b, p.a, kCookieReply), 1u);
  EXPECT_EQ(crossed_at(p.net, p.b, p.a, kResponse).size(), 1u);
  EXPECT_GE(testing::count_crossings(p.net, p.a, p.b, kInitiation), 2u);
}

// The post-quantum exchange between two mesh peers ("require" on A, "respond" on B) loses one
// fragment of A's key: A sends the key again, the handshake is redone with the next key, and
// the packet that waited arrives on the upgraded session.
TEST(DeviceSimScenario, PostQuantumExchangeSurvivesALostFragment) {
  auto run = [](const std::set<uint64_t>& drop, SimNet& net, size_t& a, size_t& b) {
    a = net.add_device("zqsimpqa0");
    b = net.add_device("zqsimpqb0");
    testing::sim_key(net, a, 1, Identity::Mesh);
    testing::sim_key(net, b, 2, Identity::Mesh);
    net.link(a, b).drop = drop;
    SimPeer to_b = peer_of(2, "10.0.0.2/32", net.node(b).mesh_address());
    to_b.mesh = true;
    to_b.pq_mode = static_cast<uint8_t>(tunnel::PqMode::Require);
    SimPeer to_a = peer_of(1, "10.0.0.1/32");
    to_a.mesh = true;
    to_a.pq_mode = static_cast<uint8_t>(tunnel::PqMode::Respond);
    auto ap = testing::sim_peer(net, a, to_b);
    auto bp = testing::sim_peer(net, b, to_a);
    net.send_from_host(a, marked_packet(9));
    return std::make_pair(ap, bp);
  };

  // A first run finds which of A's datagrams carry the key: the largest ones.
  size_t key_fragment = 0;
  {
    SimNet net(3);
    size_t a = 0, b = 0;
    run({}, net, a, b);
    net.run_for(5s);
    const auto& log = net.crossings(a, b);
    size_t largest = 0;
    for (const Crossing& c : log) largest = std::max(largest, c.size);
    ASSERT_GT(largest, 400u);
    for (const Crossing& c : log) {
      if (c.size == largest) {
        key_fragment = c.ordinal;
        break;
      }
    }
  }

  SimNet net(3);
  size_t a = 0, b = 0;
  auto [ap, bp] = run({key_fragment}, net, a, b);
  // The key goes again 1 s after the first offer, not after a failed exchange starts over.
  ASSERT_TRUE(net.run_until_true([&] { return has_mark(net, b, 9); }, 3s));
  std::lock_guard ga(ap->lock);
  EXPECT_EQ(ap->tunnel->pq().state(), tunnel::PqExchange::State::On);
  ASSERT_TRUE(ap->tunnel->current_session());
  EXPECT_EQ(ap->tunnel->current_session()->pq_marker(), 2) << "data went on the control session";
  EXPECT_EQ(net.crossings(a, b).at(key_fragment).dropped, true);
}

// A sits behind a NAT that rebinds: B's next packet to the old port is lost, A's next packet
// comes from the new port, B learns it, and B's packets reach A again.
TEST(DeviceSimScenario, EndpointFollowsANatRebinding) {
  Pair p;
  p.net.nat_rebind(p.a, 40000);
  p.net.send_from_host(p.a, marked_packet(1));
  ASSERT_TRUE(p.net.run_until_true([&] { return has_mark(p.net, p.b, 1); }, 5s));
  p.net.send_from_host(p.b, marked_packet(2, false));
  p.net.run_for(1s);
  ASSERT_TRUE(has_mark(p.net, p.a, 2));

  p.net.nat_rebind(p.a, 40001);
  p.net.send_from_host(p.b, marked_packet(3, false));
  p.net.run_for(1s);
  EXPECT_FALSE(has_mark(p.net, p.a, 3)) << "the old mapping still delivered";

  p.net.send_from_host(p.a, marked_packet(4));
  p.net.run_for(1s);
  ASSERT_TRUE(has_mark(p.net, p.b, 4));
  EXPECT_EQ(*p.b_peer->endpoint.read(), p.net.address(p.a));
  p.net.send_from_host(p.b, marked_packet(5, false));
  p.net.run_for(1s);
  EXPECT_TRUE(has_mark(p.net, p.a, 5)) << "B still sends to the old port";
}

// The direct path is dead: A's handshake times out, A moves to its relay, the handshake and the
// data go through the relay. When the direct path comes back, the recovery probe finds it and A
// returns to it.
TEST(DeviceSimScenario, RelaySwitchAndRecovery) {
  SimNet net(5);
  const size_t a = net.add_device("zqsimra0");
  const size_t b = net.add_device("zqsimrb0");
  const size_t relay = net.add_relay(a, b);
  testing::sim_key(net, a, 1);
  testing::sim_key(net, b, 2);
  SimPeer to_b = peer_of(2, "10.0.0.2/32", net.address(b));
  to_b.relay = net.address(relay);
  auto ap = testing::sim_peer(net, a, to_b);
  testing::sim_peer(net, b, peer_of(1, "10.0.0.1/32"));
  net.link(a, b).blackhole = true;
  net.link(b, a).blackhole = true;

  net.send_from_host(a, marked_packet(1));
  ASSERT_TRUE(net.run_until_true([&] { return has_mark(net, b, 1); }, 10s))
      << "nothing went through the relay";
  EXPECT_TRUE(ap->paths.relay.on_relay);
  EXPECT_EQ(ap->paths.relay.reason, RelayReason::HandshakeTimeout);
  EXPECT_LT(net.elapsed(), 3s) << "the relay was tried late";
  EXPECT_GE(testing::count_crossings(net, a, relay, kInitiation), 1u);

  // The direct path heals; packets keep flowing meanwhile.
  net.link(a, b).blackhole = false;
  net.link(b, a).blackhole = false;
  const bool back = net.run_until_true(
      [&] {
        net.send_from_host(a, marked_packet(2));
        std::lock_guard g(ap->lock);
        return !ap->paths.relay.on_relay;
      },
      40s);
  ASSERT_TRUE(back) << "A never came back from the relay";
  const size_t direct_before = net.crossings(a, b).size();
  net.send_from_host(a, marked_packet(3));
  net.run_for(1s);
  EXPECT_TRUE(has_mark(net, b, 3));
  EXPECT_GT(net.crossings(a, b).size(), direct_before) << "data did not take the direct path";
}

// A persistent keepalive of 25 s keeps an idle session's path warm: one keepalive every 25 s
// and nothing else from A while idle.
TEST(DeviceSimScenario, PersistentKeepaliveEveryInterval) {
  SimPeer keepalive;
  keepalive.keepalive = 25;
  Pair p(1, keepalive);
  p.net.send_from_host(p.a, marked_packet(1));
  ASSERT_TRUE(p.net.run_until_true([&] { return has_mark(p.net, p.b, 1); }, 5s));
  const SimNanos idle_from = p.net.elapsed();
  p.net.run_for(130s);
  std::vector<SimNanos> keepalives;
  for (const Crossing& c : p.net.crossings(p.a, p.b))
    if (c.at > idle_from && c.type == kData && c.size == 32) keepalives.push_back(c.at);
  ASSERT_GE(keepalives.size(), 5u);
  for (size_t i = 1; i < keepalives.size(); ++i) {
    EXPECT_GE(keepalives[i] - keepalives[i - 1], 25s);
    EXPECT_LE(keepalives[i] - keepalives[i - 1], 25s + SimNet::kTick);
  }
}

constexpr uint16_t kDialPort = 40000;

// Node a's device with rotation on and a peer at b whose only dial port is kDialPort, behind a
// link that drops everything a sends: a packet from a's host starts the handshake that fails.
std::shared_ptr<Peer> start_unanswered_peer(SimNet& net, size_t a, size_t b,
                                            std::shared_ptr<EventPoll>& poll) {
  Device& d = net.device(a);
  auto p = EventPoll::create();
  EXPECT_TRUE(p);
  if (!p) return nullptr;
  poll = *p;
  d.queues.shared.poll = poll;
  d.settings.rotation_ladder = true;
  d.settings.port_rotation_interval_s = 120;
  testing::sim_key(net, a, 1);
  auto peer = testing::sim_peer(net, a, peer_of(2, "10.0.0.2/32", net.address(b)));
  if (!peer) return nullptr;
  {
    std::lock_guard g(peer->lock);
    peer->rotation.candidate_ports = *tunnel::parse_port_set(std::to_string(kDialPort));
  }
  net.link(a, b).blackhole = true;
  net.send_from_host(a, marked_packet(1));
  return peer;
}

bool dialed(SimNet& net, size_t a, size_t b) {
  for (const Crossing& c : net.crossings(a, b))
    if (c.type == kInitiation && c.port == kDialPort) return true;
  return false;
}

// A rescue dial opens a flow socket of the device's own to another port of the peer; its
// initiation still leaves through the worker's I/O seam, so it crosses the simulated link (to a
// peer that never answers, which is what asks for the rescue).
TEST(DeviceSimScenario, ARescueDialLeavesThroughTheSimulatedLink) {
  SimNet net(1, true);
  const size_t a = net.add_device("zqsimra0");
  const size_t b = net.add_device("zqsimrb0");
  std::shared_ptr<EventPoll> poll;
  auto peer = start_unanswered_peer(net, a, b, poll);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(net.run_until_true([&] { return dialed(net, a, b); }, 30s));
  // The unanswered initiations before it went to the peer's home port.
  size_t home = 0;
  for (const Crossing& c : net.crossings(a, b))
    if (c.type == kInitiation && c.port == net.address(b).port()) ++home;
  EXPECT_GE(home, 2u);
  std::lock_guard g(peer->lock);
  ASSERT_TRUE(peer->rotation.flows && peer->rotation.flows->primary);
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, kDialPort);
}

// The seam holds for a whole scenario: a rescue dial, then the host's word that the network
// changed, with every send, clock reading and random draw of the device on the simulated
// network. A call that reaches the kernel through the I/O seam fails the test.
TEST(DeviceSimScenario, ARescueDialAndALinkChangeMakeNoKernelCall) {
  SimNet net(1, true);
  const size_t a = net.add_device("zqsimka0");
  const size_t b = net.add_device("zqsimkb0");
  const uint64_t kernel_before = kernel_io_calls();
  std::shared_ptr<EventPoll> poll;
  auto peer = start_unanswered_peer(net, a, b, poll);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(net.run_until_true([&] { return dialed(net, a, b); }, 30s));
  {
    std::lock_guard g(peer->lock);
    ASSERT_TRUE(peer->rotation.record);
    EXPECT_NE(peer->rotation.record->dial_rung, 0);
  }

  // The link change revives the peer at once: a fresh initiation crosses in the same instant.
  const size_t initiations = testing::count_crossings(net, a, b, kInitiation, true);
  EXPECT_EQ(net.link_change(a, true), 0u);
  EXPECT_GT(testing::count_crossings(net, a, b, kInitiation, true), initiations);
  net.run_for(10s);
  EXPECT_GT(testing::count_crossings(net, a, b, kInitiation, true), initiations + 1);
  EXPECT_EQ(kernel_io_calls(), kernel_before);
}

}  // namespace
}  // namespace zq::device

namespace zq::device {
namespace {

// Initiations that crossed from a to b, as (time, port), and the peer on a with its dial port
// set 40000-40009, behind a link that drops everything: every port is blocked.
struct BlockedRescue {
  SimNet net{1, true};
  size_t a = net.add_device("zqsimqa0");
  size_t b = net.add_device("zqsimqb0");
  std::shared_ptr<Peer> peer;
  std::shared_ptr<EventPoll> poll;

  bool start(bool home_only) {
    Device& d = net.device(a);
    auto p = EventPoll::create();
    if (!p) return false;
    poll = *p;
    d.queues.shared.poll = poll;
    d.settings.rotation_ladder = true;
    d.settings.port_rotation_interval_s = 120;
    if (home_only) d.dial_memory.home_only_until = add_days(dial_today(net.wall_now()), 2);
    testing::sim_key(net, a, 1);
    peer = testing::sim_peer(net, a, peer_of(2, "10.0.0.2/32", net.address(b)));
    if (!peer) return false;
    {
      std::lock_guard g(peer->lock);
      peer->rotation.candidate_ports = *tunnel::parse_port_set("40000-40009");
    }
    net.link(a, b).blackhole = true;
    net.send_from_host(a, marked_packet(1));
    return true;
  }
  std::vector<std::pair<SimNanos, uint16_t>> initiations() {
    std::vector<std::pair<SimNanos, uint16_t>> out;
    for (const Crossing& c : net.crossings(a, b))
      if (c.type == kInitiation) out.emplace_back(c.at, c.port);
    return out;
  }
};

// A rescue whose rung 2 fell back to the blocked home port is not the last: 30 s after the first
// rescue a second one dials another fresh port, through the device's own flow sockets.
TEST(DeviceSimScenario, ARescueThatFellBackToABlockedHomePortDialsAgain) {
  BlockedRescue s;
  ASSERT_TRUE(s.start(false));
  const uint16_t home = s.net.address(s.b).port();
  // Each rescue's rung 1 starts a run of initiations to a fresh port after some to the home
  // port (the random choice may pick the same fresh port twice).
  std::vector<SimNanos> fresh_at;
  const auto two_fresh = [&] {
    fresh_at.clear();
    uint16_t last = home;
    for (const auto& [at, port] : s.initiations()) {
      if (port != home && last == home) fresh_at.push_back(at);
      last = port;
    }
    return fresh_at.size() >= 2;
  };
  const auto sent = [&] {
    std::string out;
    for (const auto& [at, port] : s.initiations())
      out += std::to_string(at.count() / 1'000'000) + "ms:" + std::to_string(port) + " ";
    return out;
  };
  ASSERT_TRUE(s.net.run_until_true(two_fresh, 60s)) << sent();
  EXPECT_GE(fresh_at[1] - fresh_at[0], 30s) << sent();
  EXPECT_LE(fresh_at[1] - fresh_at[0], 31s) << sent();

  std::lock_guard g(s.peer->lock);
  ASSERT_TRUE(s.peer->rotation.record);
  EXPECT_EQ(s.peer->rotation.record->dial_rung, 1);
  EXPECT_EQ(s.peer->rotation.record->rotation_rescues, 0u) << "no session came back";
}

TEST(DeviceSimScenario, AHomeOnlyPeerRescuesOnlyOnItsHomePort) {
  BlockedRescue s;
  ASSERT_TRUE(s.start(true));
  s.net.run_for(80s);
  const uint16_t home = s.net.address(s.b).port();
  const auto sent = s.initiations();
  EXPECT_GE(sent.size(), 10u);
  for (const auto& [at, port] : sent) EXPECT_EQ(port, home) << at.count();
  std::lock_guard g(s.peer->lock);
  ASSERT_TRUE(s.peer->rotation.record);
  EXPECT_EQ(s.peer->rotation.record->dial_rung, 2) << "each rescue went straight to the fallback";
}

}  // namespace
}  // namespace zq::device
