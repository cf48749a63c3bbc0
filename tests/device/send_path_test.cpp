#include "device/datapath/send_path.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/crypto.h"
#include "device/device.h"
#include "device/peers.h"
#include "device/peers/endpoint.h"
#include "support/log_capture.h"
#include "support/peer_road_sets.h"

namespace zq::device {
namespace {

Secret<32> private_key(uint8_t seed) {
  std::array<uint8_t, 32> a{};
  a.fill(seed);
  a[0] &= 248;
  a[31] = static_cast<uint8_t>((a[31] & 127) | 64);
  return Secret<32>(a);
}
Key public_key(uint8_t seed) { return crypto::x25519_public_key(private_key(seed).array()); }

int udp_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

size_t count_received(int fd) {
  size_t n = 0;
  std::array<uint8_t, 4096> buf;
  while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) ++n;
  return n;
}

// A device whose IPv4 listener is a loopback socket, one peer, and two loopback sockets standing
// in for the peer's endpoint and its relay.
class DeviceSendPath : public ::testing::Test {
 protected:
  void SetUp() override {
    uint16_t p;
    d.udp.listener_v4 = udp_loopback(p);
    endpoint_fd = udp_loopback(endpoint_port);
    relay_fd = udp_loopback(relay_port);
    ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1)));
    PeerSection s;
    s.public_key = public_key(2);
    ASSERT_EQ(update_peer(d, s), kPeerOk);
    peer = find_peer(d, Identity::Session, public_key(2));
    ASSERT_TRUE(peer);
    logs = std::make_unique<zq::testing::LogCapture>();
  }
  void TearDown() override {
    ::close(endpoint_fd);
    ::close(relay_fd);
    logs.reset();
  }
  std::string log_text() { return logs->text(); }
  SocketAddr at(uint16_t port) { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port); }
  TxBatch batch_of(size_t n, size_t size) {
    TxBatch b(kTxBufferPlain);
    for (size_t i = 0; i < n; ++i) {
      auto place = b.next_place();
      std::fill(place.begin(), place.begin() + static_cast<long>(size), static_cast<uint8_t>(i));
      b.commit(size);
    }
    return b;
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqsend0", DeviceConfig{});
  Device& d = *owner;
  std::shared_ptr<Peer> peer;
  int endpoint_fd = -1, relay_fd = -1;
  uint16_t endpoint_port = 0, relay_port = 0;
  std::unique_ptr<zq::testing::LogCapture> logs;
};

// Where a batch goes, by what the peer has: the endpoint, the relay while on the relay path or
// without an endpoint, nowhere ("No endpoint") without either.
TEST_F(DeviceSendPath, BatchGoesWhereThePeerIsReached) {
  struct Case {
    const char* name;
    bool endpoint, relay, on_relay;
    size_t to_endpoint, to_relay;
    bool no_endpoint_logged;
  };
  const Case cases[] = {
      {"endpoint only", true, false, false, 5, 0, false},
      {"endpoint and relay, direct", true, true, false, 5, 0, false},
      {"endpoint and relay, on relay", true, true, true, 0, 5, false},
      {"relay only", false, true, false, 0, 5, false},
      {"neither", false, false, false, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(peer->lock);
      std::unique_lock l(peer->endpoint.lock);
      peer->endpoint.address.reset();
      if (c.endpoint) peer->endpoint.address = at(endpoint_port);
      l.unlock();
      peer->relay_endpoint.reset();
      if (c.relay) peer->relay_endpoint = at(relay_port);
      peer->path.on_relay = c.on_relay;
    }
    const size_t logged_before = log_text().size();
    TxBatch b = batch_of(5, 100);
    flush_peer_tx_batch(d, *peer, b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(count_received(endpoint_fd), c.to_endpoint);
    EXPECT_EQ(count_received(relay_fd), c.to_relay);
    const bool logged = log_text().substr(logged_before).find("No endpoint") != std::string::npos;
    EXPECT_EQ(logged, c.no_endpoint_logged);
  }
}

// A peer reached only through its roads is the road scheduler's: never "No endpoint", and
// nothing leaves while no road is open.
TEST_F(DeviceSendPath, RoadOnlyPeerIsNotNoEndpoint) {
  {
    std::lock_guard g(peer->lock);
    peer->roads = testing::quiet_road_set({testing::carrier_road(roads::RoadKind::Tcp, 9)});
  }
  TxBatch b = batch_of(3, 200);
  flush_peer_tx_batch(d, *peer, b);
  {
    std::lock_guard g(peer->lock);
    const std::array<uint8_t, 32> keepalive{4};
    send_to_peer(d, *peer, keepalive, DatagramClass::Other);
    peer->roads.reset();
  }
  EXPECT_EQ(log_text().find("No endpoint"), std::string::npos);
  EXPECT_EQ(count_received(endpoint_fd), 0u);
}

// Single datagrams follow the same choice as batches.
TEST_F(DeviceSendPath, SingleDatagramUsesTheEffectiveEndpoint) {
  std::lock_guard g(peer->lock);
  set_endpoint(*peer, at(endpoint_port), BootTime::now());
  peer->relay_endpoint = at(relay_port);
  const std::array<uint8_t, 148> init{1};
  peer->path.on_relay = false;
  send_to_peer(d, *peer, init, DatagramClass::Initiation);
  peer->path.on_relay = true;
  send_to_peer(d, *peer, init, DatagramClass::Initiation);
  EXPECT_EQ(count_received(endpoint_fd), 1u);
  EXPECT_EQ(count_received(relay_fd), 1u);
}

}  // namespace
}  // namespace zq::device
