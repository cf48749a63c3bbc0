// The road scheduler's clock input: each probe tick syncs the set with the tunnel, steps it,
// sends at most one liveness probe (a handshake resend without a usable session, else a self
// probe: a small DNS query inside the tunnel whose reply the tunnel counts), drains the actions
// and says how long until the scheduler's next deadline.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "device/roads/road_coupling.h"
#include "device/roads/road_drain.h"

namespace zq::device::roads {

// Where a self probe goes when the runtime set no probe addresses.
inline constexpr std::array<uint8_t, 4> kDefaultProbeDestination{100, 64, 0, 53};
// The buffer a self probe is sealed into.
inline constexpr size_t kProbeBuffer = 512;

// The probe tick's view of the device and the tunnel, beside what the drain needs.
class RoadProbeIo : public RoadDrainIo {
 public:
  virtual TunnelView tunnel_view() = 0;
  // The source of the first IPv4 packet the tunnel sealed.
  virtual std::optional<std::array<uint8_t, 4>> own_ipv4() = 0;
  // send_probe_frame: the sealed datagram's length in `out`, 0 when the tunnel holds it back.
  virtual size_t seal_probe(std::span<const uint8_t> packet, std::span<uint8_t> out) = 0;
  // The tunnel's received probe replies.
  virtual uint64_t rx_probes() = 0;
};

// The addresses a self probe would use now, if any.
std::optional<ProbeAddresses> self_probe_addresses(
    const RoadSet& s, const std::optional<std::array<uint8_t, 4>>& own);

// The 45-byte self probe from `a.source` to `a.destination`, port 53, with identification and
// DNS id the low 16 bits of `random` and source port 15000 + bits 16..25.
std::array<uint8_t, 45> self_probe_packet(const ProbeAddresses& a, uint32_t random);

// One probe tick; none without a set or without a deadline ahead.
std::optional<Nanos> probe_tick(RoadSet* s, RoadProbeIo& io);

// The earliest of the scheduler's deadlines strictly after `now`, if any.
OptTime next_road_deadline(const RoadSet& s, Nanos now);

}  // namespace zq::device::roads
