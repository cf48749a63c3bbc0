/*
 * Runs one connection race as a pure state machine. `conn_step` steps the lane race, turns its
 * Dial answers into candidates ordered by `candidate_order`, and collects the lanes to start. It
 * then takes at most one candidate to dial per pass and works out when to step again. Between
 * steps, the event functions feed resolver answers and dial results into the same ConnRace.
 * `decided` is set by the first connected dial or by `end_with`, which every ending passes
 * through.
 */
#include "engine_host/conn_race.h"

#include <algorithm>

#include "engine/engine_clock.h"

namespace zq::engine_host {

using engine::EngineTime;
using engine::FailureCode;

namespace {

bool lanes_running(const ConnRace& r) { return r.lanes && !r.lanes_over; }

// Each dial list is appended after any candidates still queued, so addresses from earlier answers
// are dialled first, and each list is interleaved IPv6 then IPv4.
void take_dial_list(ConnRace& r, const std::vector<IpAddress>& addresses) {
  for (const IpAddress& a : candidate_order(addresses)) r.candidates.emplace_back(a, r.port);
}

// Steps the lane race until it only waits: its dial lists join the candidates, its lanes are
// started by the caller.
void step_lanes(ConnRace& r, EngineTime now, ConnStep& out) {
  // Cleared on every pass so a wait time from an earlier pass never bounds this pass's
  // `wait_until`.
  r.lane_wait.reset();
  if (!lanes_running(r)) return;
  // Each answer but a wait changes the race, so this ends; the bound only guards the invariant.
  for (int guard = 0; guard < 64; ++guard) {
    const engine::LaneStep s = engine::lane_step(*r.lanes, now);
    if (const auto* dial = std::get_if<engine::lane::Dial>(&s)) {
      take_dial_list(r, dial->addresses);
    } else if (const auto* start = std::get_if<engine::lane::StartLane>(&s)) {
      out.start_lanes.push_back(start->target);
    } else if (const auto* wait = std::get_if<engine::lane::WaitUntil>(&s)) {
      // A wait of kNoWait leaves `lane_wait` empty, so the next step time comes only from the loop
      // pass, the deadline and the stagger.
      if (wait->at != engine::kNoWait) r.lane_wait = wait->at;
      return;
    } else {
      // Any other answer ends the lane race: no more addresses are taken, though candidates
      // already queued are still dialled.
      r.lanes_over = true;
      return;
    }
  }
}

ConnStep end_with(ConnRace& r, FailureCode code) {
  r.decided = true;
  ConnStep out;
  out.end = code;
  return out;
}

}  // namespace

ConnRace new_host_race(engine::LaneRace lanes, uint16_t port, EngineTime deadline) {
  ConnRace r;
  r.lanes = std::move(lanes);
  r.port = port;
  r.deadline = deadline;
  return r;
}

ConnRace new_literal_race(const IpAddress& address, uint16_t port, EngineTime deadline) {
  ConnRace r;
  r.port = port;
  r.deadline = deadline;
  r.candidates.emplace_back(address, port);
  r.lanes_over = true;
  return r;
}

std::vector<IpAddress> candidate_order(const std::vector<IpAddress>& addresses) {
  std::vector<IpAddress> v6, v4, out;
  for (const IpAddress& a : addresses) (a.v6 ? v6 : v4).push_back(a);
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

ConnStep conn_step(ConnRace& r, EngineTime now, bool cancelled, bool network_changed) {
  if (cancelled) return end_with(r, FailureCode::ClosedByEngine);
  if (network_changed) return end_with(r, FailureCode::ReuseGone);
  ConnStep out;
  step_lanes(r, now, out);
  // Checked after the lanes have stepped. It ends as DeadlinePassed once any dial started,
  // otherwise as ResolveFailed, since no address was ever tried.
  if (now >= r.deadline)
    return end_with(r,
                    r.dials_started > 0 ? FailureCode::DeadlinePassed : FailureCode::ResolveFailed);
  // Nothing is left to dial, to wait for, or to learn from the lanes. With no dial ever started
  // the name gave no address; otherwise every dial failed, and the race reports Reset if any was
  // refused or reset.
  if (!lanes_running(r) && r.candidates.empty() && r.dials_in_flight == 0) {
    if (r.dials_started == 0) return end_with(r, FailureCode::ResolveFailed);
    return end_with(r, r.refused_or_reset ? FailureCode::Reset : FailureCode::DeadlinePassed);
  }
  // A dial goes when none is in flight, or once 250 ms have passed since the last one. For
  // example, with the last dial at 1,000 and one still in flight, a step at 1,100 waits and the
  // next dial goes at 1,250.
  if (!r.candidates.empty() && (r.dials_in_flight == 0 || !r.last_dial ||
                                now >= engine::sat_add(*r.last_dial, kDialStagger))) {
    out.dial = r.candidates.front();
    r.candidates.pop_front();
    r.last_dial = now;
    ++r.dials_started;
    ++r.dials_in_flight;
  }
  // The next step is the earliest of now + 50, the deadline, the next stagger slot and the lane
  // wait, but never before now. For example, now 1,100, last dial 1,000 and deadline 5,000 give
  // 1,150.
  EngineTime at = std::min(engine::sat_add(now, kLoopPass), r.deadline);
  if (!r.candidates.empty()) at = std::min(at, engine::sat_add(*r.last_dial, kDialStagger));
  if (r.lane_wait) at = std::min(at, *r.lane_wait);
  out.wait_until = std::max(at, now);
  return out;
}

void conn_system_answer(ConnRace& r, const std::optional<std::vector<IpAddress>>& addresses,
                        EngineTime now) {
  if (!r.lanes) return;
  engine::system_answer(*r.lanes, addresses, now);
}

engine::LaneAnswerResult conn_lane_answer(ConnRace& r, size_t target,
                                          std::span<const engine::AnswerRecord> records,
                                          EngineTime now) {
  if (!r.lanes) return {};
  return engine::lane_answer(*r.lanes, target, records, now);
}

void conn_lane_failed(ConnRace& r, size_t target, EngineTime now) {
  if (r.lanes) engine::reset_lane(*r.lanes, target, now);
}

bool conn_dial_connected(ConnRace& r, const SocketAddr& peer) {
  // The count drops even after the race is decided, so late connections still leave
  // `dials_in_flight` correct.
  if (r.dials_in_flight > 0) --r.dials_in_flight;
  if (r.decided) return false;
  r.decided = true;
  r.winner = peer;
  return true;
}

void conn_dial_failed(ConnRace& r, const IoError& error) {
  if (r.dials_in_flight > 0) --r.dials_in_flight;
  ++r.dials_failed;
  if (error.kind == IoErrorKind::ConnectionRefused || error.kind == IoErrorKind::ConnectionReset)
    r.refused_or_reset = true;
  // Every address so far failed while the lanes may still find others: let them.
  if (r.dials_failed == r.dials_started && r.candidates.empty() && lanes_running(r))
    engine::reopen_race(*r.lanes);
}

}  // namespace zq::engine_host
