/*
 * Checks how a peer's endpoint and path state change. It covers which address
 * peer_effective_endpoint sends to, and when set_endpoint keeps or closes the pinned socket and
 * leaves the relay. It also covers how update_path_state derives the relay state, and how observed
 * addresses fill their slots and decide own_mapping_active. Finally it checks what
 * disconnect_endpoint puts back. Each case builds a fresh peer with bare_peer and sets fields
 * directly. Pinned lends one end of a socketpair to the peer, so the test can tell from the other
 * end whether the peer closed its socket.
 */
#include "device/peers/endpoint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "base/log.h"
#include "device/datapath/send_path.h"
#include "device/peers/peer.h"
#include "support/log_capture.h"
#include "support/peer_road_sets.h"

namespace zq::device {
namespace {

using std::chrono::seconds;

// Dereferences the parse result, so each literal must be a valid socket address.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// A peer with no endpoint, relay or roads; each case starts from it and sets only what it checks.
std::unique_ptr<Peer> bare_peer() {
  Key k{};
  k.fill(0x42);
  return std::make_unique<Peer>(Identity::Session, k, 1, nullptr);
}

// A connected stream pair: the device side goes into the peer as its pinned socket, the test
// keeps the other side to see whether it was closed.
struct Pinned {
  // Owned by the peer's UniqueFd once handed over; the test closes it itself only when it was
  // never handed over.
  int device_side = -1;
  int test_side = -1;
  Pinned() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      device_side = fds[0];
      test_side = fds[1];
    }
  }
  // Closes only the test side, since the device side belongs to whoever took it.
  ~Pinned() {
    if (test_side >= 0) ::close(test_side);
  }
  // The device side was shut down or closed: the test side reads end of stream.
  bool closed() const {
    // recv returns 0 only at end of stream; with no data it returns -1 with EAGAIN, which counts
    // as still open.
    char c;
    return ::recv(test_side, &c, 1, MSG_DONTWAIT) == 0;
  }
};

using zq::testing::LogCapture;

TEST(DeviceEndpoint, EffectiveEndpointChoice) {
  const auto endpoint = addr("192.0.2.1:51820");
  const auto relay = addr("198.51.100.7:443");
  const auto road = addr("127.0.0.1:40000");
  struct Case {
    const char* name;
    bool has_endpoint, has_relay, on_relay;
    int roads;  // 0 none, 1 without a current road, 2 with one
    std::optional<SocketAddr> want;
  };
  // A current road wins over everything. With roads but none current, the relay flag is ignored:
  // the endpoint is used, else the relay. Without roads, the relay is used when on_relay is set
  // and a relay exists, or when there is no endpoint.
  const Case cases[] = {
      {"nothing", false, false, false, 0, std::nullopt},
      {"relay only", false, true, true, 0, relay},
      {"endpoint, direct", true, true, false, 0, endpoint},
      {"endpoint, on relay", true, true, true, 0, relay},
      {"on relay without relay endpoint", true, false, true, 0, endpoint},
      {"current carrier road", true, true, false, 2, road},
      {"roads, no current road, relay only", false, true, false, 1, relay},
      {"roads ignore the relay path", true, true, true, 1, endpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = bare_peer();
    if (c.has_endpoint) p->endpoint.address = endpoint;
    if (c.has_relay) p->paths.relay_endpoint = relay;
    p->paths.relay.on_relay = c.on_relay;
    // A tcp road of the carrier runtime at 127.0.0.1:40000, current or not.
    if (c.roads) {
      p->roads =
          testing::quiet_road_set({testing::carrier_road(roads::RoadKind::Tcp, 40000)},
                                  c.roads == 2 ? std::optional<roads::RoadIndex>(0) : std::nullopt);
    }
    EXPECT_EQ(peer_effective_endpoint(*p), c.want);
  }
}

TEST(DeviceEndpoint, SameAddressKeepsThePinnedSocket) {
  struct Case {
    const char* first;
    const char* second;
    bool kept;
  };
  // The pinned socket survives only an identical address; a different port or host closes it.
  const Case cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"192.0.2.1:51820", "192.0.2.1:51821", false},
      {"192.0.2.1:51820", "192.0.2.2:51820", false},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " -> " + c.second);
    auto p = bare_peer();
    p->endpoint.address = addr(c.first);
    Pinned pinned;
    p->endpoint.pinned = std::make_shared<PinnedSocket>(UniqueFd(pinned.device_side), nullptr);
    // Either way the new address is stored and copied to paths.endpoint_copy.
    set_endpoint(*p, addr(c.second), BootTime::from_s(100));
    EXPECT_EQ(p->endpoint.pinned_fd() >= 0, c.kept);
    EXPECT_EQ(pinned.closed(), !c.kept);
    EXPECT_EQ(p->endpoint.read(), addr(c.second));
    EXPECT_EQ(p->paths.endpoint_copy, addr(c.second));
  }
}

TEST(DeviceEndpoint, ScopeIdMakesAnotherAddress) {
  auto p = bare_peer();
  // Same host and port with scope ids 2 and 3; the differing scope id alone makes set_endpoint
  // close the pinned socket.
  auto a = SocketAddr::v6(*IpAddress::parse("fe80::1"), 51820, 0, 2);
  auto b = SocketAddr::v6(*IpAddress::parse("fe80::1"), 51820, 0, 3);
  p->endpoint.address = a;
  Pinned pinned;
  p->endpoint.pinned = std::make_shared<PinnedSocket>(UniqueFd(pinned.device_side), nullptr);
  set_endpoint(*p, b, BootTime::from_s(1));
  EXPECT_TRUE(pinned.closed());
}

TEST(DeviceEndpoint, PathStateFollowsEndpointAndRelay) {
  const BootTime earlier = BootTime::from_s(10);
  const BootTime now = BootTime::from_s(50);
  using R = RelayReason;
  // The state after a relay-only update: on the relay since now, NotSticky, with the last field
  // empty.
  const RelayPath derived{true, now, R::NotSticky, std::nullopt};
  const RelayPath timeout{true, earlier, R::HandshakeTimeout, earlier};
  const RelayPath peer_on_relay{true, earlier, R::PeerOnRelay, std::nullopt};
  struct Case {
    const char* name;
    bool endpoint, relay;
    RelayPath before;
    RelayPath after;
  };
  // A relay with no endpoint always goes on the relay now, replacing even a timeout state.
  // HandshakeTimeout and PeerOnRelay are kept while both an endpoint and a relay exist. A
  // NotSticky state, or a missing relay, gives the default direct state.
  const Case cases[] = {
      {"relay only goes on the relay now", false, true, {}, derived},
      {"relay only restarts the relay time", false, true, timeout, derived},
      {"nothing is direct", false, false, {true, earlier, R::NotSticky, std::nullopt}, {}},
      {"endpoint with a handshake-timeout relay stays", true, true, timeout, timeout},
      {"endpoint with a peer-on-relay state stays", true, true, peer_on_relay, peer_on_relay},
      {"endpoint with plain relay state goes direct",
       true,
       true,
       {true, earlier, R::NotSticky, std::nullopt},
       {}},
      {"endpoint without relay goes direct", true, false, timeout, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = bare_peer();
    if (c.endpoint) p->endpoint.address = addr("192.0.2.1:1");
    if (c.relay) p->paths.relay_endpoint = addr("198.51.100.1:2");
    p->paths.relay = c.before;
    update_path_state(*p, now);
    EXPECT_EQ(p->paths.relay, c.after);
  }
}

TEST(DeviceEndpoint, OwnMappingCountsFor360Seconds) {
  const auto endpoint = addr("203.0.113.9:40001");
  struct Case {
    int64_t seen_ago_s;
    bool off_home;
    bool active;
  };
  // An own mapping needs the observed address to equal the endpoint, off_home to be set and an age
  // under 360 s: 359 counts, 360 does not.
  const Case cases[] = {{0, true, true}, {359, true, true}, {360, true, false}, {10, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen_ago_s);
    auto p = bare_peer();
    set_endpoint(*p, endpoint, BootTime::from_s(1));
    const BootTime now = BootTime::from_s(1000);
    record_observed_address(*p, endpoint, c.off_home, now - seconds(c.seen_ago_s));
    EXPECT_EQ(own_mapping_active(*p, now), c.active);
  }
  // An observed address other than the endpoint does not count.
  auto p = bare_peer();
  set_endpoint(*p, endpoint, BootTime::from_s(1));
  record_observed_address(*p, addr("203.0.113.9:40002"), true, BootTime::from_s(999));
  EXPECT_FALSE(own_mapping_active(*p, BootTime::from_s(1000)));
}

TEST(DeviceEndpoint, ObservedAddressSlots) {
  auto p = bare_peer();
  const BootTime t0 = BootTime::from_s(1000);
  const char* sources[] = {"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1", "192.0.2.4:1"};
  // Fills four slots in order, slot i seen at t0 + i.
  for (int i = 0; i < 4; ++i) record_observed_address(*p, addr(sources[i]), false, t0 + seconds(i));
  // A fifth distinct source replaces the oldest of four fresh slots.
  record_observed_address(*p, addr("192.0.2.5:1"), true, t0 + seconds(10));
  // Slot 0 held the oldest time, t0, so it takes the new source.
  EXPECT_EQ(p->paths.observed[0].address, addr("192.0.2.5:1"));
  EXPECT_TRUE(p->paths.observed[0].off_home);
  // A known source updates its own slot.
  record_observed_address(*p, addr("192.0.2.3:1"), true, t0 + seconds(11));
  EXPECT_EQ(p->paths.observed[2].seen_at, t0 + seconds(11));
  EXPECT_TRUE(p->paths.observed[2].off_home);
  // Slots now: 0 at t0+10, 1 at t0+1, 2 at t0+11, 3 at t0+3. At t0+365 slots 1 and 3 are
  // 360 s old or more: the first of them in order is reused while slot 0 is still fresh.
  record_observed_address(*p, addr("192.0.2.9:1"), false, t0 + seconds(365));
  EXPECT_EQ(p->paths.observed[0].address, addr("192.0.2.5:1"));
  EXPECT_EQ(p->paths.observed[1].address, addr("192.0.2.9:1"));
  // Slot 3 is old enough too but keeps its source, because only the first old slot is reused.
  EXPECT_EQ(p->paths.observed[3].address, addr("192.0.2.4:1"));
}

TEST(DeviceEndpoint, DisconnectClosesPinnedAndReturnsHome) {
  struct Case {
    bool pinned;
    bool logged;
  };
  // Runs once with a pinned socket and once without; the disconnect line is logged only in the
  // first run.
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.pinned);
    auto p = bare_peer();
    p->endpoint.address = addr("192.0.2.1:40000");
    RotationRecord r;
    r.home_port = 51820;
    p->rotation.record = r;
    Pinned pinned;
    if (c.pinned)
      p->endpoint.pinned = std::make_shared<PinnedSocket>(UniqueFd(pinned.device_side), nullptr);
    std::string logs;
    {
      LogCapture capture;
      disconnect_endpoint(*p, BootTime::from_s(1));
      logs = capture.text();
    }
    // Without a pinned socket, no UniqueFd owns device_side, so the test closes it to avoid a
    // leak.
    if (c.pinned) {
      EXPECT_TRUE(pinned.closed());
    } else {
      ::close(pinned.device_side);
    }
    EXPECT_EQ(p->endpoint.pinned_fd(), -1);
    // The expected line names the peer by a shortened text of its key.
    EXPECT_EQ(logs.find("peer(QkJC\u2026CQkI) - Endpoint disconnected") != std::string::npos,
              c.logged)
        << logs;
    // Rotation is reset even without a pinned socket.
    EXPECT_EQ(p->endpoint.read(), addr("192.0.2.1:51820"));
    EXPECT_EQ(p->paths.endpoint_copy, addr("192.0.2.1:51820"));
  }
}

// Setting the endpoint (configured or learned) brings a peer kept on its relay back to the
// direct path, logged, unless the new endpoint is the relay itself.
TEST(DeviceEndpoint, SettingTheEndpointEndsAStickyRelay) {
  const auto endpoint = addr("192.0.2.1:1");
  const auto relay = addr("198.51.100.1:2");
  const BootTime earlier = BootTime::from_s(10);
  using R = RelayReason;
  struct Case {
    const char* name;
    RelayPath before;
    SocketAddr set;
    bool on_relay_after;
  };
  // The third row stays on the relay because the new endpoint equals the relay address, and then
  // nothing is logged.
  const Case cases[] = {
      {"handshake timeout, same endpoint",
       {true, earlier, R::HandshakeTimeout, earlier},
       endpoint,
       false},
      {"peer on relay, new endpoint",
       {true, earlier, R::PeerOnRelay, std::nullopt},
       addr("192.0.2.9:1"),
       false},
      {"handshake timeout, endpoint set to the relay",
       {true, earlier, R::HandshakeTimeout, earlier},
       relay,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = bare_peer();
    p->endpoint.address = endpoint;
    p->paths.relay_endpoint = relay;
    p->paths.relay = c.before;
    LogCapture logs;
    set_endpoint(*p, c.set, BootTime::from_s(50));
    EXPECT_EQ(p->paths.relay.on_relay, c.on_relay_after);
    // The log line appears exactly when the peer left the relay.
    EXPECT_EQ(logs.text().find("Path change to direct") != std::string::npos, !c.on_relay_after);
  }
}

}  // namespace
}  // namespace zq::device
