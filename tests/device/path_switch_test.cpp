/*
 * Checks how a peer's path moves between relay and direct. path_state_update moves a peer to the
 * relay after a handshake timeout, and switch_to_direct leaves the relay on an authenticated
 * packet that did not come from the relay. peer_on_relay_switch follows a peer seen arriving
 * through the relay, and two timing predicates decide when a relay fallback or a direct recovery
 * probe is due. Each case starts from a RelayPath, edits the inputs from with_relay, makes one
 * call, and checks both the returned flags and the changed path. LogCapture collects the log text
 * to show which changes are logged and with which fields.
 */
#include "device/peers/path_switch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "support/log_capture.h"

namespace zq::device {
namespace {

using zq::testing::LogCapture;

// Endpoint, relay and a third address are all distinct, so a packet's source can be told apart
// from each of the others.
const SocketAddr kEndpoint = *SocketAddr::parse("192.0.2.1:51820");
const SocketAddr kRelay = *SocketAddr::parse("198.51.100.7:3478");
const SocketAddr kOtherEndpoint = *SocketAddr::parse("203.0.113.9:60000");
// The peer name used in the calls; it must appear verbatim at the start of the logged path change.
constexpr std::string_view kName = "peer(AAAA…AAAA)";

// The baseline each case edits: a relay endpoint at kRelay and an endpoint set, with the road-set
// and rung-1 rotation flags that cases turn on left off.
PathInputs with_relay() { return PathInputs{false, kRelay, true, false}; }

BootTime at(int64_t ms) { return BootTime::from_ms(ms); }

TEST(PathSwitchTest, HandshakeTimeoutSwitches) {
  const RelayPath direct{};
  const RelayPath relay_peer{true, at(1000), RelayReason::PeerOnRelay, std::nullopt};
  const RelayPath relay_timeout{true, at(1000), RelayReason::HandshakeTimeout, at(1000)};
  const RelayPath relay_not_sticky{true, at(1000), RelayReason::NotSticky, std::nullopt};
  PathInputs no_relay = with_relay();
  no_relay.relay_endpoint.reset();
  PathInputs roads = with_relay();
  roads.has_road_set = true;
  PathInputs no_endpoint = with_relay();
  no_endpoint.endpoint_set = false;
  PathInputs rung1 = with_relay();
  rung1.rotation_dial_rung1 = true;
  struct Case {
    const char* name;
    RelayPath before;
    PathInputs in;
    bool switched;
    bool logged;
  };
  // Only a direct path, or a relay held for a reason other than HandshakeTimeout, switches. No
  // relay endpoint, a road set, an unset endpoint or the rung-1 dial each block the switch. A
  // relay already held for a timeout stays as it is and is not logged again.
  const std::vector<Case> cases = {
      {"direct to relay", direct, with_relay(), true, true},
      {"no relay endpoint: never", direct, no_relay, false, false},
      {"road set: never", direct, roads, false, false},
      {"no endpoint", direct, no_endpoint, false, false},
      {"rotation dial in rung 1", direct, rung1, false, false},
      {"on relay for a timeout already", relay_timeout, with_relay(), false, false},
      {"on relay because the peer is", relay_peer, with_relay(), true, true},
      {"on relay, not sticky", relay_not_sticky, with_relay(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RelayPath p = c.before;
    auto r = path_state_update(p, c.in, at(9000), kName);
    EXPECT_EQ(r.switched, c.switched);
    // In every case here, reset_path equals switched.
    EXPECT_EQ(r.reset_path, c.switched);
    if (c.switched) {
      // A switch rewrites the whole path: HandshakeTimeout as the reason and the call time 9000 in
      // both time fields.
      EXPECT_EQ(p, (RelayPath{true, at(9000), RelayReason::HandshakeTimeout, at(9000)}));
    } else {
      EXPECT_EQ(p, c.before);
    }
    const std::string text = log.text();
    EXPECT_EQ(text.find("peer(AAAA…AAAA) - Path change to relay") != std::string::npos, c.logged);
    if (c.logged) {
      EXPECT_NE(text.find("reason=handshake_timeout"), std::string::npos) << text;
      EXPECT_NE(text.find("from=direct"), std::string::npos) << text;
      EXPECT_NE(text.find("quor::net::disco"), std::string::npos) << text;
    }
  }
}

TEST(PathSwitchTest, SwitchBackToDirect) {
  const RelayPath relay{true, at(1000), RelayReason::HandshakeTimeout, at(1000)};
  PathInputs no_relay = with_relay();
  no_relay.relay_endpoint.reset();
  PathInputs roads = with_relay();
  roads.has_road_set = true;
  PathInputs no_endpoint = with_relay();
  no_endpoint.endpoint_set = false;
  struct Case {
    const char* name;
    RelayPath before;
    PathInputs in;
    SocketAddr source;
    bool authenticated;
    PathSwitch want;
    bool logged;
  };
  // An authenticated packet from any source except the relay endpoint, kOtherEndpoint included,
  // leaves the relay. Without a relay endpoint the path still goes direct, but the second flag is
  // false and nothing is logged.
  const std::vector<Case> cases = {
      {"authenticated from the endpoint", relay, with_relay(), kEndpoint, true, {true, true}, true},
      {"authenticated from a new address",
       relay,
       with_relay(),
       kOtherEndpoint,
       true,
       {true, true},
       true},
      {"failed authentication keeps the relay", relay, with_relay(), kEndpoint, false, {}, false},
      {"from the relay endpoint", relay, with_relay(), kRelay, true, {}, false},
      {"road set keeps its state", relay, roads, kEndpoint, true, {}, false},
      {"no endpoint", relay, no_endpoint, kEndpoint, true, {}, false},
      {"already direct", RelayPath{}, with_relay(), kEndpoint, true, {}, false},
      {"no relay endpoint: direct without a log",
       relay,
       no_relay,
       kEndpoint,
       true,
       {true, false},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RelayPath p = c.before;
    EXPECT_EQ(switch_to_direct(p, c.in, c.source, c.authenticated, kName), c.want);
    // on_relay stays true only when the path was on the relay and no switch happened.
    EXPECT_EQ(p.on_relay, !c.want.switched && c.before.on_relay);
    const std::string text = log.text();
    EXPECT_EQ(text.find("Path change to direct") != std::string::npos, c.logged) << text;
    if (c.logged) {
      EXPECT_NE(text.find("reason=authenticated_direct_packet"), std::string::npos);
    }
  }
}

TEST(PathSwitchTest, PeerSeenOnRelay) {
  PathInputs roads = with_relay();
  roads.has_road_set = true;
  PathInputs no_endpoint = with_relay();
  no_endpoint.endpoint_set = false;
  const RelayPath relay{true, at(1000), RelayReason::HandshakeTimeout, at(1000)};
  struct Case {
    const char* name;
    RelayPath before;
    PathInputs in;
    SocketAddr source;
    std::optional<BootTime> last_direct;
    bool switched;
  };
  const BootTime now = at(10'000);
  // A switch needs a packet from kRelay and a direct sighting at least 1000 ms before now: 9000
  // against 10'000 switches, 9001 does not. The path must also be direct, with no road set and an
  // endpoint set.
  const std::vector<Case> cases = {
      {"from the relay, direct seen 1 s ago", {}, with_relay(), kRelay, at(9000), true},
      {"direct seen 999 ms ago", {}, with_relay(), kRelay, at(9001), false},
      {"never seen direct", {}, with_relay(), kRelay, std::nullopt, false},
      {"from another address", {}, with_relay(), kOtherEndpoint, at(1000), false},
      {"already on relay", relay, with_relay(), kRelay, at(1000), false},
      {"road set", {}, roads, kRelay, at(1000), false},
      {"no endpoint", {}, no_endpoint, kRelay, at(1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RelayPath p = c.before;
    auto r = peer_on_relay_switch(p, c.in, c.source, c.last_direct, now, kName);
    EXPECT_EQ(r.switched, c.switched);
    if (c.switched) {
      EXPECT_EQ(p, (RelayPath{true, now, RelayReason::PeerOnRelay, std::nullopt}));
      EXPECT_NE(log.text().find("reason=peer_on_relay"), std::string::npos);
    } else {
      EXPECT_EQ(p, c.before);
    }
  }
  // A handshake timeout later takes the relay over with its own reason and logs again.
  RelayPath p{true, now, RelayReason::PeerOnRelay, std::nullopt};
  // path_state_update replaces a PeerOnRelay path, so this switch happens even though the peer is
  // already on the relay.
  EXPECT_TRUE(path_state_update(p, with_relay(), at(20'000), kName).switched);
  EXPECT_EQ(p.reason, RelayReason::HandshakeTimeout);
}

TEST(PathSwitchTest, FallbackAndRecoveryTiming) {
  struct Fallback {
    int64_t sent_ms, now_ms;
    FallbackCaller caller;
    bool due;
  };
  // A Traffic caller becomes due 5000 ms after the send and a Tick caller after 700 ms. A now
  // earlier than the send time is never due.
  for (auto c :
       {Fallback{0, 4999, FallbackCaller::Traffic, false},
        Fallback{0, 5000, FallbackCaller::Traffic, true},
        Fallback{0, 699, FallbackCaller::Tick, false}, Fallback{0, 700, FallbackCaller::Tick, true},
        Fallback{1000, 500, FallbackCaller::Tick, false}}) {
    EXPECT_EQ(relay_fallback_due(at(c.sent_ms), at(c.now_ms), c.caller), c.due)
        << c.sent_ms << " " << c.now_ms;
  }
  const RelayPath timeout{true, at(0), RelayReason::HandshakeTimeout, at(0)};
  const RelayPath peer_relay{true, at(0), RelayReason::PeerOnRelay, std::nullopt};
  PathInputs roads = with_relay();
  roads.has_road_set = true;
  struct Probe {
    const char* name;
    RelayPath path;
    PathInputs in;
    int64_t now_ms;
    bool due;
  };
  // A probe is due 15'000 ms after a HandshakeTimeout switch at 0. It is never due for a
  // peer-on-relay path, a road set or a direct path.
  for (const auto& c :
       {Probe{"14.9 s after the timeout", timeout, with_relay(), 14'900, false},
        Probe{"15 s after", timeout, with_relay(), 15'000, true},
        Probe{"on relay for the peer's reason", peer_relay, with_relay(), 60'000, false},
        Probe{"road set", timeout, roads, 60'000, false},
        Probe{"direct", RelayPath{}, with_relay(), 60'000, false}}) {
    EXPECT_EQ(direct_recovery_probe_due(c.path, c.in, at(c.now_ms)), c.due) << c.name;
  }
}

}  // namespace
}  // namespace zq::device
