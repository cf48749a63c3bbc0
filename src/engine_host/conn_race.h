// The race of one resolution: it steps the lane race, orders the addresses it hands out, starts
// TCP dials staggered by 250 ms and decides how the resolution ends. A pure step over events and
// an injected time (engine milliseconds): the resolution loop carries the events in from its
// threads and carries the step's orders out.
//
// Each pass (`conn_step`) answers: the end of the race with its FailureCode, or the lanes to
// start, at most one address to dial and the time to step again at the latest.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "engine/dns_lanes.h"

namespace zq::engine_host {

inline constexpr engine::EngineTime kDialStagger = 250;
inline constexpr engine::EngineTime kLoopPass = 50;

struct ConnRace {
  std::optional<engine::LaneRace> lanes;  // none for an IP literal
  uint16_t port = 0;
  engine::EngineTime deadline = 0;
  std::deque<SocketAddr> candidates;  // in dial order, not yet dialled
  bool lanes_over = false;            // the lane race failed: no more addresses will come
  std::optional<engine::EngineTime> lane_wait;
  uint32_t dials_started = 0;
  uint32_t dials_in_flight = 0;
  uint32_t dials_failed = 0;
  bool refused_or_reset = false;
  std::optional<engine::EngineTime> last_dial;
  bool decided = false;
  std::optional<SocketAddr> winner;
};

// A race for a host name over its lane race, or for an IP literal (its one candidate).
ConnRace new_host_race(engine::LaneRace lanes, uint16_t port, engine::EngineTime deadline);
ConnRace new_literal_race(const IpAddress& address, uint16_t port, engine::EngineTime deadline);

// IPv6 and IPv4 interleaved, IPv6 first, then the rest of the longer list.
std::vector<IpAddress> candidate_order(const std::vector<IpAddress>& addresses);

struct ConnStep {
  std::optional<engine::FailureCode> end;  // the race is over with this code
  std::vector<size_t> start_lanes;         // lane targets to start
  std::optional<SocketAddr> dial;          // one dial to start now
  engine::EngineTime wait_until = 0;       // step again at this time, or at the next event
};

// `cancelled`: the stream's own cancel flag. `network_changed`: the resolution's network cancel
// flag is set and the generation moved on.
ConnStep conn_step(ConnRace& race, engine::EngineTime now, bool cancelled, bool network_changed);

// The events of the resolution's threads.
void conn_system_answer(ConnRace& race, const std::optional<std::vector<IpAddress>>& addresses,
                        engine::EngineTime now);
engine::LaneAnswerResult conn_lane_answer(ConnRace& race, size_t target,
                                          std::span<const engine::AnswerRecord> records,
                                          engine::EngineTime now);
void conn_lane_failed(ConnRace& race, size_t target, engine::EngineTime now);
// A dial connected: the first decides the race (true); later ones must close their sockets.
bool conn_dial_connected(ConnRace& race, const SocketAddr& peer);
void conn_dial_failed(ConnRace& race, const IoError& error);

}  // namespace zq::engine_host
