// What the rotation tests that run on loopback sockets share: a dial random source that always
// draws 0, loopback addresses, the remote port a connected flow socket points at, and a device
// fixture with a peer on a loopback home port.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/ip_address.h"
#include "base/socket_address.h"
#include "device/handler_install.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/dial_ports.h"
#include "device/rotation/flows.h"
#include "support/device_peers.h"
#include "support/loopback.h"

namespace zq::testing {

class ZeroDraws final : public device::DialRandom {
 public:
  uint32_t next_u32() override { return 0; }
};

inline SocketAddr loop(uint16_t port) {
  return SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port);
}

inline uint16_t peer_port_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace zq::testing

namespace zq::device::testing {

// A device (session key 1) with a main listener on loopback and the ladder on, and a session
// peer (key 2, 10.0.0.1/32) whose endpoint is a loopback port, its home port, with a rotation
// record. A test's own sockets are added by its fixture after SetUp and closed before TearDown.
class RotationLoopback : public ::testing::Test {
 protected:
  explicit RotationLoopback(const char* device_name) : device_name_(device_name) {}

  void SetUp() override {
    d = std::make_shared<Device>(device_name_, DeviceConfig{});
    install_device_hooks(*d);
    auto poll = EventPoll::create();
    ASSERT_TRUE(poll);
    d->queues.shared.poll = *poll;
    d->udp.listener_v4 = UniqueFd(zq::testing::udp_loopback(main_port));
    d->settings.rotation_ladder = true;
    peer = key_and_peer(*d, 2, 1, "10.0.0.1/32");
    ASSERT_TRUE(peer);
    home_fd = zq::testing::udp_loopback(home_port);
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, zq::testing::loop(home_port), now);
    RotationRecord rec;
    rec.home_port = home_port;
    peer->rotation.record = rec;
  }
  void TearDown() override {
    if (peer) {
      std::lock_guard g(peer->lock);
      if (peer->rotation.flows) close_flow_sockets(*peer->rotation.flows, now);
    }
    if (d) d->udp.listener_v4.reset();
    if (home_fd >= 0) ::close(home_fd);
  }

  std::shared_ptr<Device> d;
  std::shared_ptr<Peer> peer;
  uint16_t main_port = 0, home_port = 0;
  int home_fd = -1;
  BootTime now = BootTime::from_s(5'000);
  zq::testing::ZeroDraws random;

 private:
  const char* device_name_;
};

}  // namespace zq::device::testing
