// The carrier's reading of the device's road status, in one place for the driver and the path
// watch. The device names its flags after its own rules; the carrier's names, and the bytes
// they travel as, are these:
//   held        <- exhausted      (further attempts held after a failure episode)
//   alert       <- repairing      (the set's second trouble flag)
//   quiet       <- idle           (nothing for 5 s)
//   recent      <- data_recent    (activity within 5 s)
//   long_silent <- hold_stale     (more than 65 s of silence)
//   current_kind <- current_kind  (255 when there is no current road)
//   handshaken, pq_state <- handshake_known, tunnel_state (filled by the adapter)
//   a row's round-trip tag: 1 when the device gave a round-trip time, else 0 (this device never
//   gives 2, "pass over").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/roads/road_list.h"

namespace zq::carrier {

struct RoadSnapshotRow {
  uint32_t rtt_tag = 0;  // 0 none, 1 present, 2 pass over
  uint32_t rtt_ms = 0;
  std::string state;
  uint64_t road_id = 0;
  uint8_t kind = 0;
};

struct RoadSnapshot {
  std::vector<RoadSnapshotRow> rows;
  uint8_t held = 0;
  uint8_t alert = 0;
  uint8_t quiet = 0;
  uint8_t handshaken = 0;
  uint8_t recent = 0;
  uint8_t long_silent = 0;
  uint8_t current_kind = 255;
  uint8_t pq_state = 255;
};

inline RoadSnapshot read_road_snapshot(const device::roads::RoadStatus& st) {
  RoadSnapshot s;
  s.rows.reserve(st.rows.size());
  for (const auto& r : st.rows) {
    s.rows.push_back(RoadSnapshotRow{r.rtt_ms ? 1u : 0u, r.rtt_ms.value_or(0), std::string(r.state),
                                     r.id, static_cast<uint8_t>(r.kind)});
  }
  s.held = st.exhausted;
  s.alert = st.repairing;
  s.quiet = st.idle;
  s.handshaken = st.handshake_known;
  s.recent = st.data_recent;
  s.long_silent = st.hold_stale;
  s.current_kind = st.current_kind ? static_cast<uint8_t>(*st.current_kind) : 255;
  s.pq_state = st.tunnel_state;
  return s;
}

}  // namespace zq::carrier
