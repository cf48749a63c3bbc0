// What a road set tells the carrier runtime: one small record per event, posted through the sink
// the runtime gave the set when it attached the roads.
#pragma once

#include <cstdint>

namespace zq::device::roads {

enum class RoadEventKind : uint8_t {
  Open = 0,
  Close = 1,
  Current = 2,
  Exhausted = 3,
  UdpPoliced = 4,
  UdpFamily = 5,
  Check = 7,
};

// open, close, current and check carry the road id in `value`; current its kind in `info`; udp
// policed the hold in whole seconds (`value`) and nanoseconds (`extra`); udp family v6 in
// `info` and carried in `flag`. Fields an event does not use stay zero.
struct RoadEvent {
  uint8_t kind = 0;
  uint8_t info = 0;
  uint8_t flag = 0;
  uint64_t value = 0;
  uint32_t extra = 0;
  bool operator==(const RoadEvent&) const = default;
};

// The runtime's end of the channel. Posting never blocks on the runtime's work and never fails
// visibly: the implementation takes only its own lock, and a runtime that has stopped drops the
// event. It must never call back into the device (the poster holds a peer lock).
class RoadEventSink {
 public:
  virtual ~RoadEventSink() = default;
  virtual void post_road_event(const RoadEvent& event) = 0;
};

}  // namespace zq::device::roads
