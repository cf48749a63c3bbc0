#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "device/data_path.h"
#include "device/datapath/rx_dispatch.h"
#include "device/datapath/udp_receive_path.h"
#include "device/device.h"
#include "device/io/udp_listener.h"
#include "device/peers.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/worker_loop.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "support/loopback_pair.h"
#include "support/masked_cookie.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {
namespace {

using zq::testing::receive;

// The loopback pair, B's session socket read as a listener that opens data messages in crypto
// batches.
class DeviceListenerReceive : public testing::LoopbackPairTest<> {
 protected:
  void SetUp() override {
    open_pair("zqrrl0", "zqrrl1");
    if (HasFatalFailure()) return;
    b->crypto_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(b->crypto_fd, 0);
    ASSERT_NE(device_crypto_pool(*b), nullptr);
    reader.fd = ::dup(b_sock);
    reader.local = b_addr();
  }

  UdpReader reader;
};

// In one receive batch, a batched data message that makes B send (it releases a packet that
// waited for the session) is followed by an initiation that B's gate, under load, answers with a cookie reply.
// Opening the batch must not overwrite the cookie reply before it leaves.
TEST_F(DeviceListenerReceive, CookieReplySurvivesTheBatchItFlushes) {
  std::vector<uint8_t> keepalive;
  ASSERT_NO_FATAL_FAILURE(handshake(std::nullopt, keepalive));

  // B answered the handshake: its session carries nothing until A's first data message, so a
  // packet on B waits in the queue.
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x45;
  packet[3] = 40;
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 10, packet[15] = 2;
  packet[16] = 10, packet[19] = 1;
  {
    std::lock_guard g(peer->lock);
    std::vector<uint8_t> sealed(2048);
    (void)peer->tunnel->encapsulate(packet, sealed, now);
    ASSERT_FALSE(peer->tunnel->queue().empty());
  }

  tunnel::RateLimiter& limiter = *b->session_keys.rate_limiter;
  while (limiter.admit()) {
  }
  std::vector<uint8_t> again(512);
  auto r = a->tunnel->send_handshake_initiation(again, now, false, false);
  ASSERT_TRUE(r.is_send());
  again.resize(r.data.size());
  send_from_a(keepalive);
  send_from_a(again);

  EXPECT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);

  bool cookie_reply = false, data = false;
  std::vector<uint8_t> out(2048);
  while (auto d = receive(a_sock)) {
    ASSERT_GE(d->size(), 4u);
    if ((*d)[0] == 3) {
      cookie_reply = true;
      EXPECT_FALSE(a->tunnel->receive(*d, out, false, now).is_error())
          << "A refused the cookie reply";
      EXPECT_TRUE(a->tunnel->cookies().cookie());
    } else if ((*d)[0] == 4) {
      data = true;
      auto opened = a->tunnel->receive(*d, out, false, now);
      EXPECT_EQ(opened.kind, tunnel::TunnelResult::Kind::DeliverIpv4);
    }
  }
  EXPECT_TRUE(data) << "the held-back packet never left";
  EXPECT_TRUE(cookie_reply) << "no intact cookie reply reached A";
}

// A cookie reply to one of B's masked initiations arrives masked with that initiation's key: the
// listener unmasks it with the recent keys of the identity's tunnels, and B's tunnel takes the
// cookie.
TEST_F(DeviceListenerReceive, MaskedCookieReplyIsUnmaskedWithARecentInitiationKey) {
  // A is under load: its gate answers with a cookie reply, masked as the initiation would be.
  const std::vector<uint8_t> cookie_reply =
      testing::masked_cookie_reply(*peer, *a_dev->session_keys.rate_limiter, b_addr(), now);
  ASSERT_FALSE(cookie_reply.empty());

  ASSERT_FALSE(peer->tunnel->cookies().cookie());
  send_from_a(cookie_reply);
  EXPECT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);
  std::lock_guard g(peer->lock);
  EXPECT_TRUE(peer->tunnel->cookies().cookie()) << "the masked cookie reply was dropped";
}

}  // namespace
}  // namespace zq::device
