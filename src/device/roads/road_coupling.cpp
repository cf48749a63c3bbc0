/*
 * Chooses which road each send of a peer goes on and keeps the road set in step with the peer's
 * tunnel. sync_roads_with_tunnel copies the session's state into the set and lowers the gate
 * unless the hold still applies. on_outgoing_data runs the work that was deferred while idle and,
 * while gated or exhausted, a throttled reevaluate. road_scheduler_poll steps the scheduler, names
 * the primary road and any duplicate, and books the sends in the loss window and on the roads.
 */
#include "device/roads/road_coupling.h"

#include "base/saturating.h"
#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_step.h"

namespace zq::device::roads {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Nanos kHoldFor = seconds(120);

void clear_idle_tried_marks(RoadSet& s) {
  for (Road& r : s.road_span()) {
    if (r.state == RoadState::Idle || r.state == RoadState::Failed) r.tried = false;
  }
}

// Whole seconds since `at`.
int64_t whole_seconds_since(Nanos now, Nanos at) {
  // Truncates: 2.9 s gives 2, so the "> 2" test below needs three whole seconds.
  return std::chrono::duration_cast<seconds>(sat_sub(now, at)).count();
}

// Step (c) of the re-evaluation: is the current road overdue?
void recheck_current(RoadSet& s, Nanos now) {
  if (s.failover || !s.current) return;
  const Road& c = s.road(*s.current);
  // An unpenalised current road whose confirmation is missing or three or more whole seconds old,
  // but which saw traffic under 12 s ago, is left alone; every other case fails over once
  // check_deadline has passed.
  if (!c.penalised) {
    const bool confirm_stale = !c.last_confirmed || whole_seconds_since(now, *c.last_confirmed) > 2;
    if (confirm_stale && c.last_traffic && whole_seconds_since(now, *c.last_traffic) < 12) return;
  }
  const OptTime due = check_deadline(s, c, now);
  if (due && now >= *due) {
    // When the peer is idle, start_failover returns without touching loss_check_at, so the pending
    // check is dropped here first.
    s.loss_check_at.reset();
    start_failover(s, now, {});
  }
}

void reevaluate(RoadSet& s, Nanos now) {
  if (s.search) {
    if (!pick_candidate_road(s, now, PickMode::Search)) clear_idle_tried_marks(s);
    // Probes count as fresh while no handshake was seen and no tried road has received anything.
    // With two or more tried roads and none overdue, the search is still waiting for answers and
    // only the current road is rechecked.
    bool fresh = !s.handshake_seen;
    for (RoadIndex r : s.search->tried) {
      if (s.valid(r) && s.road(r).last_rx) fresh = false;
    }
    bool overdue = false;
    for (RoadIndex r : s.search->tried) overdue = overdue || road_probe_overdue(s, r, now, fresh);
    if (s.search->tried.size() >= 2 && !overdue) {
      if (s.current) recheck_current(s, now);
      return;
    }
    if (!s.current) {
      promote_candidate(s, now, {});
      return;
    }
    recheck_current(s, now);
    return;
  }
  if (!s.failover) clear_idle_tried_marks(s);
  if (s.current) {
    recheck_current(s, now);
    return;
  }
  // Inside a failover without a current road, only a gate with no trial running is given up, by
  // cancelling the repair and promoting; otherwise the failover goes on.
  if (s.failover) {
    if (!(s.gated && !s.trial)) return;
    cancel_repair(s);
  }
  clear_probe_marks_and_promote(s, now);
}

// Now is before t, or at most 500 ms after it, or the road was marked no later than t.
bool passes_age_rule(const RoadSet& s, RoadIndex r, Nanos now, Nanos t) {
  if (!s.valid(r)) return false;
  // With t equal to now the road passes; with t 600 ms old it passes only if it was marked at or
  // before t.
  if (now < t || now - t <= milliseconds(500)) return true;
  const OptTime& marked = s.road(r).marked_at;
  return marked && *marked <= t;
}

std::optional<RoadIndex> primary_road(const RoadSet& s) {
  // During a trial without a current road only the trial road counts, and only while it is still a
  // Candidate; no other open candidate is chosen then.
  if (s.current) return s.current;
  if (s.trial) {
    if (s.road(s.trial->road).state == RoadState::Candidate) return s.trial->road;
    return std::nullopt;
  }
  return best_open_candidate(s);
}

std::optional<RoadIndex> duplicate_candidate(const RoadSet& s, Nanos now) {
  // With a current road, a copy goes only to the trial road during its Deadline phase. Without
  // one, it goes only before the search's second deadline, once the best open candidate was
  // challenged since turning pending or is past its resend deadline, and only to a second road
  // that is still a Candidate.
  if (s.current) {
    if (s.trial && s.trial->phase == TrialPhase::Deadline && now < s.trial->phase_at)
      return s.trial->road;
    return std::nullopt;
  }
  if (!s.search) return std::nullopt;
  const RoadMark& second = s.search->second_deadline;
  if (!second.road || !second.at || now >= *second.at) return std::nullopt;
  const auto first = best_open_candidate(s);
  if (!first) return std::nullopt;
  const Road& f = s.road(*first);
  const OptTime resend = resend_deadline(f);
  if (!(f.challenged_since_pending() || (resend && now >= *resend))) return std::nullopt;
  if (!s.valid(*second.road) || s.road(*second.road).state != RoadState::Candidate)
    return std::nullopt;
  return second.road;
}

void mark_sent(Road& r, Nanos now, uint64_t count) {
  r.last_tx = now;
  if (!r.pending_since) r.pending_since = now;
  r.sent_count = zq::sat_add(r.sent_count, count);
}

void update_expect(RoadSet& s, bool use, RoadIndex h, bool duplicate) {
  SearchExpect& e = s.search->expect;
  const Road* road = use ? &s.road(h) : nullptr;
  // State 0, recording the road: a tried udp road that has received nothing is used without a copy
  // while udp is not policed. State 1: a send on no road or a non-udp road after state 0. Anything
  // else gives state 2.
  if (use && !duplicate && s.search->tried.contains(h) && road->is_udp() && !road->last_rx &&
      !s.udp_policed) {
    e.udp_road = h;
    e.state = 0;
  } else if ((!use || !road->is_udp()) && e.state == 0) {
    e.state = 1;
  } else {
    e.state = 2;
  }
  e.via = h;
}
}  // namespace

bool TunnelView::blocked() const {
  // A pending exchange blocks and a finished one does not. A classical session is blocked under
  // mode 2 and, under mode 1, until data has been received.
  if (!usable()) return false;
  if (pq_state == 1) return true;
  if (pq_state == 2) return false;
  if (pq_mode == 2) return true;
  if (pq_mode == 1) return !received_data;
  return false;
}

void sync_roads_with_tunnel(RoadSet& s, const TunnelView& t, Nanos now) {
  const bool usable = t.usable();
  const bool blocked = t.blocked();
  s.initiation_pending = t.initiation_pending;
  s.tunnel_deadline_open = t.retry_deadline && t.tunnel_now < *t.retry_deadline;
  if (!usable && s.stall_since && s.current) s.failover_request = true;
  s.usable_session = usable;
  if (usable) {
    s.last_usable = now;
    if (!blocked) s.hold_base.reset();
  }
  const bool seen_before = s.session_blocked_seen;
  if (blocked) {
    s.session_blocked_seen = true;
  } else if (usable) {
    s.session_blocked_seen = false;
  }
  s.session_blocked = blocked;
  const bool carries = usable && !blocked;
  // A session that is blocked, or unusable after having been blocked, keeps the gate for 120 s
  // from hold_base unless exhausted. When a session carries data its gate ends and the search-wait
  // and failover clocks restart from now.
  if (!(carries || (!usable && !seen_before))) {
    if (s.hold_base && now < sat_add(*s.hold_base, kHoldFor) && !s.exhausted) return;
  }
  if (s.gated && carries) {
    if (s.search) s.search->waiting_since.reset();
    if (s.failover) s.failover->started_at = now;
  }
  s.gated = false;
}

void on_outgoing_data(RoadSet& s, Nanos now) {
  s.last_activity = now;
  s.last_outgoing = now;
  // Value 1 forces a failover and value 2 clears probe marks and promotes. The flag is zeroed
  // before acting, so the work runs only once.
  const uint8_t deferred = s.reeval_pending;
  s.reeval_pending = 0;
  if (deferred == 1) {
    start_failover(s, now, {.forced = true});
  } else if (deferred == 2) {
    clear_probe_marks_and_promote(s, now);
  }
  if (!s.gated && !s.exhausted) return;
  if (now < sat_add(s.last_reeval, seconds(1))) return;
  s.last_reeval = now;
  reevaluate(s, now);
}

PollResult road_scheduler_poll(RoadSet& s, Nanos now, PollMode mode, Nanos t, uint64_t count,
                               PollOptions options) {
  if (mode == PollMode::Data) {
    s.blocked_at_send = s.session_blocked;
    const OptTime outgoing = s.last_outgoing;
    on_outgoing_data(s, now);
    if (options.keep_outgoing) s.last_outgoing = outgoing;
    if (s.search && !s.exhausted && !s.search->waiting_since) s.search->waiting_since = now;
  }
  road_scheduler_step(s, now);

  PollResult out;
  const auto h = primary_road(s);
  out.use_road = h && passes_age_rule(s, *h, now, t);
  if (h) out.road = *h;
  const auto dup = duplicate_candidate(s, now);
  if (dup && passes_age_rule(s, *dup, now, t) && !(out.use_road && *dup == out.road)) {
    out.duplicate = true;
    out.duplicate_road = *dup;
  }

  // The loss window stays attributable only while every send goes to one road without a copy; a
  // copy, a send on no road or a change of road marks it mixed.
  if (out.duplicate || !out.use_road) {
    s.window_mixed = true;
  } else if (!s.window_road) {
    s.window_road = out.road;
  } else if (*s.window_road != out.road) {
    s.window_mixed = true;
  }
  add_sends(s, now, count);

  if (mode == PollMode::Initiation && s.search)
    update_expect(s, out.use_road, out.road, out.duplicate);
  // Only data sends mark roads as sent; an initiation instead starts the chosen road's pending
  // clock while there is no current road or no usable session.
  if (mode == PollMode::Data) {
    if (out.use_road) mark_sent(s.road(out.road), now, count);
    if (out.duplicate) mark_sent(s.road(out.duplicate_road), now, count);
  }
  if (mode == PollMode::Initiation && (!s.current || !s.usable_session) && out.use_road) {
    Road& r = s.road(out.road);
    if (!r.pending_since) r.pending_since = now;
  }
  return out;
}

}  // namespace zq::device::roads
