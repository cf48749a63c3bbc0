/*
 * Reads the road kind, address and rank class of a row in the driver's endpoint list, and maps a
 * failed open's phase and error kind to an outcome index. note_road_outcome combines these: it
 * keeps the last outcome filed per (network key, road id) and passes a record to the sink only
 * when that outcome is new or changed.
 */
#include "carrier/road_outcomes.h"

#include <algorithm>
#include <variant>

namespace zq::carrier {

namespace rd = device::roads;

std::optional<RoadKind> endpoint_kind(const HopEndpoint& row) {
  struct Visit {
    std::optional<RoadKind> operator()(const rd::UdpWire&) const { return RoadKind::Udp; }
    std::optional<RoadKind> operator()(const rd::TcpWire&) const { return RoadKind::Tcp; }
    std::optional<RoadKind> operator()(const rd::CdnWire&) const { return RoadKind::Cdn; }
    std::optional<RoadKind> operator()(const rd::MeetWire&) const { return RoadKind::Meet; }
    std::optional<RoadKind> operator()(const rd::TransitWire&) const { return RoadKind::Transit; }
    // A placeholder row has no kind, so the class functions return 255 and note_road_outcome files
    // nothing for it.
    std::optional<RoadKind> operator()(const rd::UnknownWire&) const { return std::nullopt; }
  };
  return std::visit(Visit{}, row.wire);
}

std::optional<SocketAddr> endpoint_address(const HopEndpoint& row) {
  if (const auto* u = std::get_if<rd::UdpWire>(&row.wire)) return u->address;
  if (const auto* t = std::get_if<rd::TcpWire>(&row.wire)) return t->address;
  if (const auto* t = std::get_if<rd::TransitWire>(&row.wire)) return t->address;
  return std::nullopt;
}

uint8_t endpoint_class(const HopEndpoint& row, std::span<const SocketAddr> relays) {
  const auto kind = endpoint_kind(row);
  if (!kind) return 255;
  switch (*kind) {
    case RoadKind::Udp: {
      const auto& u = std::get<rd::UdpWire>(row.wire);
      // A udp row counts as relayed if the relay taught it, or if its address equals any of
      // `relays`. Otherwise it is direct (0).
      if (u.source == rd::EndpointSource::Relay) return 2;
      return std::find(relays.begin(), relays.end(), u.address) != relays.end() ? 2 : 0;
    }
    case RoadKind::Tcp:
      return 1;
    case RoadKind::Transit:
      return 2;
    case RoadKind::Cdn:
    case RoadKind::Meet:
      return 3;
  }
  // Reached only if the enum holds a value that none of the cases above handle.
  return 255;
}

uint8_t address_family(const SocketAddr& a) {
  if (!a.is_v6()) return 0;
  const auto& b = a.ip().bytes;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  return mapped ? 0 : 1;
}

std::optional<uint8_t> open_failure_outcome(uint8_t phase, IoErrorKind kind) {
  using K = IoErrorKind;
  constexpr uint8_t kBlockedHandshake = 1, kBlockedAfter = 2, kReset = 4, kTimeout = 5;
  const bool timeout = kind == K::TimedOut || kind == K::WouldBlock;
  const bool reset =
      kind == K::ConnectionRefused || kind == K::ConnectionReset || kind == K::ConnectionAborted;
  // At dial time, only timeouts and refusals or resets say something about the road. For example,
  // phase 0 with BrokenPipe gives none.
  if (phase == 0) {
    if (timeout) return kTimeout;
    if (reset) return kReset;
    return std::nullopt;
  }
  // After the dial, these kinds are always ignored, even in the upgrade phase.
  if (kind == K::InvalidInput || kind == K::Interrupted) return std::nullopt;
  // Any other kind in phase 2 or later counts as blocked after the handshake, so phase 2 with
  // TimedOut gives 2, not 5.
  if (phase >= 2) return kBlockedAfter;
  if (timeout) return kTimeout;
  if (reset || kind == K::BrokenPipe || kind == K::UnexpectedEof) return kReset;
  return kBlockedHandshake;
}

std::function<void(RoadOutcomeRecord)> ring_sink(RecordRing& ring) {
  return [&ring](RoadOutcomeRecord r) { record_ring_push(ring, std::move(r)); };
}

void note_road_outcome(SeenOutcomes& seen, std::span<const HopEndpoint> endpoints, uint64_t key,
                       uint64_t road_id, uint32_t code, uint8_t family, uint64_t now_ms) {
  // A road id that does not index `endpoints` is ignored, and so is a disabled map.
  if (!seen.enabled || road_id >= endpoints.size()) return;
  const HopEndpoint& row = endpoints[road_id];
  const auto kind = endpoint_kind(row);
  if (!kind) return;
  const auto address = endpoint_address(row);
  const uint8_t endpoint_family = address ? address_family(*address) : 2;
  // Once 64 pairs are held, the whole map is cleared, so a pair already filed may be filed once
  // more.
  if (seen.seen.size() >= kSeenOutcomesLimit) seen.seen.clear();
  const auto outcome = static_cast<uint8_t>(code >> 16);
  // A fresh pair always files. A known pair files only when its outcome differs from the stored
  // one, and the new outcome replaces the stored one.
  auto [it, fresh] = seen.seen.try_emplace({key, road_id}, outcome);
  if (!fresh) {
    if (it->second == outcome) return;
    it->second = outcome;
  }
  if (!seen.sink) return;
  RoadOutcomeRecord r;
  r.target = TargetHopRoad{255};
  r.time = now_ms;
  r.network_key = key;
  // fam is 1 for IPv6. An addressed row uses its own address's family; otherwise the handle's
  // family is used, where 1 means IPv6.
  r.fam = endpoint_family == 2 ? (family == 1) : (endpoint_family == 1);
  r.ech = 0;
  r.dir = static_cast<uint8_t>(code);
  r.phase = static_cast<uint8_t>(code >> 8);
  r.origin = kOriginCarrier;
  r.out = outcome;
  r.road = static_cast<uint8_t>(*kind);
  r.bsb = static_cast<uint8_t>(code >> 24);
  seen.sink(std::move(r));
}

}  // namespace zq::carrier
