// Two devices over loopback for tests of B's receive paths: B (key 2) with a session peer A
// (10.0.0.1/32), a loopback socket of its own that is no listener (the test hands datagrams to
// the path under test) and a TUN queue that is a datagram socket pair; A (key 1) played by a
// device of its own, with a session peer B (10.0.0.2/32), on its own loopback socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "device/datapath/rx_dispatch.h"
#include "device/handler_install.h"
#include "device/record/device.h"
#include "device/runtime/worker_loop.h"
#include "support/device_peers.h"
#include "support/loopback.h"

namespace zq::device::testing {

template <typename Base = ::testing::Test>
class LoopbackPairTest : public Base {
 protected:
  // B from `b_config`, its socket's port shareable with `reuse_b_port`; then A.
  void open_pair(const char* b_name, const char* a_name, const DeviceConfig& b_config = {},
                 bool reuse_b_port = false) {
    b = std::make_shared<Device>(b_name, b_config);
    install_device_hooks(*b);
    b_sock = zq::testing::udp_loopback(b_port, reuse_b_port);
    b->udp.listener_v4.reset();
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    b->tun = std::make_shared<TunQueue>("stand-in", sp[0], false);
    tun_out = sp[1];
    peer = key_and_peer(*b, 2, 1, "10.0.0.1/32");
    ASSERT_TRUE(peer);

    a_dev = std::make_shared<Device>(a_name, DeviceConfig{});
    install_device_hooks(*a_dev);
    a = key_and_peer(*a_dev, 1, 2, "10.0.0.2/32");
    ASSERT_TRUE(a);
    a_sock = zq::testing::udp_loopback(a_port);
    ctx = WorkerContext::allocate(false, kernel_io());
    ctx->device = b.get();
  }
  void TearDown() override {
    for (int fd : {b_sock, a_sock, tun_out})
      if (fd >= 0) ::close(fd);
  }

  SocketAddr a_addr() const { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), a_port); }
  SocketAddr b_addr() const { return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), b_port); }

  void send_from_a(const std::vector<uint8_t>& d) {
    const SocketAddr to = b_addr();
    ASSERT_EQ(::sendto(a_sock, d.data(), d.size(), 0, to.raw(), to.length()),
              static_cast<ssize_t>(d.size()));
  }

  // A's initiation reaches B's receive path (arrived at `local` when given); B answers, and A
  // takes the response. A's keepalive, which B has not seen yet, lands in `keepalive`.
  void handshake(std::optional<SocketAddr> local, std::vector<uint8_t>& keepalive) {
    std::vector<uint8_t> init(512);
    auto r = a->tunnel->send_handshake_initiation(init, now, {});
    ASSERT_TRUE(r.is_send());
    init.resize(r.data.size());
    RxContext c;
    c.device = b.get();
    c.socket = b_sock;
    if (local) c.local = *local;
    c.reply = reply;
    c.io = &kernel_io();
    {
      std::lock_guard g(peer->lock);
      ASSERT_EQ(
          handle_received_datagram(c, *peer, a_addr(), init, MessageKind::Initiation, false, now),
          tunnel::TunnelResult::Kind::SendToNetwork);
    }
    auto response = zq::testing::receive(a_sock);
    ASSERT_TRUE(response);
    std::vector<uint8_t> out(2048);
    auto k = a->tunnel->receive(*response, out, false, now);
    ASSERT_TRUE(k.is_send());
    keepalive.assign(k.data.begin(), k.data.end());
  }

  std::shared_ptr<Device> b, a_dev;
  std::shared_ptr<Peer> peer, a;
  int b_sock = -1, a_sock = -1, tun_out = -1;
  uint16_t b_port = 0, a_port = 0;
  std::unique_ptr<WorkerContext> ctx;
  std::array<uint8_t, 4096> reply{};
  BootTime now = BootTime::now();
};

}  // namespace zq::device::testing
