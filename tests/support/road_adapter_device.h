// A device with the exit peer (key 2; the device's key is 1, port rotation on) and a road
// adapter bound to that peer, for the tests of the adapter and of what the carrier puts on
// top of it, and a session for the peer's tunnel.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/road_io_adapter.h"
#include "support/loopback.h"
#include "tunnel/tunnel.h"

namespace zq::device::testing {

inline SocketAddr adapter_addr(const std::string& text) { return *SocketAddr::parse(text); }
inline roads::HopEndpoint udp_row(const SocketAddr& a) {
  return {roads::UdpWire{a, roads::EndpointSource::Explicit}};
}
inline roads::HopEndpoint tcp_row(const SocketAddr& a) { return {roads::TcpWire{a, "pin"}}; }

// Completes a handshake between the peer's tunnel and a tunnel of the peer's own, so that the
// peer has a usable session (peer lock held).
inline void give_session(Peer& peer) {
  tunnel::TunnelConfig c;
  c.static_private = zq::testing::private_key(2);
  c.peer_public = zq::testing::public_key(1);
  c.local_index = 0x4200;
  c.now = BootTime::now();
  c.wall_now = WallTime::now();
  tunnel::Tunnel other(c, [](std::span<uint8_t> out) { fill_random(out); });
  std::vector<uint8_t> a(2048), b(2048), k(2048);
  auto init = peer.tunnel->send_handshake_initiation(a, BootTime::now(), {.force = true});
  ASSERT_TRUE(init.is_send());
  auto resp = other.receive(init.data, b, false, BootTime::now());
  ASSERT_TRUE(resp.is_send());
  ASSERT_TRUE(peer.tunnel->receive(resp.data, k, false, BootTime::now()).is_send());
  ASSERT_TRUE(peer.tunnel->current_session());
}

class RoadAdapterUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        set_identity_key(d, Identity::Session, zq::testing::private_key(1), BootTime::now()));
    d.settings.rotation_ladder = true;
    PeerSection s;
    s.public_key = zq::testing::public_key(2);
    ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
    peer = find_peer(d, Identity::Session, s.public_key);
    ASSERT_TRUE(peer);
  }
  std::shared_ptr<Device> owner = std::make_shared<Device>("zqrla0", DeviceConfig{});
  Device& d = *owner;
  std::shared_ptr<Peer> peer;
  RoadIoAdapter adapter{d, zq::testing::public_key(2), kernel_io()};
};

}  // namespace zq::device::testing
