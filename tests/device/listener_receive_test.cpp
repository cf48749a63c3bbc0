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
#include "support/masked_cookie.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {
namespace {

using zq::testing::receive;
using zq::testing::udp_loopback;

// A device B (key 2) whose session listener opens data messages in crypto batches, and a peer A
// (key 1) on a device of its own with a plain loopback socket.
class DeviceListenerReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    b = std::make_shared<Device>("zqrrl0", DeviceConfig{});
    b->crypto_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(b->crypto_fd, 0);
    ASSERT_NE(device_crypto_pool(*b), nullptr);
    b_sock = udp_loopback(b_port);
    b->udp.listener_v4 = -1;
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    b->tun = std::make_shared<TunQueue>("stand-in", sp[0], false);
    tun_out = sp[1];
    peer = testing::key_and_peer(*b, 2, 1, "10.0.0.1/32");
    ASSERT_TRUE(peer);

    a_dev = std::make_shared<Device>("zqrrl1", DeviceConfig{});
    a = testing::key_and_peer(*a_dev, 1, 2, "10.0.0.2/32");
    ASSERT_TRUE(a);
    a_sock = udp_loopback(a_port);

    ctx = WorkerContext::allocate(false);
    ctx->device = b.get();
    reader.fd = ::dup(b_sock);
    reader.local = b_addr();
  }
  void TearDown() override {
    for (int fd : {b_sock, a_sock, tun_out}) ::close(fd);
  }

  SocketAddr a_addr() const { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), a_port); }
  SocketAddr b_addr() const { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), b_port); }
  void send_from_a(const std::vector<uint8_t>& d) {
    const SocketAddr to = b_addr();
    ASSERT_EQ(::sendto(a_sock, d.data(), d.size(), 0, to.raw(), to.length()),
              static_cast<ssize_t>(d.size()));
  }

  std::shared_ptr<Device> b, a_dev;
  std::shared_ptr<Peer> peer, a;
  int b_sock = -1, a_sock = -1, tun_out = -1;
  uint16_t b_port = 0, a_port = 0;
  UdpReader reader;
  std::unique_ptr<WorkerContext> ctx;
  std::array<uint8_t, 4096> reply{};
  BootTime now = BootTime::now();
};

// In one receive batch, a batched data message that makes B send (it releases a packet that
// waited for the session) is followed by an initiation that B's gate, under load, answers with a cookie reply.
// Opening the batch must not overwrite the cookie reply before it leaves.
TEST_F(DeviceListenerReceive, CookieReplySurvivesTheBatchItFlushes) {
  std::vector<uint8_t> init(512);
  auto r = a->tunnel->send_handshake_initiation(init, now, false, false);
  ASSERT_TRUE(r.is_send());
  init.resize(r.data.size());
  RxContext c;
  c.device = b.get();
  c.socket = b_sock;
  c.reply = reply;
  {
    std::lock_guard g(peer->lock);
    ASSERT_EQ(handle_received_datagram(c, *peer, a_addr(), init, MessageKind::Initiation, false,
                                       now),
              tunnel::TunnelResult::Kind::SendToNetwork);
  }
  auto response = receive(a_sock);
  ASSERT_TRUE(response);
  std::vector<uint8_t> out(2048);
  auto k = a->tunnel->receive(*response, out, false, now);
  ASSERT_TRUE(k.is_send());
  std::vector<uint8_t> keepalive(k.data.begin(), k.data.end());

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
  r = a->tunnel->send_handshake_initiation(again, now, false, false);
  ASSERT_TRUE(r.is_send());
  again.resize(r.data.size());
  send_from_a(keepalive);
  send_from_a(again);

  EXPECT_EQ(handle_listener_readable(*ctx, reader), LoopAction::Continue);

  bool cookie_reply = false, data = false;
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
