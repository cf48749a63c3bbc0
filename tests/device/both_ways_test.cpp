// Device tests written once and run twice: on real loopback sockets with the kernel's calls
// (LoopbackNet) and on the simulated network in virtual time (SimNet). Whatever one backend does
// differently from the other shows up here first.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/peers/peer.h"
#include "support/device_peers.h"
#include "support/loopback_net.h"
#include "support/sim_link.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;

template <typename Net>
class DeviceBothWays : public ::testing::Test {};

using Networks = ::testing::Types<testing::SimNet, testing::LoopbackNet>;
TYPED_TEST_SUITE(DeviceBothWays, Networks);

template <typename Net>
bool wrote(Net& net, size_t id, const std::vector<uint8_t>& packet) {
  for (const auto& w : net.tun_written(id))
    if (w == packet) return true;
  return false;
}

// A packet sent before any session waits in the tunnel's queue while the handshake runs, and
// then reaches the other device's TUN unchanged; the answer finds its way back to where the
// first one came from, which the answering device learned as the peer's endpoint.
TYPED_TEST(DeviceBothWays, QueuedPacketLeavesAfterTheHandshake) {
  TypeParam net(1);
  const size_t a = net.add_device("zqbwa0");
  const size_t b = net.add_device("zqbwb0");
  testing::sim_key(net, a, 1);
  testing::sim_key(net, b, 2);
  testing::SimPeer to_b;
  to_b.key = 2;
  to_b.allowed = "10.0.0.2/32";
  to_b.endpoint = net.address(b);
  auto a_peer = testing::sim_peer(net, a, to_b);
  testing::SimPeer to_a;
  to_a.key = 1;
  to_a.allowed = "10.0.0.1/32";
  auto b_peer = testing::sim_peer(net, b, to_a);
  ASSERT_TRUE(a_peer && b_peer);

  const auto packet = testing::ipv4_udp(0x0A000001, 0x0A000002, 120, 0x5A);
  net.send_from_host(a, packet);
  ASSERT_TRUE(net.run_until_true([&] { return wrote(net, b, packet); }, 3s))
      << "the queued packet never reached B's TUN device";
  EXPECT_EQ(net.tun_written(b).size(), 1u) << "the keepalive reached the TUN device";
  ASSERT_TRUE(b_peer->endpoint.read());
  EXPECT_EQ(*b_peer->endpoint.read(), net.address(a));

  const auto answer = testing::ipv4_udp(0x0A000002, 0x0A000001, 300, 0xA5);
  net.send_from_host(b, answer);
  ASSERT_TRUE(net.run_until_true([&] { return wrote(net, a, answer); }, 3s))
      << "B's answer did not reach A";
  EXPECT_EQ(net.tun_written(a).size(), 1u);
}

}  // namespace
}  // namespace zq::device
