// The tick handler as the event queue runs it: nothing for any peer while the device has no
// main listener, and a timer datagram that finds no route leads to one link change after the
// peer loop, in which every peer with an address is revived even when its send fails too.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device/device_tick.h"
#include "device/io/udp_listener.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/runtime/worker_loop.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/routeless_netns.h"

namespace zq::device {
namespace {

using zq::testing::LogCapture;
using zq::testing::private_key;
using zq::testing::public_key;
using zq::testing::udp_loopback;

TEST(DeviceTickHandler, WithoutMainListenersNoPeerIsTicked) {
  auto owner = std::make_shared<Device>("zqrvth0", DeviceConfig{});
  Device& d = *owner;
  uint16_t peer_port = 0;
  const int peer_fd = udp_loopback(peer_port);
  ASSERT_TRUE(set_identity_key(d, Identity::Session, private_key(1), BootTime::now()));
  PeerSection s;
  s.public_key = public_key(2);
  s.endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port);
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto peer = find_peer(d, Identity::Session, public_key(2));
  ASSERT_TRUE(peer);
  auto ctx = WorkerContext::allocate(false, kernel_io());
  ctx->device = &d;

  ASSERT_FALSE(d.udp.listener_v4);
  ASSERT_FALSE(d.udp.listener_v6);
  EXPECT_EQ(handle_device_tick(*ctx), LoopAction::Continue);
  EXPECT_FALSE(peer->chain.ledger_clock.deadline()) << "a peer was ticked without a listener";

  // With a listener the same tick reaches the peer (its ledger clock starts).
  uint16_t own_port = 0;
  d.udp.listener_v4 = UniqueFd(udp_loopback(own_port));
  EXPECT_EQ(handle_device_tick(*ctx), LoopAction::Continue);
  EXPECT_TRUE(peer->chain.ledger_clock.deadline());
  d.udp.listener_v4.reset();
  ::close(peer_fd);
}

using zq::testing::in_routeless_netns;

TEST(DeviceTickHandler, UnreachablePeerLeadsToOneLinkChangeAfterThePeerLoop) {
  std::string failure;
  const bool ran = in_routeless_netns(
      [] {
        auto owner = std::make_shared<Device>("zqrvth1", DeviceConfig{});
        Device& d = *owner;
        auto q = create_queue_record();
        if (!q) return std::string("no event queue");
        d.queues.shared = *q;
        if (!rebind_listeners(d.udp, d.listener_hooks(BootTime::now()), 0))
          return std::string("no listeners");
        if (!set_identity_key(d, Identity::Session, private_key(1), BootTime::now()))
          return std::string("no identity");
        PeerSection s;
        s.public_key = public_key(2);
        s.endpoint = SocketAddr::v4(*IpAddress::parse("10.99.0.1"), 51820);
        if (update_peer(d, s, BootTime::now(), WallTime::now()) != kPeerOk)
          return std::string("peer refused");
        auto peer = find_peer(d, Identity::Session, public_key(2));
        {
          // On the relay for a handshake timeout with no probe yet: the tick tries the direct
          // endpoint at once, and that send has no route.
          std::lock_guard g(peer->lock);
          peer->paths.relay_endpoint = SocketAddr::v4(*IpAddress::parse("10.99.0.2"), 51821);
          peer->paths.relay.on_relay = true;
          peer->paths.relay.reason = RelayReason::HandshakeTimeout;
        }
        auto ctx = WorkerContext::allocate(false, kernel_io());
        ctx->device = &d;
        LogCapture logs;
        d.lock.lock_shared();  // as a worker runs its handlers
        const LoopAction a = handle_device_tick(*ctx);
        d.lock.unlock_shared();
        const std::string text = logs.text();
        close_all_sockets(d.udp, d.queues);
        if (a != LoopAction::Continue) return std::string("the tick did not answer Continue");
        if (logs.count("roam: link_changed host=false") != 1)
          return "no device-detected link change: " + text;
        // The revived peer's initiation fails at the socket as well and still counts.
        if (logs.count("roam: peers_revived peers=1") != 1) return "peer not counted: " + text;
        return std::string();
      },
      failure);
  if (!ran) GTEST_SKIP() << "no network namespace available (needs root or user namespaces)";
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zq::device
