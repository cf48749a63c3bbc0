/*
 * Runs the trial of one road as the next current road, and the switch that follows. start_trial
 * records the trial and opens the road; begin_road_trial then waits for a session, arms a 2 s
 * deadline, or sends a challenge. trial_clock moves the trial through its Opening, Challenging and
 * Deadline phases while on_trial_signal feeds it answers, and judge_trial_rtt decides whether an
 * upgrade is worth taking. switch_to_road makes the road current, drains the old road and the
 * other search roads, and re-arms the timer that upgrade_clock waits on.
 */
#include "device/roads/road_trial.h"

#include <algorithm>
#include <cmath>

#include "base/saturating.h"
#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"

namespace zq::device::roads {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// Backoff grows with the penalty count, not with switch failures.
void penalise(Road& r) {
  r.penalised = true;
  r.backoff = backoff_for(r.penalties);
}

// Ranks the latest round trip, falling back to the minimum when none is recorded.
std::optional<uint32_t> latest_rank(const Road& r) {
  return rtt_rank_ms(r.rtt_last ? r.rtt_last : r.rtt_min);
}
}  // namespace

void end_trial(RoadSet& s, std::optional<RoadIndex> keep) {
  if (!s.trial) return;
  const RoadIndex t = s.trial->road;
  s.trial.reset();
  // switch_to_road passes the new current road as keep, so that road survives the end of its
  // trial.
  if (!keep || *keep != t) reset_road(s, t);
}

void start_trial(RoadSet& s, Nanos now, size_t ri, TrialStart start) {
  // An invalid index leaves any running trial in place.
  if (!s.valid(ri)) return;
  const auto r8 = static_cast<RoadIndex>(ri);
  Trial t;
  t.started_at = now;
  t.upgrade = start.upgrade;
  t.road = r8;
  s.trial = t;
  Road& r = s.road(r8);
  // A non-upgrade trial reuses a draining road: an opened one starts its trial at once, and an
  // unopened one goes back to Opening with state_at set to now, so its opening timeout counts from
  // here.
  if (!start.upgrade && r.state == RoadState::Draining) {
    r.tried = true;
    if (r.opened) {
      begin_road_trial(s, now, ri);
    } else {
      r.state = RoadState::Opening;
      r.state_at = now;
    }
    return;
  }
  open_road(s, now, ri);
}

void begin_road_trial(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  // When idle, the trial and any failover are dropped; a failover that had no current road leaves
  // reeval_pending set.
  if (is_idle(s, now)) {
    const bool failover_without_current = s.failover && !s.current;
    end_trial(s);
    s.failover.reset();
    if (failover_without_current) s.reeval_pending = 1;
    return;
  }
  Road& r = s.roads[ri];
  r.state = RoadState::Candidate;
  // trial_clock holds the trial in its Opening phase while no usable session exists.
  if (!s.usable_session) {
    s.queue(ActionKind::Resend, static_cast<RoadIndex>(ri));
    return;
  }
  if (!s.challenge_capable) {
    arm_trial_deadline(s, now, ri);
    return;
  }
  // Challenging lasts one long_rtt_timeout; trial_clock judges an unanswered challenge, while a
  // probe reply moves the trial to its deadline.
  r.last_challenge = now;
  if (!r.pending_since) r.pending_since = now;
  s.queue(ActionKind::Challenge, static_cast<RoadIndex>(ri), 1);
  if (s.trial) {
    s.trial->phase = TrialPhase::Challenging;
    s.trial->phase_at = sat_add(now, long_rtt_timeout(r));
  }
}

void arm_trial_deadline(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  // The deadline phase lasts 2 s; first_answer is cleared and deadline_base set, so only answers
  // and sends from now on count in it.
  const Nanos at = sat_add(now, seconds(2));
  if (s.trial) {
    s.trial->phase = TrialPhase::Deadline;
    s.trial->phase_at = at;
    s.trial->first_answer.reset();
    s.trial->deadline_base = now;
  }
  s.roads[ri].marked_at = now;
  if (s.current) s.queue(ActionKind::Duplicate, static_cast<RoadIndex>(ri), 0, 0, at);
  // For non-upgrade trials this call sends nothing.
  send_trial_challenge(s, now, ri);
}

void send_trial_challenge(RoadSet& s, Nanos now, size_t ri) {
  if (!s.trial || s.trial->road != ri || !s.trial->upgrade || !s.challenge_capable ||
      !s.usable_session || !s.current) {
    return;
  }
  Road& r = s.roads[ri];
  r.last_challenge = now;
  if (!r.pending_since) r.pending_since = now;
  const bool first = !s.trial->last_challenge;
  s.trial->last_challenge = now;
  // unanswered_since keeps the oldest challenge not yet covered by a probe reply; on_trial_signal
  // advances or clears it.
  if (!s.trial->unanswered_since) s.trial->unanswered_since = now;
  s.queue(ActionKind::Challenge, static_cast<RoadIndex>(ri), 1);
  if (first) {
    // Both roads answer the same moment's challenge, so their round trips compare fairly.
    Road& c = s.road(*s.current);
    c.last_challenge = now;
    if (!c.pending_since) c.pending_since = now;
    s.queue(ActionKind::Challenge, *s.current, 1);
  }
}

void abandon_trial(RoadSet& s, Nanos now, bool upgrade, size_t ri) {
  s.trial.reset();
  close_road(s, now, ri);
  // Only a failover trial rechecks the current road after abandoning.
  if (!upgrade && s.failover) check_current_road(s, now);
}

void trial_clock(RoadSet& s, Nanos now) {
  if (!s.trial) return;
  Trial& tr = *s.trial;
  const RoadIndex ti = tr.road;
  Road& t = s.road(ti);
  // Losing the usable session sends the trial back to Opening once, clearing pending_since and
  // queueing one Resend; later steps wait there until begin_road_trial can run again.
  if (!s.usable_session) {
    if (tr.phase != TrialPhase::Opening) {
      tr.phase = TrialPhase::Opening;
      t.pending_since.reset();
      s.queue(ActionKind::Resend, ti);
    }
    return;
  }
  switch (tr.phase) {
    case TrialPhase::Opening:
      if (t.state == RoadState::Candidate) begin_road_trial(s, now, ti);
      return;
    case TrialPhase::Challenging: {
      if (now < tr.phase_at) return;
      const bool upgrade = tr.upgrade;
      // An unanswered upgrade challenge on UDP penalises the road the first time and marks UDP as
      // policed if the road was already penalised; other trials close without a penalty.
      if (upgrade && t.is_udp()) {
        if (t.penalised) {
          mark_udp_policed(s, now);
        } else {
          penalise(t);
        }
      }
      s.trial.reset();
      close_road(s, now, ti);
      if (!upgrade && s.failover) check_current_road(s, now);
      return;
    }
    case TrialPhase::Deadline:
      break;
  }
  const bool confirm_watch = tr.upgrade && s.challenge_capable;
  // Upgrade trials with challenges watch the confirm deadline, and all others watch the road's
  // resend deadline.
  OptTime d = confirm_watch ? confirm_deadline(s) : resend_deadline(t);
  if (tr.first_answer && d && now >= *d) {
    // It answered and then stopped answering.
    remember_road_address(s, ti);
    penalise(t);
    abandon_trial(s, now, tr.upgrade, ti);
    return;
  }
  if (now < tr.phase_at) {
    // Before the deadline, an upgrade trial re-sends its challenge whenever the last one has
    // waited past confirm_wait.
    if (confirm_watch && !(tr.last_challenge && now < confirm_wait(t, *tr.last_challenge))) {
      send_trial_challenge(s, now, ti);
    }
    return;
  }
  // An upgrade trial counts as answered only after its first answer has held for answer_hold;
  // other trials count from the first answer.
  const bool answered =
      tr.first_answer && (!tr.upgrade || now >= sat_add(*tr.first_answer, answer_hold(t)));
  // When challenges have gone unanswered past answer_wait after a first answer, the step ends
  // without judging or abandoning.
  if (tr.first_answer && confirm_watch && tr.unanswered_since &&
      now >= answer_wait(t, *tr.unanswered_since)) {
    return;
  }
  if (answered) {
    judge_trial_rtt(s, now, ti);
    return;
  }
  // Time remains if nothing was sent since the deadline was armed, or if the resend deadline is
  // still ahead.
  const bool has_time = !(t.last_tx && *t.last_tx >= tr.deadline_base) ||
                        (resend_deadline(t) && now < *resend_deadline(t));
  // A failover trial is re-armed for another 2 s while it is within 10 s of the failover start.
  if (!tr.upgrade && s.failover && now < sat_add(s.failover->started_at, seconds(10)) && has_time) {
    arm_trial_deadline(s, now, ti);
    return;
  }
  abandon_trial(s, now, tr.upgrade, ti);
}

void on_trial_signal(RoadSet& s, Nanos now, size_t ri, RoadSignal kind) {
  if (!s.trial || s.trial->road != ri) return;
  Trial& tr = *s.trial;
  Road& r = s.roads[ri];
  const bool deadline = tr.phase == TrialPhase::Deadline;
  // Data and sends are measured from the deadline start in the Deadline phase, and from the trial
  // start otherwise.
  const Nanos base = deadline ? tr.deadline_base : tr.started_at;
  // A fresh probe reply answers a send made since the deadline was armed, in an upgrade trial with
  // a current road.
  const bool fresh = kind == RoadSignal::ProbeReply && tr.upgrade && deadline && s.current &&
                     r.answered_send && *r.answered_send >= tr.deadline_base;
  // If the reply covers the oldest unanswered challenge, the unanswered mark moves to the last
  // challenge when that one is newer than the answered send; otherwise it clears.
  if (fresh && tr.unanswered_since && *r.answered_send >= *tr.unanswered_since) {
    if (tr.last_challenge && *r.answered_send < *tr.last_challenge) {
      tr.unanswered_since = tr.last_challenge;
    } else {
      tr.unanswered_since.reset();
    }
  }
  const bool data = kind == RoadSignal::Confirmed || kind == RoadSignal::Packet;
  const bool sent_since = r.last_tx && *r.last_tx >= base;
  if (data && !sent_since) return;
  bool counts = fresh || data;
  // When the search is exhausted, or under strict liveness during a failover, a pending
  // reevaluation or with no current road, only Confirmed counts.
  if (s.exhausted && kind != RoadSignal::Confirmed) counts = false;
  if (s.strict_liveness && kind != RoadSignal::Confirmed &&
      (s.failover || s.reeval_pending != 0 || !s.current)) {
    counts = false;
  }
  if (counts) {
    // With no current road, a counted signal switches at once; in the deadline phase it starts or
    // continues the hold before judging; in earlier phases it arms the deadline.
    if (!s.current) {
      switch_to_road(s, now, ri);
    } else if (deadline) {
      if (!tr.first_answer) tr.first_answer = now;
      if (now >= sat_add(*tr.first_answer, answer_hold(r))) judge_trial_rtt(s, now, ri);
    } else {
      arm_trial_deadline(s, now, ri);
    }
    return;
  }
  // An uncounted probe reply still ends the Challenging phase.
  if (kind == RoadSignal::ProbeReply && tr.phase == TrialPhase::Challenging) {
    arm_trial_deadline(s, now, ri);
  }
}

TrialVerdict judge_trial_rtt(RoadSet& s, Nanos now, size_t ri) {
  // An invalid index changes nothing.
  if (!s.valid(ri)) return TrialVerdict::Slow;
  // Only an upgrade trial on this road, with a current road, is compared; every other call
  // switches at once.
  if (!s.trial || s.trial->road != ri || !s.trial->upgrade) {
    switch_to_road(s, now, ri);
    return TrialVerdict::Switched;
  }
  if (!s.current) {
    switch_to_road(s, now, ri);
    s.log_switch(s.switch_trigger, "done");
    return TrialVerdict::Switched;
  }
  const Road& c = s.road(*s.current);
  Road& r = s.roads[ri];
  auto cur = latest_rank(c);
  auto mine = latest_rank(r);
  // A lower class is better, and a road of equal or worse class is slow. A better-class road is
  // slow when its rank exceeds both f times and 40 over the current rank. With current 20 and
  // class under 3 the limit is max(30, 60) = 60, so 61 is slow; with current 300 and class 3 or
  // more it is max(600, 340) = 600. A missing rank leaves it not slow.
  const double f = c.road_class < 3 ? 1.5 : 2.0;
  bool slow = r.road_class >= c.road_class;
  if (!slow && cur && mine) {
    slow = double(*mine) > std::max(f * double(*cur), double(*cur) + 40.0);
  }
  if (slow) {
    s.trial.reset();
    reset_road(s, ri);
    // Backoff comes from the failure count before this failure is added.
    r.backoff = backoff_for(r.switch_failures);
    r.switch_failures = sat_inc(r.switch_failures);
    s.log_switch(s.switch_trigger, "slow");
    return TrialVerdict::Slow;
  }
  switch_to_road(s, now, ri);
  s.log_switch(s.switch_trigger, "done");
  return TrialVerdict::Switched;
}

namespace {
// Settles the other roads a finished search tried. An answered UDP candidate not yet challenged
// since it went pending is challenged now, if a challenge may go out. A UDP road with such a
// challenge keeps draining, with that challenge as its drain challenge for drain_confirmations to
// judge. A UDP road of a different family from the new road drains as a family test; the rest
// drain if the search asked for it and are reset otherwise.
void drain_search_roads(RoadSet& s, Nanos now, RoadIndex d, const Search& se) {
  const Road& dr = s.road(d);
  const bool idle = is_idle(s, now);
  for (RoadIndex ci : se.tried) {
    if (ci == d) continue;
    Road& c = s.road(ci);
    if (c.is_udp() && c.state == RoadState::Candidate && c.answered && c.pending_since &&
        !c.challenged_since_pending() && s.usable_session && s.challenge_capable &&
        !s.udp_policed && !idle) {
      c.last_challenge = now;
      c.drain_challenge_at = now;
      s.queue(ActionKind::Challenge, ci, 1);
    }
    bool keep = se.drain_others;
    if (c.is_udp() && c.challenged_since_pending()) {
      keep = true;
      c.drain_challenge_at = c.last_challenge;
    }
    if (c.is_udp() && dr.is_udp() && c.family != kFamilyNone && dr.family != kFamilyNone &&
        c.family != dr.family) {
      // Kept draining to learn whether its family carries UDP at all.
      c.family_test = true;
      drain_road(s, now, ci);
    } else if (keep) {
      drain_road(s, now, ci);
    } else {
      reset_road(s, ci);
    }
  }
}
}  // namespace

void switch_to_road(RoadSet& s, Nanos now, size_t di) {
  if (!s.valid(di)) return;
  const auto d = static_cast<RoadIndex>(di);
  // from_trial needs a current road being replaced; only then is the new road's penalty cleared.
  const bool trial_on_d = s.trial && s.trial->road == d;
  const bool from_trial = s.current && trial_on_d;
  const bool upgrade_won = trial_on_d && s.trial->upgrade;
  conclude_udp_failure(s, now, d);
  const std::optional<RoadIndex> o = s.current;
  s.current = d;

  // Leaving an upgrade-chosen road within 300 s during a failover counts as a failed switch for it
  // and sets early_count to 3, which stops early upgrade retries; leaving it otherwise clears its
  // failures.
  if (s.last_choice.chosen_at && d != s.last_choice.road && s.valid(s.last_choice.road)) {
    Road& c = s.road(s.last_choice.road);
    if (s.failover && now < sat_add(*s.last_choice.chosen_at, seconds(300))) {
      s.log_switch(s.switch_trigger, "dwell");
      c.backoff = backoff_for(c.switch_failures);
      c.switch_failures = sat_inc(c.switch_failures);
      s.early_count = 3;
    } else {
      c.switch_failures = 0;
    }
  }
  // Only an upgrade win records chosen_at, so only such a road is judged by the dwell rule when it
  // is left; the win also re-enables early retries.
  if (upgrade_won) {
    s.last_choice = LastChoice{d, now};
    s.early_count = 0;
  } else {
    s.last_choice = LastChoice{d, std::nullopt};
  }
  // The left road and the failover start gate revert_check in the step; they are recorded only
  // when a failover moves away from a current road.
  if (o && s.failover && d != *o) {
    s.left = LeftRoad{now, s.failover->started_at, *o};
  } else {
    s.left.left_at.reset();
  }
  end_trial(s, d);
  if (s.search) {
    // The search is copied and cleared before its roads drain.
    const Search se = *s.search;
    s.search.reset();
    drain_search_roads(s, now, d, se);
  }
  if (o && *o != d) {
    drain_road(s, now, *o);
    if (s.failover && s.road(*o).is_udp() && !s.road(d).is_udp()) {
      // A failover from UDP to a non-UDP road has drain_checks challenge the old UDP road 5 s
      // later.
      s.road(*o).drain_check_at = sat_add(now, seconds(5));
    }
  }
  Road& dr = s.road(d);
  dr.state = RoadState::Current;
  dr.marked_at = now;
  if (from_trial) dr.penalised = false;
  s.failover.reset();
  s.loss_check_at.reset();
  s.silence_pending = s.data_challenge = s.exhausted = s.gated = false;
  s.has_switched = true;
  // A new current UDP v6 road, alongside any other UDP v4 road, sets family_pref to 0 and queues
  // one UdpFamily action.
  if (dr.is_udp() && dr.is_v6()) {
    for (RoadIndex i = 0; i < s.road_count; ++i) {
      if (i != d && s.road(i).is_udp() && s.road(i).family == kFamilyV4) {
        s.family_pref = 0;
        s.queue(ActionKind::UdpFamily, 1, 1);
        break;
      }
    }
  }
  s.queue(ActionKind::Current, d);
  s.queue(ActionKind::Resend, d);
  s.queue(ActionKind::Kick, d);
  arm_retry_timer(s, now);
}

void drain_road(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  RoadList noted;
  // Draining roads are noted before anything changes.
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    if (s.road(i).state == RoadState::Draining) noted.push(i);
  }
  // Draining to a stream road resets every draining Tcp or Meet road.
  if (s.roads[ri].is_stream()) {
    for (RoadIndex i : noted) {
      RoadKind k = s.road(i).kind;
      if (k == RoadKind::Tcp || k == RoadKind::Meet) reset_road(s, i);
    }
  }
  std::optional<RoadIndex> earliest;
  size_t live = 0;
  for (RoadIndex i : noted) {
    if (!s.road(i).in_use()) continue;
    ++live;
    if (!earliest || s.road(i).state_at < s.road(*earliest).state_at) earliest = i;
  }
  // With two or more noted roads still in use, the one whose drain ends soonest is reset.
  if (live >= 2 && earliest) reset_road(s, *earliest);
  Road& r = s.roads[ri];
  r.state = RoadState::Draining;
  // A drain lasts 10 s, and drain_ends resets the road once state_at passes. Any drain check is
  // cleared, so a caller that wants one must set it afterwards.
  r.state_at = sat_add(now, seconds(10));
  r.drain_check_at.reset();
}

void arm_retry_timer(RoadSet& s, Nanos now) {
  bool better = false;
  if (s.current) {
    const uint8_t cls = s.road(*s.current).road_class;
    for (const Road& r : s.road_span()) {
      // A better road is any non-removed road of lower class, leaving out direct UDP roads while
      // UDP is policed.
      if (!r.removed && r.road_class < cls && !(s.udp_policed && r.is_direct_udp())) better = true;
    }
  }
  Nanos delay;
  if (better && s.early_count < 3) {
    s.next_trigger = Trigger::Early;
    // Early retries wait 120 s, 240 s, then 480 s as early_count goes 0, 1, 2; after that, or with
    // no better road, the jittered window delay is used.
    delay = seconds(120) * (1 << s.early_count);
    ++s.early_count;
  } else {
    s.next_trigger = Trigger::Window;
    delay = window_retry_delay(s);
  }
  s.retry_at = sat_add(now, delay);
}

Nanos window_retry_delay(RoadSet& s) {
  const uint64_t z = splitmix64_next(s.rng);
  // The top 53 bits give u in [0, 1), and the delay is 900 s scaled by 0.8 to 1.2, so u = 0.5
  // gives 900 s.
  const double u = double(z >> 11) * 0x1.0p-53;
  const double secs = 900.0 * (1.0 + 0.2 * (2.0 * u - 1.0));
  return Nanos(static_cast<int64_t>(secs * 1e9));
}

void upgrade_clock(RoadSet& s, Nanos now) {
  if (now < s.retry_at || !s.current || s.failover || s.trial || s.search || s.exhausted ||
      !s.challenge_capable) {
    return;
  }
  if (now > sat_add(s.last_activity, seconds(1))) return;  // waits for traffic
  const Trigger fired = s.next_trigger;
  const bool early = fired == Trigger::Early;
  // The timer is re-armed before picking, so a failed pick waits for the next timer.
  arm_retry_timer(s, now);
  auto pick = pick_candidate_road(s, now, early ? PickMode::EarlyUpgrade : PickMode::WindowUpgrade,
                                  s.road(*s.current).road_class);
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.road(i);
    if (pick && i == *pick) continue;
    // Every road but the pick loses one backoff step, except penalised roads in early mode.
    if (early && r.penalised) continue;
    if (r.backoff > 0) --r.backoff;
  }
  if (!pick) return;
  Road& r = s.road(*pick);
  // Picking a penalised road raises its penalty count and its backoff ahead of the trial.
  if (r.penalised) {
    r.penalties = sat_inc(r.penalties);
    r.backoff = backoff_for(r.penalties);
  }
  s.switch_trigger = fired;
  start_trial(s, now, *pick, {.upgrade = true});
}

}  // namespace zq::device::roads
