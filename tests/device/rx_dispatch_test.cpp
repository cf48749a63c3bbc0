#include "device/datapath/rx_dispatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "device/device_tick.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/runtime/process_counters.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "support/peer_road_sets.h"

namespace zq::device {
namespace {

using zq::testing::receive;
using zq::testing::udp_loopback;

// An IPv4/UDP packet from `src` to `dst` (addresses in host order) with a small payload.
std::vector<uint8_t> ipv4_packet(uint32_t src, uint32_t dst) {
  std::vector<uint8_t> p(28 + 8, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  return p;
}

// Two devices that know each other: A (key 1) with peer B (key 2) and the other way round, each
// with a loopback socket standing in for its listener and a datagram socket pair standing in for
// its TUN queue. A's peer for B publishes 10.0.0.2/32; B's peer for A publishes 10.0.0.1/32.
class DeviceRxDispatch : public ::testing::Test {
 protected:
  struct Side {
    std::shared_ptr<Device> dev;
    int sock = -1;
    uint16_t port = 0;
    int tun_in = -1, tun_out = -1;  // the device writes tun_in, the test reads tun_out
    std::array<uint8_t, 4096> reply{};
    GroSlot gro;
    InnerSourceCache cache;
    std::shared_ptr<Peer> peer;
    SocketAddr addr() const { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port); }
    // The device sends on the side's socket as its IPv4 listener until it is taken back; the
    // side keeps owning it.
    void lend_socket() { dev->udp.listener_v4.reset(sock); }
    void take_socket_back() {
      if (dev && dev->udp.listener_v4.get() == sock) (void)dev->udp.listener_v4.release();
    }
    RxContext ctx() {
      RxContext c;
      c.device = dev.get();
      c.socket = sock;
      c.reply = reply;
      c.tun_sink = TunSink{tun_in, false, nullptr, &kernel_io()};
      c.io = &kernel_io();
      c.inner_cache = &cache;
      return c;
    }
  };

  void SetUp() override {
    make(a, "zqrxa0", 1, 2, "10.0.0.2/32");
    make(b, "zqrxb0", 2, 1, "10.0.0.1/32");
  }
  void TearDown() override {
    for (Side* s : {&a, &b}) {
      s->take_socket_back();
      for (int fd : {s->sock, s->tun_in, s->tun_out})
        if (fd >= 0) ::close(fd);
    }
  }
  void make(Side& s, const char* name, uint8_t own, uint8_t other, const char* allowed,
            std::optional<tunnel::ObfuscationMode> obfuscation = std::nullopt) {
    s.take_socket_back();
    for (int& fd : {std::ref(s.sock), std::ref(s.tun_in), std::ref(s.tun_out)})
      if (fd >= 0) ::close(std::exchange(fd, -1));
    s.dev = std::make_shared<Device>(name, DeviceConfig{});
    // Peers take the setting when they are made.
    s.dev->settings.obfuscation = obfuscation;
    s.sock = udp_loopback(s.port);
    s.dev->udp.listener_v4.reset();  // replies in these tests go back on the receiving socket
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp), 0);
    s.tun_in = sp[0];
    s.tun_out = sp[1];
    s.peer = testing::key_and_peer(*s.dev, own, other, allowed);
    ASSERT_TRUE(s.peer);
  }

  // Hands `datagram` to `to` as if it came from `from`'s socket.
  tunnel::TunnelResult::Kind deliver(Side& to, Side& from, std::vector<uint8_t> datagram,
                                     MessageKind kind) {
    RxContext c = to.ctx();
    std::lock_guard g(to.peer->lock);
    return handle_received_datagram(c, *to.peer, from.addr(), datagram, kind, false, now);
  }

  // A full handshake: A initiates, B answers, A completes.
  void handshake() {
    std::vector<uint8_t> init(512);
    auto r = a.peer->tunnel->send_handshake_initiation(init, now, {});
    ASSERT_TRUE(r.is_send());
    init.resize(r.data.size());
    ASSERT_EQ(deliver(b, a, init, MessageKind::Initiation),
              tunnel::TunnelResult::Kind::SendToNetwork);
    auto response = receive(a.sock);
    ASSERT_TRUE(response) << "B's response did not come back to A's socket";
    ASSERT_EQ(deliver(a, b, *response, MessageKind::Response),
              tunnel::TunnelResult::Kind::SendToNetwork);
    auto keepalive = receive(b.sock);
    ASSERT_TRUE(keepalive) << "A's keepalive did not reach B";
    deliver(b, a, *keepalive, MessageKind::Data);
  }

  std::vector<uint8_t> seal_from_a(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> out(2048);
    std::lock_guard g(a.peer->lock);
    auto r = a.peer->tunnel->encapsulate(packet, out, now);
    EXPECT_TRUE(r.is_send());
    out.resize(r.data.size());
    return out;
  }

  Side a, b;
  BootTime now = BootTime::now();
};

TEST_F(DeviceRxDispatch, HandshakeAnswersTheSourceAndLearnsTheEndpoint) {
  ASSERT_FALSE(b.peer->endpoint.read());
  handshake();
  ASSERT_TRUE(b.peer->endpoint.read());
  EXPECT_EQ(*b.peer->endpoint.read(), a.addr());
  EXPECT_TRUE(a.peer->tunnel->current_session());
}

// Decrypted packets pass only with an inner source the sending peer publishes; the rest are
// dropped and counted.
TEST_F(DeviceRxDispatch, InnerSourceMustBePublishedBySender) {
  handshake();
  struct Case {
    const char* name;
    uint32_t source;
    bool delivered;
  };
  const Case cases[] = {
      {"own address", 0x0A000001, true},
      {"another address of the subnet", 0x0A000063, false},
      {"an outside address", 0x08080808, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t spoofed = process_counters().peer_src_spoofed.load();
    auto kind = deliver(b, a, seal_from_a(ipv4_packet(c.source, 0x0A000002)), MessageKind::Data);
    EXPECT_EQ(kind, tunnel::TunnelResult::Kind::DeliverIpv4);
    auto written = receive(b.tun_out);
    EXPECT_EQ(written.has_value(), c.delivered);
    if (written) {
      EXPECT_EQ(*written, ipv4_packet(c.source, 0x0A000002));
    }
    EXPECT_EQ(process_counters().peer_src_spoofed.load() - spoofed, c.delivered ? 0u : 1u);
  }
}

// A datagram that does not authenticate moves nothing: the endpoint stays where the peer
// really is, and no packet reaches the TUN device.
TEST_F(DeviceRxDispatch, FailedDatagramLearnsNoEndpoint) {
  handshake();
  const SocketAddr before = *b.peer->endpoint.read();
  auto forged = seal_from_a(ipv4_packet(0x0A000001, 0x0A000002));
  forged[forged.size() - 1] ^= 0x01;  // the tag no longer verifies
  RxContext c = b.ctx();
  std::lock_guard g(b.peer->lock);
  const SocketAddr elsewhere = SocketAddr::v4(*IpAddress::parse("127.0.0.2"), 9);
  EXPECT_EQ(handle_received_datagram(c, *b.peer, elsewhere, forged, MessageKind::Data, false, now),
            tunnel::TunnelResult::Kind::Error);
  EXPECT_EQ(*b.peer->endpoint.read(), before);
  EXPECT_FALSE(receive(b.tun_out));
}

// A peer on its relay because its direct handshake failed comes back to the direct path on an
// authenticated datagram from a direct address. A forged datagram from a direct address, and
// an authenticated one from the relay itself, leave it on the relay.
TEST_F(DeviceRxDispatch, OnlyAnAuthenticatedDirectDatagramEndsTheRelayPath) {
  handshake();
  const SocketAddr relay = SocketAddr::v4(*IpAddress::parse("127.0.0.3"), 51000);
  const SocketAddr direct = SocketAddr::v4(*IpAddress::parse("127.0.0.4"), 51001);
  {
    std::lock_guard g(b.peer->lock);
    b.peer->paths.relay_endpoint = relay;
    b.peer->paths.relay = RelayPath{true, now, RelayReason::HandshakeTimeout, now};
  }
  auto from = [&](const SocketAddr& source, std::vector<uint8_t> datagram) {
    RxContext c = b.ctx();
    std::lock_guard g(b.peer->lock);
    return handle_received_datagram(c, *b.peer, source, datagram, MessageKind::Data, false, now);
  };
  const auto packet = ipv4_packet(0x0A000001, 0x0A000002);

  auto forged = seal_from_a(packet);
  forged[forged.size() - 1] ^= 0x01;
  EXPECT_EQ(from(direct, forged), tunnel::TunnelResult::Kind::Error);
  EXPECT_TRUE(b.peer->paths.relay.on_relay) << "a forged datagram pulled the peer off its relay";

  EXPECT_EQ(from(relay, seal_from_a(packet)), tunnel::TunnelResult::Kind::DeliverIpv4);
  EXPECT_TRUE(b.peer->paths.relay.on_relay);
  EXPECT_EQ(*b.peer->endpoint.read(), a.addr()) << "the relay became the endpoint";

  EXPECT_EQ(from(direct, seal_from_a(packet)), tunnel::TunnelResult::Kind::DeliverIpv4);
  EXPECT_FALSE(b.peer->paths.relay.on_relay);
  EXPECT_EQ(*b.peer->endpoint.read(), direct);
}

// On the mesh listener, a peer seen sending through its relay a whole second or more after its
// last direct datagram is moved to the relay; sooner than that it stays direct.
TEST_F(DeviceRxDispatch, MeshListenerSeesThePeerOnItsRelay) {
  handshake();
  const SocketAddr relay = SocketAddr::v4(*IpAddress::parse("127.0.0.3"), 51000);
  {
    std::lock_guard g(b.peer->lock);
    b.peer->paths.relay_endpoint = relay;
  }
  auto at = [&](const SocketAddr& source, BootTime t) {
    RxContext c = b.ctx();
    c.mesh_listener = true;
    auto datagram = seal_from_a(ipv4_packet(0x0A000001, 0x0A000002));
    std::lock_guard g(b.peer->lock);
    return handle_received_datagram(c, *b.peer, source, datagram, MessageKind::Data, false, t);
  };
  EXPECT_EQ(at(a.addr(), now), tunnel::TunnelResult::Kind::DeliverIpv4);
  EXPECT_EQ(at(relay, now + std::chrono::milliseconds(999)),
            tunnel::TunnelResult::Kind::DeliverIpv4);
  EXPECT_FALSE(b.peer->paths.relay.on_relay)
      << "switched less than a second after a direct datagram";
  EXPECT_TRUE(b.peer->paths.from_relay);
  EXPECT_EQ(at(relay, now + std::chrono::seconds(1)), tunnel::TunnelResult::Kind::DeliverIpv4);
  EXPECT_TRUE(b.peer->paths.relay.on_relay);
  EXPECT_EQ(b.peer->paths.relay.reason, RelayReason::PeerOnRelay);
  EXPECT_EQ(*b.peer->endpoint.read(), a.addr()) << "the relay became the endpoint";
}

// A path challenge is answered to its source and counted by the device.
TEST_F(DeviceRxDispatch, AnsweredPathChallengesAreCounted) {
  // With obfuscation on, the peers announce inner frames, which path challenges travel in.
  make(a, "zqrxa1", 1, 2, "10.0.0.2/32", tunnel::ObfuscationMode::Auto);
  make(b, "zqrxb1", 2, 1, "10.0.0.1/32", tunnel::ObfuscationMode::Auto);
  handshake();
  b.peer->tunnel->set_answer_challenges(true);
  std::vector<uint8_t> out(2048);
  tunnel::TunnelResult r;
  {
    std::lock_guard g(a.peer->lock);
    r = a.peer->tunnel->send_challenge_frame(0, 0x01020304, 0, 64, out, now);
  }
  ASSERT_TRUE(r.is_send()) << "no challenge frame: the session carries no inner frames";
  std::vector<uint8_t> challenge(r.data.begin(), r.data.end());
  EXPECT_EQ(deliver(b, a, challenge, MessageKind::Data), tunnel::TunnelResult::Kind::PathChallenge);
  EXPECT_EQ(b.dev->datapath.path_challenges_answered.load(), 1u);
  auto answer = receive(a.sock);
  ASSERT_TRUE(answer) << "the answer did not go back to the challenge's source";
  EXPECT_EQ(deliver(a, b, *answer, MessageKind::Data), tunnel::TunnelResult::Kind::PathAnswer);
}

// The tick sends a ledger at once and then every 2.5..5 s while the peer is active; the other
// side reads each one.
TEST_F(DeviceRxDispatch, TickSendsLedgersEvery2p5To5sOnAnActivePeer) {
  make(a, "zqrxa2", 1, 2, "10.0.0.2/32", tunnel::ObfuscationMode::Auto);
  make(b, "zqrxb2", 2, 1, "10.0.0.1/32", tunnel::ObfuscationMode::Auto);
  handshake();
  a.lend_socket();
  std::array<uint8_t, 4096> scratch{};
  for (BootTime t = now; t < now + std::chrono::seconds(11);
       t = t + std::chrono::milliseconds(250)) {
    std::lock_guard g(a.peer->lock);
    (void)tick_peer(*a.dev, *a.peer, scratch, t, kernel_io());
  }
  a.take_socket_back();
  while (auto d = receive(b.sock)) deliver(b, a, *d, MessageKind::Data);
  const uint64_t ledgers = b.peer->tunnel->tunnel_stats(now).rx_ledgers;
  EXPECT_GE(ledgers, 3u);
  EXPECT_LE(ledgers, 5u);
}

// A packet that waited for the session leaves once the handshake completes.
TEST_F(DeviceRxDispatch, QueuedPacketLeavesAfterTheHandshake) {
  {
    std::lock_guard g(a.peer->lock);
    set_endpoint(*a.peer, b.addr(), now);
  }
  std::vector<uint8_t> out(2048);
  const auto packet = ipv4_packet(0x0A000001, 0x0A000002);
  tunnel::TunnelResult r;
  {
    std::lock_guard g(a.peer->lock);
    r = a.peer->tunnel->encapsulate(packet, out, now);
  }
  ASSERT_TRUE(r.is_send());  // the initiation in the packet's place
  std::vector<uint8_t> init(r.data.begin(), r.data.end());
  deliver(b, a, init, MessageKind::Initiation);
  auto response = receive(a.sock);
  ASSERT_TRUE(response);
  // A's device sends its keepalive and the queued packet through its send path: give it a
  // listener so they go to B's socket.
  a.lend_socket();
  deliver(a, b, *response, MessageKind::Response);
  a.take_socket_back();
  int datagrams = 0;
  while (auto d = receive(b.sock)) {
    ++datagrams;
    deliver(b, a, *d, MessageKind::Data);
  }
  EXPECT_GE(datagrams, 2);  // the keepalive and the packet
  auto written = receive(b.tun_out);
  ASSERT_TRUE(written) << "the queued packet never reached B's TUN device";
  EXPECT_EQ(*written, packet);
}

// Packets that waited for the session follow the reply to where the peer answered from, not to
// an endpoint that is about to be replaced by that very address.
TEST_F(DeviceRxDispatch, QueuedPacketsFollowTheReplyToTheSource) {
  uint16_t stale_port = 0;
  const int stale = udp_loopback(stale_port);
  {
    std::lock_guard g(a.peer->lock);
    set_endpoint(*a.peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), stale_port), now);
  }
  std::vector<uint8_t> out(2048);
  const auto packet = ipv4_packet(0x0A000001, 0x0A000002);
  tunnel::TunnelResult r;
  {
    std::lock_guard g(a.peer->lock);
    r = a.peer->tunnel->encapsulate(packet, out, now);
  }
  ASSERT_TRUE(r.is_send());
  std::vector<uint8_t> init(r.data.begin(), r.data.end());
  deliver(b, a, init, MessageKind::Initiation);
  auto response = receive(a.sock);
  ASSERT_TRUE(response);
  // A's send path could reach the stale endpoint through this socket.
  a.lend_socket();
  deliver(a, b, *response, MessageKind::Response);
  a.take_socket_back();
  EXPECT_FALSE(receive(stale)) << "a queued packet went to the stale endpoint";
  ::close(stale);
  int datagrams = 0;
  while (auto d = receive(b.sock)) {
    ++datagrams;
    deliver(b, a, *d, MessageKind::Data);
  }
  EXPECT_EQ(datagrams, 2);  // the keepalive and the packet
  auto written = receive(b.tun_out);
  ASSERT_TRUE(written) << "the queued packet never reached B's TUN device";
  EXPECT_EQ(*written, packet);
  EXPECT_EQ(*a.peer->endpoint.read(), b.addr());
}

// A handshake that arrives on a listener records where the peer reached us from; one on the
// peer's connected socket (whose source is the endpoint itself) records nothing.
TEST_F(DeviceRxDispatch, OnlyListenersRecordObservedAddresses) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected socket" : "listener");
    make(a, "zqrxa2", 1, 2, "10.0.0.2/32");
    make(b, "zqrxb2", 2, 1, "10.0.0.1/32");
    std::vector<uint8_t> init(512);
    auto r = a.peer->tunnel->send_handshake_initiation(init, now, {});
    ASSERT_TRUE(r.is_send());
    init.resize(r.data.size());
    RxContext c = b.ctx();
    int socket = -1;
    if (connected) {
      socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const SocketAddr to = a.addr();
      ASSERT_EQ(::connect(socket, to.raw(), to.length()), 0);
      c.socket = socket;
      c.connected = true;
    }
    {
      std::lock_guard g(b.peer->lock);
      EXPECT_EQ(
          handle_received_datagram(c, *b.peer, a.addr(), init, MessageKind::Initiation, false, now),
          tunnel::TunnelResult::Kind::SendToNetwork);
    }
    if (socket >= 0) ::close(socket);
    EXPECT_TRUE(receive(a.sock)) << "the response did not come back";
    size_t recorded = 0;
    for (const auto& slot : b.peer->paths.observed) recorded += slot.address.has_value() ? 1 : 0;
    EXPECT_EQ(recorded, connected ? 0u : 1u);
  }
}

// A peer's connected socket answers a handshake on itself, also for a peer with roads (whose
// replies on a listener go through its current road).
TEST_F(DeviceRxDispatch, ConnectedSocketAnswersOnItselfWhateverTheRoads) {
  uint16_t road_port = 0;
  const int road = udp_loopback(road_port);
  b.peer->roads =
      testing::quiet_road_set({testing::carrier_road(roads::RoadKind::Tcp, road_port)}, 0);
  b.lend_socket();  // the send path could reach the road

  std::vector<uint8_t> init(512);
  auto r = a.peer->tunnel->send_handshake_initiation(init, now, {});
  ASSERT_TRUE(r.is_send());
  init.resize(r.data.size());
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const SocketAddr to = a.addr();
  ASSERT_EQ(::connect(socket, to.raw(), to.length()), 0);
  RxContext c = b.ctx();
  c.socket = socket;
  c.connected = true;
  {
    std::lock_guard g(b.peer->lock);
    EXPECT_EQ(
        handle_received_datagram(c, *b.peer, a.addr(), init, MessageKind::Initiation, false, now),
        tunnel::TunnelResult::Kind::SendToNetwork);
  }
  b.take_socket_back();
  b.peer->roads.reset();
  ::close(socket);
  EXPECT_FALSE(receive(road)) << "the response went to the road";
  ::close(road);
  EXPECT_TRUE(receive(a.sock)) << "the response did not come back on the connected socket";
}

}  // namespace
}  // namespace zq::device
