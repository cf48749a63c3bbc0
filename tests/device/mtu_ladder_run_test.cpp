// The MTU ladder inside a device, in simulated time: the tick sends real challenge frames on a
// loopback socket to a peer tunnel that answers them, a path limit drops the datagrams above a
// size, the answers come back through the receive dispatch, and the result sets the peer's
// frame-size limit, its post-quantum frame limit and the device's dial memory. The UAPI request
// reaches every peer according to what each can do.
#include "device/datapath/mtu_ladder_run.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "device/datapath/rx_dispatch.h"
#include "device/io/batched_send.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "tunnel/trailer.h"
#include "tunnel/tunnel_test_util.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using zq::testing::udp_loopback;
using State = MtuLadderState;

class MtuLadderDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t own_port = 0;
    d.udp.listener_v4 = UniqueFd(udp_loopback(own_port));
    far_fd = udp_loopback(far_port);
    d.mtu->store(1420);
    peer = testing::key_and_peer(d, 1, 2, "10.0.0.2/32");
    ASSERT_TRUE(peer);
  }
  void TearDown() override {
    ::close(far_fd);
    d.udp.listener_v4.reset();
  }

  // The peer's tunnel becomes one half of a pair with a finished handshake; the far half
  // answers challenges when `answers` is set (its capability bit 2 tells so).
  void connect(bool answers, tunnel::ObfuscationMode mode = tunnel::ObfuscationMode::Auto) {
    tunnel::testing::Options o;
    o.obfuscation = mode;
    pair = std::make_unique<tunnel::testing::TunnelPair>(o, o);
    if (answers) {
      pair->b->set_rotation_bits(tunnel::caps::kRotationReady);
      pair->b->set_answer_challenges(true);
    }
    ASSERT_TRUE(pair->handshake(*pair->a, *pair->b));
    std::lock_guard g(peer->lock);
    peer->tunnel = std::move(pair->a);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), far_port), pair->now);
  }

  // One tick of the device's ladder at `now`, then the far side: every datagram that fits under
  // `path_limit` bytes of IP packet is answered, and the answer is received by the device.
  void tick(BootTime now, size_t path_limit) {
    {
      std::lock_guard g(peer->lock);
      tick_mtu_ladder(d, *peer, scratch, now, kernel_io());
    }
    std::vector<uint8_t> in(65'536), out(65'536);
    ssize_t n;
    while ((n = ::recv(far_fd, in.data(), in.size(), MSG_DONTWAIT)) > 0) {
      wire_sizes.push_back(static_cast<size_t>(n));
      if (static_cast<size_t>(n) + 28 > path_limit) continue;
      std::vector<uint8_t> msg(in.begin(), in.begin() + n);
      tunnel::TunnelResult r = pair->b->receive(msg, out, false, now);
      if (r.kind != tunnel::TunnelResult::Kind::PathChallenge || !r.answered) continue;
      std::vector<uint8_t> answer(r.data.begin(), r.data.end());
      RxContext ctx;
      ctx.device = &d;
      ctx.socket = d.udp.listener_v4.get();
      ctx.reply = std::span<uint8_t>(reply);
      ctx.io = &kernel_io();
      std::lock_guard g(peer->lock);
      const auto kind = handle_received_datagram(
          ctx, *peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), far_port), answer,
          MessageKind::Data, false, now);
      EXPECT_EQ(kind, tunnel::TunnelResult::Kind::PathAnswer);
    }
  }

  // Ticks every 250 ms from `start` until the run ends; returns the instant after the last tick.
  BootTime run_until_done(BootTime start, size_t path_limit) {
    BootTime now = start;
    for (int i = 0; i < 200; ++i, now = now + 250ms) {
      tick(now, path_limit);
      std::lock_guard g(peer->lock);
      if (peer->mtu.ladder.state != State::Running) return now;
    }
    ADD_FAILURE() << "the run did not end";
    return now;
  }

  State state() {
    std::lock_guard g(peer->lock);
    return peer->mtu.ladder.state;
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqladder0", DeviceConfig{});
  Device& d = *owner;
  std::shared_ptr<Peer> peer;
  std::unique_ptr<tunnel::testing::TunnelPair> pair;
  int far_fd = -1;
  uint16_t far_port = 0;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(9'281);
  std::vector<uint8_t> reply = std::vector<uint8_t>(65'536);
  std::vector<size_t> wire_sizes;
};

// A black hole above 1400 bytes of IP packet: a rung of size S travels as S + 32 bytes of data
// message, so 1340 is the largest rung that fits; the result bounds every frame the tunnel
// builds for the peer and becomes the dial memory's candidate, then its MTU on a second run ten
// minutes later.
TEST_F(MtuLadderDevice, FindsThePathLimitAndRemembersItOnTheSecondRun) {
  connect(true);
  const BootTime t0 = pair->now;
  start_mtu_ladders(d, 1420, t0);
  {
    std::lock_guard g(peer->lock);
    EXPECT_TRUE(mtu_ladder_running(*peer));
  }
  run_until_done(t0, 1400);
  ASSERT_EQ(wire_sizes.size(), 30u);
  EXPECT_EQ(wire_sizes[0], 1420u + 32) << "a rung's size is the challenge frame's plaintext";
  EXPECT_EQ(wire_sizes[9], 572u + 32);
  {
    std::lock_guard g(peer->lock);
    EXPECT_EQ(peer->mtu.ladder.state, State::Limited);
    EXPECT_EQ(peer->mtu.ladder.size, 1340);
    EXPECT_EQ(peer->mtu.frame_size_limit, 1344);
    EXPECT_EQ(peer->tunnel->pq().frame_limit(), 1344u);
  }
  {
    std::lock_guard g(d.dial_memory_mu);
    EXPECT_TRUE(d.dial_memory.mtu_candidate.present);
    EXPECT_EQ(d.dial_memory.mtu_candidate.size, 1340);
    EXPECT_FALSE(d.dial_memory.mtu.present);
  }

  // Ten minutes later (keepalives keep the session; the far side answers as before).
  const BootTime t1 = t0 + 601s;
  pair->now = t1;
  start_mtu_ladders(d, 1420, t1);
  run_until_done(t1, 1400);
  EXPECT_EQ(state(), State::Limited);
  std::lock_guard g(d.dial_memory_mu);
  EXPECT_TRUE(d.dial_memory.mtu.present);
  EXPECT_EQ(d.dial_memory.mtu.port, 1340);
  EXPECT_FALSE(d.dial_memory.mtu_candidate.present);
}

TEST_F(MtuLadderDevice, WithoutALimitEverySizeComesBack) {
  connect(true);
  start_mtu_ladders(d, 9000, pair->now);  // capped at the interface MTU
  run_until_done(pair->now, 65'535);
  std::lock_guard g(peer->lock);
  EXPECT_EQ(peer->mtu.ladder.state, State::NoLimit);
  EXPECT_EQ(peer->mtu.ladder.size, 1420);
  EXPECT_EQ(peer->mtu.frame_size_limit, 1424);
  EXPECT_EQ(peer->tunnel->pq().frame_limit(), 1424u);
  // A reset of the path takes the peer back to no run and the default limit on the next tick.
  reset_rotation(*peer, pair->now);
  EXPECT_EQ(peer->mtu.ladder.state, State::None);
  tick_mtu_ladder(d, *peer, scratch, pair->now, kernel_io());
  EXPECT_EQ(peer->mtu.frame_size_limit, 1284);
  EXPECT_EQ(peer->tunnel->pq().frame_limit(), 1284u);
}

// Whether the request builds, waits or reports the ladder unavailable depends on the peer.
TEST_F(MtuLadderDevice, RequestFollowsWhatThePeerCanDo) {
  struct Case {
    const char* name;
    bool answers;
    tunnel::ObfuscationMode mode;
    bool dialing;
    uint64_t mtu;
    State state;
  };
  const Case cases[] = {
      {"answers", true, tunnel::ObfuscationMode::Auto, false, 1420, State::Running},
      {"peer does not answer challenges", false, tunnel::ObfuscationMode::Auto, false, 1420,
       State::Unavailable},
      {"no inner frames", true, tunnel::ObfuscationMode::Off, false, 1420, State::Unavailable},
      {"rotation dialing", true, tunnel::ObfuscationMode::Auto, true, 1420, State::Waiting},
      {"interface below 1280", true, tunnel::ObfuscationMode::Auto, false, 1200,
       State::Inconclusive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect(c.answers, c.mode);
    d.mtu->store(c.mtu);
    {
      std::lock_guard g(peer->lock);
      clear_peer_mtu_ladder(*peer);
      peer->rotation.record.reset();
      if (c.dialing) {
        peer->rotation.record.emplace();
        peer->rotation.record->state = DialingPhase{};
      }
    }
    start_mtu_ladders(d, 1420, pair->now);
    EXPECT_EQ(state(), c.state);
  }
  // A peer without any session at all cannot answer either.
  {
    std::lock_guard g(peer->lock);
    clear_peer_mtu_ladder(*peer);
    peer->rotation.record.reset();
  }
  PeerSection section;
  section.public_key = zq::testing::public_key(3);
  ASSERT_EQ(update_peer(d, section, BootTime::now(), WallTime::now()), kPeerOk);
  auto bare = find_peer(d, Identity::Session, zq::testing::public_key(3));
  ASSERT_TRUE(bare);
  d.mtu->store(1420);
  start_mtu_ladders(d, 1420, pair->now);
  std::lock_guard g(bare->lock);
  EXPECT_EQ(bare->mtu.ladder.state, State::Unavailable);
}

// A dial still running ten seconds after the request leaves the ladder inconclusive; the
// rotation tick is not skipped for a waiting ladder, only for a running one.
TEST_F(MtuLadderDevice, WaitingForADialThatNeverEnds) {
  connect(true);
  {
    std::lock_guard g(peer->lock);
    peer->rotation.record.emplace();
    peer->rotation.record->state = DialingPhase{};
  }
  const BootTime t0 = pair->now;
  start_mtu_ladders(d, 1420, t0);
  for (BootTime t = t0; t < t0 + 10s; t = t + 250ms) {
    tick(t, 65'535);
    ASSERT_EQ(state(), State::Waiting);
    std::lock_guard g(peer->lock);
    EXPECT_FALSE(mtu_ladder_running(*peer));
  }
  tick(t0 + 10s, 65'535);
  EXPECT_EQ(state(), State::Inconclusive);
  EXPECT_TRUE(wire_sizes.empty());
}

// Path changes clear the ladder: a relay-path flip, and a run that sees one starts afresh.
TEST_F(MtuLadderDevice, ARelayFlipClearsTheLadder) {
  connect(true);
  start_mtu_ladders(d, 1420, pair->now);
  std::lock_guard g(peer->lock);
  ASSERT_EQ(peer->mtu.ladder.state, State::Running);
  // The same endpoint again with no relay: the path does not change, the run goes on.
  update_path_state(*peer, pair->now);
  EXPECT_EQ(peer->mtu.ladder.state, State::Running);
  // The endpoint goes while a relay is set: traffic moves to the relay.
  peer->paths.relay_endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.9"), 4000);
  {
    std::unique_lock l(peer->endpoint.lock);
    peer->endpoint.address.reset();
  }
  update_path_state(*peer, pair->now);
  EXPECT_TRUE(peer->paths.relay.on_relay);
  EXPECT_EQ(peer->mtu.ladder.state, State::None);
}

}  // namespace
}  // namespace zq::device
