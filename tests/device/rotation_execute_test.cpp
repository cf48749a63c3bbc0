/*
 * Tests rotation_execute and road_send_target, which choose the socket and destination for each
 * datagram a peer sends. The result is either a listener with an explicit destination or a
 * connected flow socket with none. The fixture adds a second loopback listener and a candidate
 * port set. Each test sets up the peer's paths, flows and rotation record, then calls in while
 * holding the peer's lock. The checks cover the returned target and its side effects: rescue dials
 * and their rung, the cases that never dial, the relay exclusion and giving up a pending return
 * home.
 */
#include "device/rotation/rotation_execute.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>

#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/flows.h"
#include "support/device_peers.h"
#include "support/loopback.h"
#include "support/rotation_loopback.h"

namespace zq::device {
namespace {

using std::chrono::seconds;

using zq::testing::loop;
using zq::testing::peer_port_of;

// The rotation device with one extra listener on loopback too, and a small set of dial ports of
// the peer's own, so that a dial's port is checked.
class RotationExecute : public testing::RotationLoopback {
 protected:
  RotationExecute() : RotationLoopback("zqrot0") {}
  void SetUp() override {
    RotationLoopback::SetUp();
    // If the base setup failed, d and peer cannot be relied on, so nothing else is touched.
    if (HasFatalFailure()) return;
    // Port of this listener is extra_port; it joins the v4 listeners that last_local may name.
    d->udp.extra_v4.emplace_back(zq::testing::udp_loopback(extra_port));
    // Both listeners are entered as local addresses; a later test erases the extra entry to show
    // that an unbound last_local is dropped.
    d->udp.local_addresses[loop(main_port)] = LocalAddressKind{0, 0};
    d->udp.local_addresses[loop(extra_port)] = LocalAddressKind{2, 0};
    // The ten ports 40000 to 40009 are the candidates a rung-1 dial picks from, so a dialed remote
    // port must fall in that range.
    peer->rotation.candidate_ports = *tunnel::parse_port_set("40000-40009");
  }
  void TearDown() override {
    // The extra listener is dropped before the base teardown runs.
    d->udp.extra_v4.clear();
    RotationLoopback::TearDown();
  }
  // Takes the peer lock for the call. The result is empty when no socket serves the destination's
  // family.
  std::optional<SendTarget> run(RotationClass cls, const SocketAddr& dest) {
    std::lock_guard g(peer->lock);
    return rotation_execute(*d, *peer, cls, dest, kernel_io(), now, random);
  }
  // Opens a flow socket connected to the given loopback port, under the peer lock.
  Flow open_to(uint16_t port) {
    std::lock_guard g(peer->lock);
    auto f = open_flow_socket(*d, *peer, loop(port), now);
    EXPECT_TRUE(f);
    return std::move(*f);
  }

  uint16_t extra_port = 0;
};

// With no flow and no remembered local address, the main v4 listener is used and the caller's
// destination is kept.
TEST_F(RotationExecute, WithoutFlowsTheDefaultSocketTakesTheDestination) {
  auto t = run(RotationClass::Data, loop(home_port));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fd, d->udp.listener_v4.get());
  EXPECT_EQ(t->destination, loop(home_port));
  EXPECT_TRUE(flows_empty(*peer));
}

TEST_F(RotationExecute, TheDefaultSocketIsTheOneTrafficLastArrivedOnWhileItIsBound) {
  // The extra listener's address is still among local_addresses, so it counts as bound and is
  // chosen.
  peer->paths.last_local = loop(extra_port);
  auto t = run(RotationClass::Data, loop(home_port));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fd, d->udp.extra_v4[0].get());
  // The other family: the main listener of the destination's family (none here), and the
  // remembered address is forgotten.
  const SocketAddr v6 = SocketAddr::v6(*IpAddress::parse("::1"), home_port);
  // A v6 destination with no v6 listener yields no target.
  EXPECT_FALSE(run(RotationClass::Data, v6));
  EXPECT_FALSE(peer->paths.last_local);
  // No longer bound: the main listener.
  peer->paths.last_local = loop(extra_port);
  // Removing the entry leaves last_local pointing at an address the device no longer owns.
  d->udp.local_addresses.erase(loop(extra_port));
  t = run(RotationClass::Data, loop(home_port));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fd, d->udp.listener_v4.get());
  EXPECT_FALSE(peer->paths.last_local);
}

TEST_F(RotationExecute, ARescueDialsAFlowAndMovesThePhaseToDialing) {
  peer->rotation.record->rescue_requested = true;
  // Data does not dial: the rescue waits for the next handshake message.
  auto data = run(RotationClass::Data, loop(home_port));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->fd, d->udp.listener_v4.get());
  EXPECT_TRUE(flows_empty(*peer));
  EXPECT_TRUE(peer->rotation.record->rescue_requested);
  // A handshake performs the deferred rescue. It opens the primary flow, records Dialing with the
  // dial time and port, sets rung 1 and clears the request.
  auto t = run(RotationClass::Handshake, loop(home_port));
  ASSERT_TRUE(t);
  ASSERT_TRUE(peer->rotation.flows && peer->rotation.flows->primary);
  const Flow& f = *peer->rotation.flows->primary;
  EXPECT_EQ(t->fd, f.socket->fd());
  EXPECT_FALSE(t->destination) << "a flow socket is connected";
  EXPECT_GE(f.remote_port, 40000);
  EXPECT_LE(f.remote_port, 40009);
  // Reads the connected peer port back from the socket, so the recorded remote_port is the one the
  // kernel actually connected to.
  EXPECT_EQ(peer_port_of(f.socket->fd()), f.remote_port);
  ASSERT_EQ(peer->rotation.record->phase(), RotationPhase::Dialing);
  EXPECT_EQ(peer->rotation.record->as<DialingPhase>()->since, now);
  EXPECT_EQ(peer->rotation.record->as<DialingPhase>()->dial_port, f.remote_port);
  EXPECT_EQ(peer->rotation.record->dial_rung, 1);
  EXPECT_FALSE(peer->rotation.record->rescue_requested);
  // Every later datagram, whatever its class, takes the flow.
  auto again = run(RotationClass::Data, loop(home_port));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fd, f.socket->fd());
}

TEST_F(RotationExecute, ARescueOnAHomeOnlyMemoryDialsTheFallbackPickInRungTwo) {
  {
    // The dial memory is shared across peers and guarded by its own mutex. Setting home_only_until
    // to one day past today makes it home-only now.
    std::lock_guard g(d->dial_memory_mu);
    d->dial_memory.home_only_until = add_days(dial_today(WallTime::now()), 1);
  }
  peer->rotation.record->rescue_requested = true;
  ASSERT_TRUE(run(RotationClass::Handshake, loop(home_port)));
  ASSERT_TRUE(peer->rotation.flows && peer->rotation.flows->primary);
  // In home-only mode, rung 2 dials the home port itself instead of a fresh candidate.
  EXPECT_EQ(peer->rotation.flows->primary->remote_port, home_port);
  EXPECT_EQ(peer->rotation.record->dial_rung, 2);
  // A peer with its own memory decides by its own failed ports instead.
  close_flow_sockets(*peer->rotation.flows, now);
  peer->rotation.own_memory.emplace();
  peer->rotation.record->rescue_requested = true;
  ASSERT_TRUE(run(RotationClass::Handshake, loop(home_port)));
  EXPECT_EQ(peer->rotation.record->dial_rung, 1);
  EXPECT_NE(peer->rotation.flows->primary->remote_port, home_port);
}

TEST_F(RotationExecute, NothingIsDialedWithTheLadderOffOrTheIntervalOffOrToTheRelay) {
  struct Row {
    const char* name;
    bool ladder;
    uint32_t interval;
    bool to_relay;
  };
  // Each row disables exactly one condition. A rescue is requested and a handshake is sent anyway,
  // yet the listener is used and no flow opens.
  for (const Row& r : {Row{"ladder off", false, kRotationIntervalNotGiven, false},
                       Row{"interval off", true, kRotationIntervalOff, false},
                       Row{"relay", true, kRotationIntervalNotGiven, true}}) {
    // Every row sets all three settings, so no row inherits the previous row's values.
    d->settings.rotation_ladder = r.ladder;
    peer->rotation.interval = r.interval;
    // The relay sits one port above home, so it is distinct from the endpoint on the same address.
    const SocketAddr relay = loop(static_cast<uint16_t>(home_port + 1));
    peer->paths.relay_endpoint = relay;
    peer->rotation.record->rescue_requested = true;
    auto t = run(RotationClass::Handshake, r.to_relay ? relay : loop(home_port));
    ASSERT_TRUE(t) << r.name;
    EXPECT_EQ(t->fd, d->udp.listener_v4.get()) << r.name;
    EXPECT_TRUE(flows_empty(*peer)) << r.name;
  }
}

TEST_F(RotationExecute, TheRelayEndpointNeverTakesAFlow) {
  // One lock covers both the flow setup and the call, so rotation_execute is called directly
  // rather than through run.
  std::lock_guard g(peer->lock);
  peer->rotation.flows.emplace();
  auto f = open_flow_socket(*d, *peer, loop(40001), now);
  ASSERT_TRUE(f);
  peer->rotation.flows->primary = std::move(*f);
  const SocketAddr relay = loop(static_cast<uint16_t>(home_port + 1));
  peer->paths.relay_endpoint = relay;
  // Even with a primary flow in place, a datagram to the relay goes out on the listener with the
  // relay as its destination.
  auto t = rotation_execute(*d, *peer, RotationClass::Data, relay, kernel_io(), now, random);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->fd, d->udp.listener_v4.get());
  EXPECT_EQ(t->destination, relay);
}

TEST_F(RotationExecute, TheThirdDataDatagramOfAPendingReturnHomeAbandonsIt) {
  // The secondary flow goes to the home port. With use_secondary and returning_home both set, data
  // is on its way back home.
  Flow primary = open_to(40001);
  Flow secondary = open_to(home_port);
  const int primary_fd = primary.socket->fd();
  const int secondary_fd = secondary.socket->fd();
  peer->rotation.flows->primary = std::move(primary);
  peer->rotation.flows->secondary = std::move(secondary);
  peer->rotation.flows->use_secondary = true;
  peer->rotation.record->returning_home = true;
  peer->rotation.record->pending_off_reason = 0;
  // Handshakes go on the primary and do not count.
  EXPECT_EQ(run(RotationClass::Handshake, loop(home_port))->fd, primary_fd);
  // The first two data datagrams stay on the secondary and do not yet end the return home.
  EXPECT_EQ(run(RotationClass::Data, loop(home_port))->fd, secondary_fd);
  EXPECT_EQ(run(RotationClass::Data, loop(home_port))->fd, secondary_fd);
  EXPECT_TRUE(peer->rotation.record->returning_home);
  // The third data datagram switches back to the primary. The return home ends, pending_off_reason
  // changes from 0 to 255, and the secondary moves to the first lingering slot, which expires 10 s
  // after now.
  EXPECT_EQ(run(RotationClass::Data, loop(home_port))->fd, primary_fd);
  EXPECT_FALSE(peer->rotation.record->returning_home);
  EXPECT_EQ(peer->rotation.record->pending_off_reason, 255);
  EXPECT_FALSE(peer->rotation.flows->use_secondary);
  EXPECT_FALSE(peer->rotation.flows->secondary);
  ASSERT_TRUE(peer->rotation.flows->lingering[0].flow);
  EXPECT_EQ(peer->rotation.flows->lingering[0].flow->socket->fd(), secondary_fd);
  EXPECT_EQ(peer->rotation.flows->lingering[0].expiry, now + seconds(10));
}

TEST_F(RotationExecute, RoadsAtTheEndpointsAddressGoThroughRotation) {
  Flow primary = open_to(40001);
  const int primary_fd = primary.socket->fd();
  peer->rotation.flows->primary = std::move(primary);
  // Builds a road of the given kind at an IPv4 address and port.
  auto spec = [](roads::RoadKind kind, const char* ip, uint16_t port) {
    roads::RoadSpec s;
    s.kind = kind;
    s.address = SocketAddr::v4(*IpAddress::parse(ip), port);
    return s;
  };
  std::lock_guard g(peer->lock);
  // Port 9 is not the endpoint's port, yet the primary flow is chosen: a road matches the endpoint
  // by IP address alone.
  auto udp_here = road_send_target(*d, *peer, spec(roads::RoadKind::Udp, "127.0.0.1", 9),
                                   RotationClass::Data, kernel_io(), now, random);
  ASSERT_TRUE(udp_here);
  EXPECT_EQ(udp_here->fd, primary_fd);
  auto udp_elsewhere = road_send_target(*d, *peer, spec(roads::RoadKind::Udp, "127.0.0.2", 9),
                                        RotationClass::Data, kernel_io(), now, random);
  ASSERT_TRUE(udp_elsewhere);
  // A road on another address bypasses rotation and keeps its own address as the destination.
  EXPECT_EQ(udp_elsewhere->fd, d->udp.listener_v4.get());
  EXPECT_EQ(udp_elsewhere->destination, SocketAddr::v4(*IpAddress::parse("127.0.0.2"), 9));
  // With no road given, the main listener is used.
  auto beyond =
      road_send_target(*d, *peer, std::nullopt, RotationClass::Data, kernel_io(), now, random);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->fd, d->udp.listener_v4.get());
}

}  // namespace
}  // namespace zq::device
