// The runtime's road-event queue: what the driver learned of the exit peer's roads, as 16-bit
// codes its owner drains once per turn. The driver appends under the queue's own short lock; the
// owner takes everything queued without waiting on the driver's work.
//
// A code's low byte says what happened, its high byte carries the one argument:
//   0 open, 1 close, 7 check       the road id (saturated at 254)
//   2 current                      the new current road's kind (RoadKind)
//   3 exhausted                    0
//   4 udp policed                  0
//   5 udp family                   the IPv6 flag in bit 0, the carried flag in bit 1
//   6 judged                       the road id (saturated at 254)
//   8 quiet                        1: the roads sent nothing for 5 s, 0: they send again
//   255 end                        the drain stops after it; what follows waits for the next one
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "device/roads/road_event_sink.h"

namespace zq::carrier {

// The road set's own event kinds keep their numbers; the driver adds quiet, and end.
enum class RoadCode : uint8_t {
  Open = static_cast<uint8_t>(device::roads::RoadEventKind::Open),
  Close = static_cast<uint8_t>(device::roads::RoadEventKind::Close),
  Current = static_cast<uint8_t>(device::roads::RoadEventKind::Current),
  Exhausted = static_cast<uint8_t>(device::roads::RoadEventKind::Exhausted),
  UdpPoliced = static_cast<uint8_t>(device::roads::RoadEventKind::UdpPoliced),
  UdpFamily = static_cast<uint8_t>(device::roads::RoadEventKind::UdpFamily),
  Judged = 6,  // the kind the driver also takes (kRoadEventJudged, command_channel.h)
  Check = static_cast<uint8_t>(device::roads::RoadEventKind::Check),
  Quiet = 8,
  End = 255,
};

inline constexpr uint16_t road_code(RoadCode what, uint8_t arg = 0) {
  return static_cast<uint16_t>(static_cast<uint16_t>(arg) << 8 | static_cast<uint8_t>(what));
}
inline constexpr uint8_t road_code_kind(uint16_t code) { return static_cast<uint8_t>(code); }
inline constexpr uint8_t road_code_arg(uint16_t code) { return static_cast<uint8_t>(code >> 8); }
// A road id as a code's argument.
inline constexpr uint8_t road_code_id(uint64_t id) {
  return id < 254 ? static_cast<uint8_t>(id) : uint8_t{254};
}

class RoadEventQueue {
 public:
  // The queue keeps the newest codes: an owner that stopped draining loses the oldest ones, and
  // the driver never waits or grows without bound.
  static constexpr size_t kCapacity = 256;

  void push(uint16_t code);
  // Every code queued, in order, up to the first end code, which is taken and left out.
  std::vector<uint16_t> drain();
  // The codes dropped because the queue was full, since the start.
  uint64_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::deque<uint16_t> codes_;
  uint64_t dropped_ = 0;
};

}  // namespace zq::carrier
