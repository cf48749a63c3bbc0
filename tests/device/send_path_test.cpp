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
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "support/device_peers.h"
#include "support/log_capture.h"
#include "support/peer_road_sets.h"

namespace zq::device {
namespace {

using zq::testing::count_received;

// A device whose IPv4 listener is a loopback socket, one peer, and two loopback sockets standing
// in for the peer's endpoint and its relay.
class DeviceSendPath : public testing::LoopbackPeerTest {
 protected:
  DeviceSendPath() : LoopbackPeerTest("zqsend0") {}
  void SetUp() override {
    LoopbackPeerTest::SetUp();
    logs = std::make_unique<zq::testing::LogCapture>();
  }
  void TearDown() override {
    LoopbackPeerTest::TearDown();
    logs.reset();
  }
  std::string log_text() { return logs->text(); }
  SocketAddr at(uint16_t p) { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), p); }

  int& endpoint_fd = fd[0];
  int& relay_fd = fd[1];
  uint16_t& endpoint_port = port[0];
  uint16_t& relay_port = port[1];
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
      peer->paths.relay_endpoint.reset();
      if (c.relay) peer->paths.relay_endpoint = at(relay_port);
      peer->paths.relay.on_relay = c.on_relay;
    }
    const size_t logged_before = log_text().size();
    TxBatch b = batch_of(5, 100);
    flush_peer_tx_batch(d, *peer, b, kernel_io());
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
  flush_peer_tx_batch(d, *peer, b, kernel_io());
  {
    std::lock_guard g(peer->lock);
    const std::array<uint8_t, 32> keepalive{4};
    send_to_peer(d, *peer, keepalive, DatagramClass::Other, kernel_io());
    peer->roads.reset();
  }
  EXPECT_EQ(log_text().find("No endpoint"), std::string::npos);
  EXPECT_EQ(count_received(endpoint_fd), 0u);
}

// Single datagrams follow the same choice as batches.
TEST_F(DeviceSendPath, SingleDatagramUsesTheEffectiveEndpoint) {
  std::lock_guard g(peer->lock);
  set_endpoint(*peer, at(endpoint_port), BootTime::now());
  peer->paths.relay_endpoint = at(relay_port);
  const std::array<uint8_t, 148> init{1};
  peer->paths.relay.on_relay = false;
  send_to_peer(d, *peer, init, DatagramClass::Initiation, kernel_io());
  peer->paths.relay.on_relay = true;
  send_to_peer(d, *peer, init, DatagramClass::Initiation, kernel_io());
  EXPECT_EQ(count_received(endpoint_fd), 1u);
  EXPECT_EQ(count_received(relay_fd), 1u);
}

// One rule for every sender: the peer's connected socket serves on the direct path without a
// rotation flow (the tick, the MTU ladder and the liveness probe went to the listener before);
// the relay path and an explicit destination never take it.
TEST_F(DeviceSendPath, ThePlanTakesTheConnectedSocketOnTheDirectPathOnly) {
  const int pinned = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(pinned, 0);
  const SocketAddr endpoint = at(endpoint_port);
  ASSERT_EQ(::connect(pinned, endpoint.raw(), endpoint.length()), 0);
  std::lock_guard g(peer->lock);
  set_endpoint(*peer, endpoint, BootTime::now());
  peer->paths.relay_endpoint = at(relay_port);
  {
    std::unique_lock l(peer->endpoint.lock);
    peer->endpoint.pinned =
        std::make_shared<PinnedSocket>(UniqueFd(pinned), nullptr);  // the slot owns it from here
  }
  struct Case {
    const char* name;
    bool on_relay;
    std::optional<SocketAddr> to;
    bool pinned;
    std::optional<SocketAddr> destination;
  };
  const Case cases[] = {
      {"direct", false, std::nullopt, true, std::nullopt},
      {"on the relay", true, std::nullopt, false, at(relay_port)},
      {"to the direct endpoint while relayed", true, endpoint, false, endpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->paths.relay.on_relay = c.on_relay;
    for (const DatagramClass cls :
         {DatagramClass::Initiation, DatagramClass::Other, DatagramClass::BatchData}) {
      SendRequest req;
      req.cls = cls;
      req.to = c.to;
      const SendPlan plan = plan_send(d, *peer, req, kernel_io(), BootTime::now());
      EXPECT_FALSE(plan.no_endpoint);
      EXPECT_EQ(plan.pinned, c.pinned);
      if (!c.pinned) {
        ASSERT_TRUE(plan.target);
        EXPECT_EQ(plan.target->destination, c.destination);
      }
    }
  }
  // The datagram leaves on the connected socket itself: it comes from that socket's port.
  peer->paths.relay.on_relay = false;
  const std::array<uint8_t, 32> keepalive{4};
  EXPECT_TRUE(send_to_peer(d, *peer, keepalive, DatagramClass::Other, kernel_io()).handed);
  const auto local = SocketAddr::local_of(pinned);
  ASSERT_TRUE(local);
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  std::array<uint8_t, 64> got{};
  ASSERT_EQ(::recvfrom(endpoint_fd, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len),
            32);
  EXPECT_EQ(ntohs(from.sin_port), local->port());
}

}  // namespace
}  // namespace zq::device
