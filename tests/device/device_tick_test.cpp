#include "device/device_tick.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "crypto/crypto.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"
#include "support/device_peers.h"
#include "support/loopback.h"

namespace zq::device {
namespace {

using zq::testing::udp_loopback;

using namespace std::chrono_literals;

// The message types that arrived on a socket, in order.
std::vector<uint8_t> received_types(int fd) {
  std::vector<uint8_t> types;
  std::array<uint8_t, 4096> buf;
  ssize_t n;
  while ((n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 4) types.push_back(buf[0]);
  return types;
}

class DeviceTick : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t p;
    d.udp.listener_v4 = UniqueFd(udp_loopback(p));
    peer_fd = udp_loopback(peer_port);
    peer = testing::key_and_peer(d, 1, 2, "10.0.0.2/32");
    ASSERT_TRUE(peer);
  }
  void TearDown() override { ::close(peer_fd); }

  // A packet for the peer: queued, with an initiation sent in its place.
  void start_handshake(BootTime now) {
    std::lock_guard g(peer->lock);
    std::vector<uint8_t> packet(40, 0), out(2048);
    packet[0] = 0x45;
    auto r = peer->tunnel->encapsulate(packet, out, now);
    ASSERT_TRUE(r.is_send());
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqtick0", DeviceConfig{});
  Device& d = *owner;
  std::shared_ptr<Peer> peer;
  int peer_fd = -1;
  uint16_t peer_port = 0;
  std::array<uint8_t, 4096> scratch{};
};

class DeviceTickRetry : public DeviceTick, public ::testing::WithParamInterface<bool> {};

// An unanswered handshake is retried by the tunnel's timers, and the tick sends the retry to
// the peer's endpoint; without an endpoint the timers stay frozen and nothing leaves.
TEST_P(DeviceTickRetry, HandshakeRetryFollowsTheTunnelTimers) {
  const bool with_endpoint = GetParam();
  const BootTime start = BootTime::now();
  if (with_endpoint) {
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port), start);
  }
  start_handshake(start);
  (void)received_types(peer_fd);  // the first initiation (not sent through the tick)
  bool asked_link_change = false;
  // Ticks over the next 7 s of boot-clock time.
  for (BootTime t = start; t < start + 7s; t = t + 250ms) {
    std::lock_guard g(peer->lock);
    asked_link_change |= tick_peer(d, *peer, scratch, t, kernel_io());
  }
  const auto types = received_types(peer_fd);
  EXPECT_FALSE(asked_link_change);
  if (with_endpoint) {
    ASSERT_FALSE(types.empty()) << "no retry reached the endpoint";
    EXPECT_EQ(types.front(), 1);
  } else {
    EXPECT_TRUE(types.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(DeviceTick, DeviceTickRetry, ::testing::Bool());

// A peer whose direct handshake goes unanswered moves to its relay 700 ms after the initiation
// left, sends a fresh initiation through the relay at once, and from then on tries its direct
// endpoint once every 15 s; nothing else goes to the direct endpoint in between.
TEST_F(DeviceTick, UnansweredHandshakeMovesToRelayAndProbesDirectEvery15s) {
  uint16_t relay_port = 0;
  const int relay_fd = udp_loopback(relay_port);
  const BootTime start = BootTime::now();
  {
    std::lock_guard g(peer->lock);
    peer->paths.relay_endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), relay_port);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port), start);
    ASSERT_FALSE(peer->paths.relay.on_relay);
  }
  start_handshake(start);
  (void)received_types(peer_fd);

  auto tick_at = [&](BootTime t) {
    std::lock_guard g(peer->lock);
    (void)tick_peer(d, *peer, scratch, t, kernel_io());
  };
  tick_at(start + 600ms);
  EXPECT_FALSE(peer->paths.relay.on_relay) << "switched before 700 ms";
  EXPECT_TRUE(received_types(relay_fd).empty());

  const BootTime switched = start + 700ms;
  tick_at(switched);
  EXPECT_TRUE(peer->paths.relay.on_relay);
  EXPECT_EQ(peer->paths.relay.reason, RelayReason::HandshakeTimeout);
  const auto through_relay = received_types(relay_fd);
  ASSERT_FALSE(through_relay.empty()) << "no initiation went through the relay";
  EXPECT_EQ(through_relay.front(), 1);

  for (BootTime t = switched + 250ms; t < switched + 15s; t = t + 250ms) tick_at(t);
  EXPECT_TRUE(received_types(peer_fd).empty()) << "the direct endpoint was tried within 15 s";
  tick_at(switched + 15s);
  const auto direct = received_types(peer_fd);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct.front(), 1);
  EXPECT_TRUE(peer->paths.relay.on_relay) << "a probe alone does not bring the peer back";
  for (BootTime t = switched + 15s + 250ms; t < switched + 30s; t = t + 250ms) tick_at(t);
  EXPECT_TRUE(received_types(peer_fd).empty());
  ::close(relay_fd);
}

// Traffic from the TUN device moves a peer to its relay only once its initiation has gone
// unanswered for 5 whole seconds (the tick does it after 700 ms).
TEST_F(DeviceTick, TrafficMovesToRelayAfterFiveWholeSeconds) {
  const BootTime start = BootTime::now();
  {
    std::lock_guard g(peer->lock);
    peer->paths.relay_endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), 9);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port), start);
  }
  start_handshake(start);
  std::lock_guard g(peer->lock);
  EXPECT_FALSE(move_to_relay_if_handshake_stalls(*peer, start + 4999ms, FallbackCaller::Traffic));
  EXPECT_FALSE(peer->paths.relay.on_relay);
  EXPECT_TRUE(move_to_relay_if_handshake_stalls(*peer, start + 5s, FallbackCaller::Traffic));
  EXPECT_TRUE(peer->paths.relay.on_relay);
  EXPECT_FALSE(move_to_relay_if_handshake_stalls(*peer, start + 6s, FallbackCaller::Traffic))
      << "already on the relay for this reason";
}

// Without a relay endpoint an unanswered handshake only retries on the direct path.
TEST_F(DeviceTick, PeerWithoutRelayNeverSwitches) {
  const BootTime start = BootTime::now();
  {
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port), start);
  }
  start_handshake(start);
  for (BootTime t = start; t < start + 20s; t = t + 250ms) {
    std::lock_guard g(peer->lock);
    (void)tick_peer(d, *peer, scratch, t, kernel_io());
    ASSERT_FALSE(peer->paths.relay.on_relay);
  }
}

}  // namespace
}  // namespace zq::device
