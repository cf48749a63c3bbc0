#include "device/datapath/pinned_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "device/datapath/rx_dispatch.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "support/loopback_pair.h"
#include "support/masked_cookie.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {
namespace {

using zq::testing::receive;

// An IPv4 packet from 10.0.0.1 to 10.0.0.2 with a recognisable payload.
std::vector<uint8_t> packet_from_a(uint8_t mark) {
  return testing::ipv4_udp(0x0A000001, 0x0A000002, 40, mark);
}

// The loopback pair with B's pinned sockets on or off and its socket's port shareable, as the
// port that heard from A is bound again by the pinned socket.
class PinnedSocketTest : public testing::LoopbackPairTest<::testing::TestWithParam<bool>> {
 protected:
  void SetUp() override {
    DeviceConfig cfg;
    cfg.pinned_sockets = GetParam();
    open_pair("zqpin0", "zqpin1", cfg, true);
    if (HasFatalFailure()) return;
    auto poll = EventPoll::create();
    ASSERT_TRUE(poll);
    b->queues.shared.poll = *poll;
    b->udp.listen_port = b_port;
  }

  // A's initiation reaches B's listener path; B answers and learns A's address.
  void handshake() {
    std::vector<uint8_t> keepalive;  // A's, not needed by B here
    LoopbackPairTest::handshake(b_addr(), keepalive);
  }

  std::vector<uint8_t> seal(const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> out(2048);
    auto r = a->tunnel->encapsulate(packet, out, now);
    EXPECT_TRUE(r.is_send());
    out.resize(r.data.size());
    return out;
  }

  // One wake of whatever B's event queue has ready (the pinned socket's handler).
  bool run_ready_handler() {
    auto ev = b->queues.shared.poll->wait_one(200);
    if (!ev || !ev->registration) return false;
    ev->registration->handler(*ctx);
    b->queues.shared.poll->finish_event(*ev);
    return true;
  }
};

// With the switch on, learning A's endpoint gives the peer a socket of its own, connected to A
// and bound to the port that heard from A; A's data then arrives there and reaches the TUN
// device. With the switch off (the default of every command) no such socket exists.
TEST_P(PinnedSocketTest, LearnedEndpointGetsAConnectedSocketThatCarriesItsData) {
  handshake();
  int fd;
  {
    std::shared_lock l(peer->endpoint.lock);
    fd = peer->endpoint.pinned_fd();
  }
  if (!GetParam()) {
    EXPECT_EQ(fd, -1);
    return;
  }
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(b->queues.shared.poll->has_registration(fd));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0) << "not connected";
  auto remote = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  ASSERT_TRUE(remote);
  EXPECT_EQ(*remote, a_addr());
  EXPECT_EQ(SocketAddr::local_of(fd)->port(), b_port);

  const auto packet = packet_from_a(7);
  send_from_a(seal(packet));
  ASSERT_TRUE(run_ready_handler()) << "nothing arrived on the pinned socket";
  auto written = receive(tun_out);
  ASSERT_TRUE(written) << "the packet did not reach the TUN device";
  EXPECT_EQ(*written, packet);
  EXPECT_FALSE(receive(b_sock)) << "the datagram went to the listener instead";
}

// A datagram on the pinned socket that does not authenticate leaves a peer on its relay; an
// authenticated one brings it back to the direct path. A new endpoint retires the socket and
// its registration.
class PinnedSocketOn : public PinnedSocketTest {};

TEST_P(PinnedSocketOn, OnlyAuthenticatedDatagramsEndTheRelayAndANewEndpointRetiresTheSocket) {
  handshake();
  const int fd = peer->endpoint.pinned_fd();
  ASSERT_GE(fd, 0);
  {
    std::lock_guard g(peer->lock);
    peer->paths.relay_endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.9"), 9);
    peer->paths.relay = RelayPath{true, now, RelayReason::HandshakeTimeout, now};
  }
  auto forged = seal(packet_from_a(1));
  forged.back() ^= 0x01;
  send_from_a(forged);
  ASSERT_TRUE(run_ready_handler());
  EXPECT_TRUE(peer->paths.relay.on_relay) << "a forged datagram pulled the peer off its relay";
  EXPECT_FALSE(receive(tun_out));

  send_from_a(seal(packet_from_a(2)));
  ASSERT_TRUE(run_ready_handler());
  EXPECT_FALSE(peer->paths.relay.on_relay);
  EXPECT_TRUE(receive(tun_out));

  {
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), 9), now);
  }
  EXPECT_EQ(peer->endpoint.pinned_fd(), -1);
  EXPECT_FALSE(b->queues.shared.poll->has_registration(fd));
}

// A cookie reply that answers the peer's masked initiation comes back masked with that
// initiation's key; on the pinned socket it is unmasked with the peer's recent keys and the
// tunnel takes the cookie.
TEST_P(PinnedSocketOn, MaskedCookieReplyIsUnmaskedWithThePeersRecentKey) {
  handshake();
  ASSERT_GE(peer->endpoint.pinned_fd(), 0);
  // A is under load: its gate answers with a cookie reply, masked as the initiation would be.
  const std::vector<uint8_t> reply =
      testing::masked_cookie_reply(*peer, *a_dev->peers.session_keys.rate_limiter, b_addr(), now);
  ASSERT_FALSE(reply.empty());

  ASSERT_FALSE(peer->tunnel->cookies().cookie());
  send_from_a(reply);
  ASSERT_TRUE(run_ready_handler()) << "nothing arrived on the pinned socket";
  std::lock_guard g(peer->lock);
  EXPECT_TRUE(peer->tunnel->cookies().cookie()) << "the masked cookie reply was dropped";
}

// The pinned socket's receive batches show in the same histogram as the listeners' ("rx batch
// buckets" of the stats line): three datagrams taken in one wake are one batch of 2-3.
TEST_P(PinnedSocketOn, ReceiveBatchesCountLikeTheListeners) {
  handshake();
  ASSERT_GE(peer->endpoint.pinned_fd(), 0);
  auto& buckets = process_counters().rx_batch_buckets;
  const uint64_t before = buckets[1].load();
  for (uint8_t mark = 1; mark <= 3; ++mark) send_from_a(seal(packet_from_a(mark)));
  ASSERT_TRUE(run_ready_handler());
  EXPECT_EQ(buckets[1].load(), before + 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(receive(tun_out)) << "packet " << i;
}

INSTANTIATE_TEST_SUITE_P(Switch, PinnedSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });
INSTANTIATE_TEST_SUITE_P(Switch, PinnedSocketOn, ::testing::Values(true),
                         [](const auto&) { return "On"; });

}  // namespace
}  // namespace zq::device
