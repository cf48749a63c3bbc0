// The tick's ledger gate for mesh responders, and the link change a relay-switch initiation asks
// for when it finds no route.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/datapath/send_path.h"
#include "device/device_tick.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "support/loopback.h"
#include "support/routeless_netns.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using zq::testing::private_key;
using zq::testing::public_key;
using zq::testing::udp_loopback;

// A packet for the peer: queued, with an initiation written in its place (not sent anywhere).
bool start_handshake(Peer& peer, BootTime now) {
  std::lock_guard g(peer.lock);
  std::vector<uint8_t> packet(40, 0), out(2048);
  packet[0] = 0x45;
  return peer.tunnel->encapsulate(packet, out, now).is_send();
}

struct GateCase {
  const char* name;
  bool mesh;
  bool initiation_in_flight;
  bool ledger_considered;  // the ledger clock drew a deadline
};

class LedgerGateWithoutSession : public ::testing::TestWithParam<GateCase> {};

// A mesh peer that has no session of its own making waits for its session (or an initiation in
// flight) before its ledger clock runs at all; any other peer goes straight on.
TEST_P(LedgerGateWithoutSession, ClockRunsOnlyWhenTheGateIsOpen) {
  const GateCase& c = GetParam();
  auto owner = std::make_shared<Device>("zqrvtk0", DeviceConfig{});
  Device& d = *owner;
  uint16_t own_port = 0, peer_port = 0;
  d.udp.listener_v4 = UniqueFd(udp_loopback(own_port));
  const int peer_fd = udp_loopback(peer_port);
  const Identity id = c.mesh ? Identity::Mesh : Identity::Session;
  ASSERT_TRUE(set_identity_key(d, id, private_key(1), BootTime::now()));
  PeerSection s;
  s.public_key = public_key(2);
  s.mesh = c.mesh;
  s.endpoint = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), peer_port);
  ASSERT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto peer = find_peer(d, id, public_key(2));
  ASSERT_TRUE(peer);
  const BootTime now = BootTime::now();
  if (c.initiation_in_flight) {
    ASSERT_TRUE(start_handshake(*peer, now));
  }

  std::array<uint8_t, 4096> scratch{};
  {
    std::lock_guard g(peer->lock);
    ASSERT_TRUE(peer_effective_endpoint(*peer).has_value());
    (void)tick_peer(d, *peer, scratch, now + 250ms, kernel_io());
    EXPECT_EQ(peer->chain.ledger_clock.deadline().has_value(), c.ledger_considered) << c.name;
  }
  ::close(peer_fd);
  d.udp.listener_v4.reset();
}

INSTANTIATE_TEST_SUITE_P(DeviceTick, LedgerGateWithoutSession,
                         ::testing::Values(GateCase{"mesh_no_session_waits", true, false, false},
                                           GateCase{"mesh_initiation_in_flight", true, true, true},
                                           GateCase{"session_peer_goes_on", false, false, true}),
                         [](const ::testing::TestParamInfo<GateCase>& i) {
                           return std::string(i.param.name);
                         });

using zq::testing::in_routeless_netns;

// The initiation that follows the switch to the relay is a timer datagram like any other: when
// it cannot leave for lack of a route, the tick asks for a link change.
TEST(DeviceTickLinkChange, RelaySwitchInitiationWithoutRouteAsksForLinkChange) {
  std::string failure;
  const bool ran = in_routeless_netns(
      [] {
        auto owner = std::make_shared<Device>("zqrvtk1", DeviceConfig{});
        Device& d = *owner;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
          return std::string("no listener");
        d.udp.listener_v4 = UniqueFd(fd);
        if (!set_identity_key(d, Identity::Session, private_key(1), BootTime::now()))
          return std::string("no identity");
        PeerSection s;
        s.public_key = public_key(2);
        if (update_peer(d, s, BootTime::now(), WallTime::now()) != kPeerOk)
          return std::string("peer refused");
        auto peer = find_peer(d, Identity::Session, public_key(2));
        const BootTime start = BootTime::now();
        {
          std::lock_guard g(peer->lock);
          peer->paths.relay_endpoint = SocketAddr::v4(*IpAddress::parse("10.99.0.2"), 51821);
          set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("10.99.0.1"), 51820), start);
        }
        if (!start_handshake(*peer, start)) return std::string("no initiation");
        std::array<uint8_t, 4096> scratch{};
        std::lock_guard g(peer->lock);
        if (tick_peer(d, *peer, scratch, start + 600ms, kernel_io()))
          return std::string("a tick that sent nothing asked for a link change");
        const bool asked = tick_peer(d, *peer, scratch, start + 700ms, kernel_io());
        if (!peer->paths.relay.on_relay) return std::string("did not switch to the relay");
        if (!asked) return std::string("unreachable relay send did not ask for a link change");
        ::close(fd);
        return std::string();
      },
      failure);
  if (!ran) GTEST_SKIP() << "no network namespace available (needs root or user namespaces)";
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zq::device
