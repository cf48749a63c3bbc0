// The coupling of a road set with the peer's tunnel: the session mirror the scheduler decides
// from, the outgoing-data clock with the work the idle gate deferred, and the poll that names the
// road (and the duplicate road) of each send. Same I/O contract as road_set.h; the tunnel is seen
// only through the small read-only view below, so that these rules are tested without one.
#pragma once

#include <cstdint>
#include <limits>

#include "device/roads/road_set.h"

namespace zq::device::roads {

// What the coupling reads of the tunnel. `retry_deadline` and `tunnel_now` are on the tunnel's
// own clock.
struct TunnelView {
  bool has_session = false;  // the current session slot holds a session
  uint64_t message_counter = 0;
  uint64_t message_ceiling = std::numeric_limits<uint64_t>::max();
  uint8_t pq_state = 0;  // the session's exchange: 0 classical, 1 pending, 2 done
  uint8_t pq_mode = 0;   // the tunnel's: 0 off, 1 respond, 2 require
  bool received_data = false;
  bool initiation_pending = false;  // an initiation of this side awaits its response
  OptTime retry_deadline;
  Nanos tunnel_now{0};

  bool usable() const { return has_session && message_counter < message_ceiling; }
  // The session exists but does not carry data yet (false without a usable session).
  bool blocked() const;
};

void sync_roads_with_tunnel(RoadSet& s, const TunnelView& t, Nanos now);

// The peer sends data: the idle gate's clocks, the deferred work, and while gated or exhausted
// a re-evaluation at most once a second.
void on_outgoing_data(RoadSet& s, Nanos now);

enum class PollMode : uint8_t { Data = 0, Initiation = 1, Other = 2 };

struct PollResult {
  bool use_road = false;
  RoadIndex road = 0;
  bool duplicate = false;
  RoadIndex duplicate_road = 0;
};

// Which road carries a send of `count` datagrams (and which carries its copy). `reference` is
// the instant the send was decided (every caller passes now).
struct PollOptions {
  // Leaves the outgoing-data clock as it was: the probe tick's polls are not the peer's data.
  bool keep_outgoing = false;
};
PollResult road_scheduler_poll(RoadSet& s, Nanos now, PollMode mode, Nanos reference,
                               uint64_t count, PollOptions options = {});

}  // namespace zq::device::roads
