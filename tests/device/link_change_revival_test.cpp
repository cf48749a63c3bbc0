// Link changes: the mesh pair is reopened on its port (or given up with a warning when the port
// is taken, the change still succeeding), and a revived peer's retry back-off is lifted.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "device/device.h"
#include "device/link_change.h"
#include "device/peers.h"
#include "device/udp_listener.h"
#include "device/worker_loop.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "tunnel/tunnel.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using zq::testing::LogCapture;
using zq::testing::private_key;
using zq::testing::public_key;
using zq::testing::udp_loopback;

class LinkChangeRevival : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = create_queue_record();
    ASSERT_TRUE(q);
    d.queues.shared = *q;
    ASSERT_TRUE(rebind_listeners(d.udp, d.listener_hooks(), 0));
    ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1)));
    peer_fd = udp_loopback(peer_port);
    PeerSection s;
    s.public_key = public_key(2);
    s.endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port);
    ASSERT_EQ(update_peer(d, s), kPeerOk);
    peer = find_peer(d, Identity::Session, public_key(2));
    ASSERT_TRUE(peer);
  }
  void TearDown() override {
    close_listener_pair(d.udp, d.queues);
    close_all_sockets(d.udp, d.queues);
    ::close(peer_fd);
  }

  std::shared_ptr<Device> owner = std::make_shared<Device>("zqrvlc0", DeviceConfig{});
  Device& d = *owner;
  std::shared_ptr<Peer> peer;
  int peer_fd = -1;
  uint16_t peer_port = 0;
  BootTime t0 = BootTime::now();
};

// A port free on every IPv4 address at the moment of the call.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(LinkChangeRevival, MeshPairIsReopenedOnItsPort) {
  const uint16_t port = free_port();
  ASSERT_TRUE(bind_listener_pair(d.udp, d.listener_hooks(), port));
  ASSERT_EQ(d.udp.mesh_listen_port, port);
  const int old_v4 = d.udp.mesh_listener_v4;
  ASSERT_GE(old_v4, 0);
  LogCapture logs;
  EXPECT_EQ(handle_link_change(d, std::nullopt, true, t0), 0u);
  EXPECT_EQ(logs.count("mesh: pinned socket did not survive roam"), 0u) << logs.text();
  EXPECT_EQ(d.udp.mesh_listen_port, port);
  ASSERT_GE(d.udp.mesh_listener_v4, 0);
  auto local = SocketAddr::local_of(d.udp.mesh_listener_v4);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port(), port);
}

TEST_F(LinkChangeRevival, MeshPortTakenMeanwhileWarnsAndTheChangeStillSucceeds) {
  const uint16_t port = free_port();
  ASSERT_TRUE(bind_listener_pair(d.udp, d.listener_hooks(), port));
  // Another program takes the port on every IPv4 address, without address reuse, while the
  // pair is closed: hold it first by closing ours and binding in its place.
  close_listener_pair(d.udp, d.queues);
  d.udp.mesh_listen_port = port;
  const int blocker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  LogCapture logs;
  EXPECT_EQ(handle_link_change(d, std::nullopt, false, t0), 0u);
  EXPECT_EQ(logs.count("mesh: pinned socket did not survive roam"), 1u) << logs.text();
  EXPECT_EQ(logs.count("roam: peers_revived peers=1"), 1u) << logs.text();
  EXPECT_EQ(d.udp.mesh_listener_v4, -1);
  EXPECT_EQ(d.udp.mesh_listener_v6, -1);
  EXPECT_EQ(d.udp.mesh_listen_port, port) << "the configured mesh port was forgotten";
  ::close(blocker);
}

// A peer held back after repeated silent expiries is tried again at once after a link change,
// and its later unforced initiations are no longer held back either.
TEST_F(LinkChangeRevival, RevivalLiftsTheRetryBackoff) {
  {
    std::lock_guard g(peer->lock);
    auto& timers = peer->tunnel->timers();
    timers.dormancy_expiries = 3;
    timers.retry_deadline = peer->tunnel->tunnel_clock(t0 + 300s);
  }
  EXPECT_EQ(handle_link_change(d, std::nullopt, true, t0), 0u);
  std::lock_guard g(peer->lock);
  const auto& timers = peer->tunnel->timers();
  EXPECT_FALSE(timers.retry_deadline);
  EXPECT_EQ(timers.dormancy_expiries, 0u);
  auto m = zq::testing::receive(peer_fd);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], 1) << "no initiation reached the peer";
}

}  // namespace
}  // namespace zq::device
