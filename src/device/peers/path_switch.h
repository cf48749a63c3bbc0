// Switching a peer between its direct path and its relay, driven by traffic: to the relay when
// its handshake keeps failing ("handshake_timeout") or when the peer is seen sending through
// the relay ("peer_on_relay"), and back to direct when an authenticated packet arrives from
// somewhere other than the relay ("authenticated_direct_packet"). Peers with a road set are
// scheduled by their roads and never switched here.
//
// The machine works on its own state record (the relay-path state with the reason byte and the
// handshake-timeout instant); the caller holds the peer's lock, reads the endpoint under its
// read lock into the inputs, and resets the MTU ladder when a switch says so. A switch that is
// logged is logged here with the peer's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/socket_address.h"

namespace zq::device {

// Why a peer is on its relay: the sticky byte.
enum class RelayReason : uint8_t { NotSticky = 0, HandshakeTimeout = 1, PeerOnRelay = 2 };

struct RelayPath {
  bool on_relay = false;
  BootTime since{};
  RelayReason reason = RelayReason::NotSticky;
  std::optional<BootTime> handshake_timeout_at;  // set only by a handshake-timeout switch
  bool operator==(const RelayPath&) const = default;
};

struct PathInputs {
  bool has_road_set = false;
  std::optional<SocketAddr> relay_endpoint;
  bool endpoint_set = false;
  // A port-rotation dial in its first rung: handshake timeouts belong to the dial then.
  bool rotation_dial_rung1 = false;
};

// What happened; `reset_path` asks the caller to reset the MTU ladder (a new path is measured
// afresh).
struct PathSwitch {
  bool switched = false;
  bool reset_path = false;
  bool operator==(const PathSwitch&) const = default;
};

// When the relay fallback check runs: the handshake state is "initiation sent" and that
// initiation left at least 5 whole seconds ago (TUN read path, chain forwarding) or at least
// 700 ms ago (the device tick).
enum class FallbackCaller : uint8_t { Traffic, Tick };
bool relay_fallback_due(BootTime initiation_sent_at, BootTime now, FallbackCaller caller);

// To the relay on a handshake timeout (reason 1). Nothing with a road set, without a relay
// endpoint or endpoint, during a rotation dial's first rung, or when already on the relay for
// this reason.
PathSwitch path_state_update(RelayPath& path, const PathInputs& in, BootTime now,
                             std::string_view peer_name);

// To the relay because the peer sends through it (mesh listener only): the datagram came from
// the relay endpoint, a direct packet was seen at least 1 whole second ago, the path is direct
// and both endpoints are set.
PathSwitch peer_on_relay_switch(RelayPath& path, const PathInputs& in, const SocketAddr& source,
                                std::optional<BootTime> last_direct_seen, BootTime now,
                                std::string_view peer_name);

// Back to direct after a datagram from `source`. Only an authenticated datagram (one the tunnel
// opened or accepted as a handshake message) may switch: anyone can send a datagram from a
// forged address, and a failed one must not pull a peer off a relay it needs. Nothing with a
// road set, from the relay endpoint, without an endpoint, or when already direct; without a
// relay endpoint the state goes direct silently.
PathSwitch switch_to_direct(RelayPath& path, const PathInputs& in, const SocketAddr& source,
                            bool authenticated, std::string_view peer_name);

// Whether the tick sends a direct recovery probe: on the relay for a handshake timeout, without
// a road set, with an endpoint, and no handshake timeout recorded less than 15 s ago (whole
// seconds 14 or less).
bool direct_recovery_probe_due(const RelayPath& path, const PathInputs& in, BootTime now);

}  // namespace zq::device
