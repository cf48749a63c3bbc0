// The road-set settings the runtime hands the attach, as the device's road set takes them. The
// set's clock starts at 0 at creation, so a remaining time is a deadline on that clock. The
// transports flag has no use in the device: only the runtime's outcome map reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "device/roads/road_set.h"

namespace zq::carrier {

struct AttachSettings {
  bool udp_policed = false;
  uint64_t policed_secs = 0;  // 0 when not policed
  std::optional<uint64_t> repeat_window_secs;
  uint64_t seed = 0;
  bool challenge_capable = true;  // always true from start
  bool transports = false;
};

// Seconds from a stored window as a time on the set's clock; a window beyond a century (a
// corrupt memory line) is held to one rather than overflowing the nanosecond clock.
inline std::chrono::nanoseconds window_secs(uint64_t secs) {
  constexpr uint64_t kCentury = 100ull * 365 * 24 * 3600;
  return std::chrono::seconds(static_cast<int64_t>(secs < kCentury ? secs : kCentury));
}

inline device::roads::RoadSetOptions road_set_options(const AttachSettings& a) {
  device::roads::RoadSetOptions o;
  o.challenge_capable = a.challenge_capable;
  if (a.udp_policed) o.policed_until = window_secs(a.policed_secs);
  if (a.repeat_window_secs) o.policed_repeat_until = window_secs(*a.repeat_window_secs);
  o.seed = a.seed;
  return o;
}

}  // namespace zq::carrier
