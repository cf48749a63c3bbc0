// Road list entries for road scheduler tests: udp roads of either family, relayed udp, and the
// carrier kinds on loopback addresses, as the carrier runtime lists them.
#pragma once

#include <array>
#include <chrono>
#include <vector>

#include "device/roads/road_set.h"

namespace zq::device::testing {

namespace rs = zq::device::roads;

inline SocketAddr v4_address(std::array<uint8_t, 4> ip, uint16_t port) {
  return SocketAddr::v4(IpAddress::v4_from_bytes(ip.data()), port);
}

inline rs::RoadSpec udp4_road(uint8_t last, uint64_t id = 0, bool relay = false) {
  rs::RoadSpec s;
  s.kind = rs::RoadKind::Udp;
  s.address = v4_address({198, 51, 100, last}, 51820);
  s.id = id;
  s.relay = relay;
  return s;
}

inline rs::RoadSpec udp6_road(uint8_t last, uint64_t id = 0) {
  rs::RoadSpec s;
  s.kind = rs::RoadKind::Udp;
  const uint8_t ip[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  s.address = SocketAddr::v6(IpAddress::v6_from_bytes(ip), 51820);
  s.id = id;
  return s;
}

// A tcp road to the peer IP 198.51.100.<last> (the same IP as udp4_road(last)).
inline rs::RoadSpec tcp_road(uint8_t last, uint64_t id = 0) {
  rs::RoadSpec s;
  s.kind = rs::RoadKind::Tcp;
  s.address = v4_address({198, 51, 100, last}, 443);
  s.id = id;
  return s;
}

// A carrier road of another kind, ending at a loopback port.
inline rs::RoadSpec carrier_road(rs::RoadKind kind, uint16_t port, uint64_t id = 0) {
  rs::RoadSpec s;
  s.kind = kind;
  s.address = v4_address({127, 0, 0, 1}, port);
  s.id = id;
  return s;
}

// A set over the given roads with nothing tried, no search and no actions, so that a test
// sets up exactly the state it is about.
inline rs::RoadSet bare_set(std::vector<rs::RoadSpec> specs, bool capable = true) {
  rs::RoadSetOptions o;
  o.challenge_capable = capable;
  rs::RoadSet s = rs::create_road_set(specs, o);
  for (rs::Road& r : s.road_span()) {
    r.state = rs::RoadState::Idle;
    r.tried = false;
  }
  s.search.reset();
  s.actions.clear();
  return s;
}

inline void make_current(rs::RoadSet& s, rs::RoadIndex r) {
  s.current = r;
  s.road(r).state = rs::RoadState::Current;
}

// How many queued actions are of this kind, and the first of them.
inline size_t count(const rs::RoadSet& s, rs::ActionKind kind) {
  size_t n = 0;
  for (const rs::RoadAction& a : s.actions) n += a.kind == kind;
  return n;
}

inline const rs::RoadAction* find(const rs::RoadSet& s, rs::ActionKind kind) {
  for (const rs::RoadAction& a : s.actions) {
    if (a.kind == kind) return &a;
  }
  return nullptr;
}

inline std::chrono::nanoseconds ms(int64_t v) { return std::chrono::milliseconds(v); }
inline std::chrono::nanoseconds sec(int64_t v) { return std::chrono::seconds(v); }

}  // namespace zq::device::testing
