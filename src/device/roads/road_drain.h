// The I/O half of the road scheduler: carries out the queued road actions (path challenges,
// handshake resends, keepalive kicks, the endpoint of a current udp road), posts road events
// to the carrier runtime, counts and logs every action, then logs the switch log and the hold
// reasons. What it needs of the device and the peer's tunnel comes through RoadDrainIo, so the
// rules are tested without either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "device/roads/road_set.h"

namespace zq::device::roads {

// At most this many actions are carried out per drain; the rest wait for the next one.
inline constexpr size_t kDrainBatch = 64;
// The scratch buffer every datagram of a drain is built in.
inline constexpr size_t kDrainScratch = 9216;
// Datagram classes of the send path the drain uses.
inline constexpr uint8_t kClassInitiation = 0;
inline constexpr uint8_t kClassSingle = 2;

struct PaddingBounds {
  uint16_t lo = 0;
  uint16_t hi = 0;
};

// A challenge's frame size: 4 plus the padding draw, for a data challenge raised to the 90th
// percentile of recent data sizes (within [base, mtu + 4]; mtu + 4 without samples), and always
// within `frame_limit`. The padding's range is computed in 32 bits, so 0..65535 is a range of
// 65536 and never a division by zero.
size_t challenge_size(bool data, const std::optional<PaddingBounds>& padding, uint32_t random,
                      uint32_t mtu, const std::optional<uint16_t>& p90, size_t frame_limit);

// The element of rank ceil(0.9 n) (1 = smallest) of n samples; none without samples.
std::optional<uint16_t> size_percentile_90(std::span<const uint16_t> sizes);

class RoadDrainIo {
 public:
  virtual ~RoadDrainIo() = default;
  // Time since the set's creation.
  virtual Nanos now() = 0;
  // The operating system's random source.
  virtual uint32_t random_u32() = 0;
  // The peer's log label.
  virtual std::string_view label() = 0;
  // The tunnel's current session is usable (present, below the message ceiling).
  virtual bool session_usable() = 0;
  // An initiation of this side awaits its response.
  virtual bool initiation_pending() = 0;
  // Challenge sizing: the device MTU, its padding range, the tunnel's recent data sizes and the
  // peer's frame-size limit.
  virtual uint32_t device_mtu() = 0;
  virtual std::optional<PaddingBounds> padding() = 0;
  virtual std::optional<uint16_t> recent_size_p90() = 0;
  virtual size_t frame_limit() = 0;
  // The tunnel writes a datagram into `out`; 0 when it produces none.
  virtual size_t seal_challenge(uint32_t token, size_t frame_size, std::span<uint8_t> out) = 0;
  virtual size_t seal_initiation(std::span<uint8_t> out) = 0;
  virtual size_t seal_keepalive(std::span<uint8_t> out) = 0;
  // Sends one datagram on a road with a datagram class (nothing when the road has no target).
  virtual void send_on_road(RoadIndex road, uint8_t cls, std::span<const uint8_t> datagram) = 0;
  // A udp road with an address became current: the peer's endpoint follows it.
  virtual void follow_road_address(const SocketAddr& address) = 0;
  virtual void reset_mtu_ladder() = 0;
};

void drain_road_actions(RoadSet& s, RoadDrainIo& io);

}  // namespace zq::device::roads
