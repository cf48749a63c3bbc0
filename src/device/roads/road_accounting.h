// What the receive path tells a road set: the answer to a path challenge (matched by its token
// against the pending probes) and every authenticated datagram (matched to a road by its source,
// with the liveness-probe statistics and the ledger loss window that prove a road carries
// traffic). Same I/O contract as road_set.h; the caller syncs the set before and drains it after.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "device/roads/road_set.h"

namespace zq::device::roads {

// The oldest pending probe with `token` is taken out and becomes a `probe_reply` for its road,
// with the probe's send time as the round-trip sample. False when no pending probe has it.
bool take_probe_reply(RoadSet& s, Nanos now, uint32_t token);

// The road a datagram from `source` arrived on: the road whose address equals it, else the
// first udp or transit road with its IP.
std::optional<RoadIndex> match_road(const RoadSet& s, const SocketAddr& source);

// What the receive path and the tunnel know of one authenticated datagram.
struct DatagramFacts {
  SocketAddr source;
  // The road whose runtime (loopback) address the datagram came from, which goes before a
  // match on `source`.
  std::optional<RoadIndex> runtime_road;
  RoadSignal signal = RoadSignal::Packet;  // confirmed, packet or handshake
  OptTime handshake_rtt;                   // the tunnel's sample, taken for a handshake
  std::optional<LedgerMark> ledger;        // the tunnel's last peer ledger
  uint64_t rx_probes = 0;                  // the tunnel's received probe replies
  uint32_t peer_capabilities = 0;
};

// Accounts the datagram; `label` names the peer in the ledger log line.
void account_road_datagram(RoadSet& s, Nanos now, const DatagramFacts& facts,
                           std::string_view label);

// (2a - s)^2 >= 4s, the difference taken as 0 when negative: a answers out of s are unlikely to
// be chance.
bool answers_significant(uint64_t twice_answers, uint64_t span);

}  // namespace zq::device::roads
