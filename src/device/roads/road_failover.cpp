/*
 * Decides when the current road counts as lost and what follows. current_road_check arms a loss
 * check, usually with a challenge, and loss_check_expiry treats an expired check as a loss.
 * on_current_road_lost first tries to go back to the road just left before start_failover begins a
 * failover. check_current_road and failover_clock pick trial roads until none is left; gate_hold
 * then either gates the set while the session is being made or exhausts it, possibly marking udp
 * as policed. All of them share the set's failover, trial, loss-check and exhaustion state.
 */
#include "device/roads/road_failover.h"

#include "base/clock.h"
#include "device/roads/road_search.h"
#include "device/roads/road_trial.h"

namespace zq::device::roads {

namespace {
using std::chrono::seconds;

uint8_t sat_count(size_t n) { return n > 255 ? 255 : static_cast<uint8_t>(n); }

void clear_current_liveness(RoadSet& s) {
  s.loss_check_at.reset();
  s.silence_pending = s.data_challenge = s.exhausted = s.gated = false;
}
}  // namespace

void current_road_check(RoadSet& s, Nanos now) {
  // A check is armed only for a current road in Current state, with no failover, exhaustion,
  // pending loss check or trial in its Deadline phase, once check_deadline has passed and the peer
  // is not idle.
  if (!s.current || s.failover || s.exhausted || s.loss_check_at) return;
  if (s.trial && s.trial->phase == TrialPhase::Deadline) return;
  const RoadIndex ci = *s.current;
  Road& c = s.road(ci);
  if (c.state != RoadState::Current) return;
  OptTime d = check_deadline(s, c, now);
  if (!d || now < *d || is_idle(s, now)) return;
  // Once silence_deadline has passed, a pending silence turns this and later challenges into data
  // challenges.
  if (s.silence_pending) {
    if (now < silence_deadline(s, c)) return;
    s.silence_pending = false;
    s.data_challenge = true;
  }
  // With six challenges recorded, no new check starts. Without challenge capability no challenge
  // is queued, but the loss check below is still armed.
  if (s.challenges.size() >= 6) return;
  if (s.challenge_capable) {
    s.queue(ActionKind::Challenge, ci, s.data_challenge ? 1 : 0);
    s.challenges.push(now);
    c.last_challenge = now;
    if (!c.pending_since) c.pending_since = now;
  }
  // The wait is one rtt_timeout, or long_rtt_timeout while the road's acks are overdue.
  s.loss_check_at = sat_add(now, ack_overdue(c) ? long_rtt_timeout(c) : rtt_timeout(c));
  s.loss_check_data = s.data_challenge;
}

void loss_check_expiry(RoadSet& s, Nanos now) {
  if (!s.loss_check_at || now < *s.loss_check_at) return;
  s.loss_check_at.reset();
  if (!is_idle(s, now)) on_current_road_lost(s, now);
}

void on_current_road_lost(RoadSet& s, Nanos now) {
  // The road left within the last 10 s is tried first; only when that fails is the current address
  // remembered and a failover started.
  if (revert_to_previous_road(s, now)) return;
  if (s.current) remember_road_address(s, *s.current);
  start_failover(s, now, {});
}

bool revert_to_previous_road(RoadSet& s, Nanos now) {
  if (!s.left.left_at) return false;
  const RoadIndex pi = s.left.road;
  if (!s.valid(pi) || s.road(pi).state != RoadState::Draining || s.is_current(pi) ||
      now >= sat_add(*s.left.left_at, seconds(10))) {
    s.left.left_at.reset();  // the chance is used up
    return false;
  }
  Road& p = s.road(pi);
  const Nanos since = s.left.failover_started_at;
  bool life;
  // Evidence of life since the failover began: none for a penalised road; in strict mode, when not
  // exhausted and not on a steady current road, a confirmation; otherwise any received datagram or
  // a reopen.
  if (p.penalised) {
    life = false;
  } else if (s.strict_liveness && !s.exhausted &&
             !(s.current && !s.failover && s.reeval_pending == 0)) {
    life = p.last_confirmed && *p.last_confirmed >= since;
  } else {
    life = (p.last_rx && *p.last_rx >= since) || (p.reopened_at && *p.reopened_at >= since);
  }
  if (!s.current || !life) return false;
  const RoadIndex ci = *s.current;
  s.left.left_at.reset();
  end_trial(s, pi);
  s.failover.reset();
  remember_road_address(s, ci);
  Road& c = s.road(ci);
  // The road being left is penalised with a backoff from its penalty count and closed, and the old
  // road takes over with Current, Resend and Kick queued for it.
  c.penalised = true;
  c.backoff = backoff_for(c.penalties);
  close_road(s, now, ci);
  conclude_udp_failure(s, now, pi);
  s.current = pi;
  p.state = RoadState::Current;
  p.marked_at = now;
  clear_current_liveness(s);
  s.queue(ActionKind::Current, pi);
  s.queue(ActionKind::Resend, pi);
  s.queue(ActionKind::Kick, pi);
  return true;
}

void revert_check(RoadSet& s, Nanos now) {
  if (!s.current || !s.left.left_at) return;
  const Road& c = s.road(*s.current);
  // Going back is tried once the current road's answer hold after its first unanswered send has
  // passed, while the peer is not idle.
  if (!c.pending_since || now < sat_add(*c.pending_since, answer_hold(c)) || is_idle(s, now)) {
    return;
  }
  revert_to_previous_road(s, now);
}

void start_failover(RoadSet& s, Nanos now, FailoverStart start) {
  if (s.failover) return;
  if (is_idle(s, now)) {
    // While idle no failover starts; without a current road the need is kept in reeval_pending,
    // which the next outgoing data turns into a forced failover.
    if (!s.current) s.reeval_pending = 1;
    return;
  }
  end_trial(s);
  s.loss_check_at.reset();
  for (Road& r : s.road_span()) r.tried = false;
  Failover f;
  f.started_at = now;
  f.was_exhausted = s.exhausted;
  // failover_clock calls check_current_road once this grace deadline passes.
  if (s.current && !start.forced && s.road(*s.current).is_stream()) {
    // A stream road gets one round trip of grace before a trial starts.
    f.deadline = sat_add(now, rtt_timeout(s.road(*s.current)));
    s.failover = f;
    return;
  }
  s.failover = f;
  check_current_road(s, now);
}

void check_current_road(RoadSet& s, Nanos now) {
  if (s.failover) s.failover->deadline.reset();
  if (is_idle(s, now)) {
    const bool failover_without_current = s.failover && !s.current;
    end_trial(s);
    s.failover.reset();
    if (failover_without_current) s.reeval_pending = 1;
    return;
  }
  std::optional<RoadIndex> pick;
  if (s.current) {
    const Road& c = s.road(*s.current);
    const bool plain = c.kind == RoadKind::Udp || c.kind == RoadKind::Transit;
    if (!s.challenge_capable && plain && !confirmed_recently(c, now) && c.last_traffic &&
        now - *c.last_traffic < seconds(12)) {
      cancel_repair(s);  // keepalives still arrive on it: alive
      return;
    }
    pick = pick_candidate_road(s, now, PickMode::Failover);
    // With a current road and no candidate, the failover stays open for failover_clock to retry;
    // without a current road the set goes to gate_hold.
    if (!pick) return;
  } else {
    pick = pick_candidate_road(s, now, PickMode::Failover);
    if (!pick) {
      gate_hold(s, now, ExhaustReason::AllFailed);
      return;
    }
  }
  start_trial(s, now, *pick, {});
}

void failover_clock(RoadSet& s, Nanos now) {
  if (!s.failover) return;
  const bool answering = s.trial && s.trial->phase == TrialPhase::Deadline &&
                         s.trial->first_answer && now < s.trial->phase_at;
  // For 10 s after the failover began, or while a trial's first answer is within its deadline,
  // only the stream grace deadline is served.
  if (answering || now < sat_add(s.failover->started_at, seconds(10))) {
    if (s.failover->deadline && now >= *s.failover->deadline) check_current_road(s, now);
    return;
  }
  std::optional<RoadIndex> pick;
  if (!is_idle(s, now)) pick = pick_candidate_road(s, now, PickMode::Failover);
  // A new pick replaces the running trial and restarts the failover clock from now.
  if (pick) {
    if (s.trial) {
      const RoadIndex t = s.trial->road;
      s.trial.reset();
      close_road(s, now, t);
    }
    s.failover->started_at = now;
    check_current_road(s, now);
    return;
  }
  // With no pick the set gates or exhausts, unless the failover began exhausted and the exhaustion
  // has since ended; then the repair is dropped.
  if (!s.failover->was_exhausted || s.exhausted) {
    gate_hold(s, now, ExhaustReason::Budget);
  } else {
    cancel_repair(s);
  }
}

void on_road_failed(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  const auto r = static_cast<RoadIndex>(ri);
  // A failed current road is closed and a forced failover started; inside a failover that has no
  // trial, the next candidate is picked.
  if (s.is_current(r)) {
    close_road(s, now, r);
    s.current.reset();
    s.loss_check_at.reset();
    if (!s.failover) {
      start_failover(s, now, {.forced = true});
    } else if (!s.trial) {
      check_current_road(s, now);
    }
    return;
  }
  if (s.is_trial_road(r)) {
    const bool upgrade = s.trial->upgrade;
    s.trial.reset();
    close_road(s, now, r);
    if (!upgrade && s.failover) check_current_road(s, now);
    return;
  }
  close_road(s, now, r);
}

void current_road_failing(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri) || !s.is_current(static_cast<RoadIndex>(ri))) return;
  if (s.roads[ri].state != RoadState::Current || s.failover || s.exhausted || is_idle(s, now)) {
    return;
  }
  s.loss_check_at.reset();
  on_current_road_lost(s, now);
}

void cancel_repair(RoadSet& s) {
  s.udp_suspect = false;
  s.udp_suspect_mask = 0;
  end_trial(s);
  s.failover.reset();
  s.gated = false;
}

void gate_hold(RoadSet& s, Nanos now, ExhaustReason reason) {
  // The set gates only within 120 s of hold_base while session_held and not exhausted, and the
  // reason is queued once per gating.
  if (session_held(s) && s.hold_base && now < sat_add(*s.hold_base, seconds(120)) && !s.exhausted) {
    // The session is still being made: hold back instead of giving up.
    if (!s.gated) {
      s.gated = true;
      s.last_reeval = now;
      s.hold_reasons.push(reason);
    }
    return;
  }
  s.gated = false;
  if (s.trial) {
    const RoadIndex t = s.trial->road;
    s.trial.reset();
    close_road(s, now, t);
  }
  size_t tried = 0, failed = 0;
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    const Road& r = s.road(i);
    const bool cur = s.is_current(i);
    if (cur || r.tried) ++tried;
    if (cur || r.state == RoadState::Failed) ++failed;
  }
  // Only a call made while not yet exhausted queues Exhausted, resets the probe schedule and may
  // mark udp policed; later calls only refresh the state below.
  if (!s.exhausted) {
    s.queue(ActionKind::Exhausted, static_cast<uint8_t>(reason), sat_count(tried),
            sat_count(failed));
    s.exhausted_at = now;
    s.good_after_exhaust = 0;
    s.exhausted_shown = true;
    s.probes.probe_count = 0;
    s.probes.last_probe_at.reset();
    s.probes.burst_mark.reset();
    // Udp counts as policed only when every road is udp and one of them answered and was sent on
    // but never confirmed, and not when the session was blocked at send under a hold.
    if (!(s.blocked_at_send && s.hold_base)) {
      bool all_udp = true;
      for (const Road& r : s.road_span()) all_udp = all_udp && r.is_udp();
      if (all_udp) {
        for (const Road& r : s.road_span()) {
          if (r.answered && r.last_tx && !r.last_confirmed) {
            mark_udp_policed(s, now);
            break;
          }
        }
      }
    }
    s.hold_base.reset();
  }
  s.failover.reset();
  s.loss_check_at.reset();
  s.exhausted = true;
  s.last_reeval = now;
  if (s.search) {
    s.search->started_at = now;
    s.search->waiting_since.reset();
  }
}

void end_exhaustion_by_signal(RoadSet& s) {
  s.exhausted = false;
  s.gated = false;
  if (s.search) s.search->waiting_since.reset();
  for (Road& r : s.road_span()) {
    if (r.state == RoadState::Failed) r.state = RoadState::Idle;
  }
}

void clear_exhaustion(RoadSet& s) {
  s.exhausted_shown = false;
  end_exhaustion_by_signal(s);
}

void mark_udp_policed(RoadSet& s, Nanos now) {
  int64_t hold = 3600;
  // Example: a first policing at T holds 3600 s and opens a repeat window until T + kDaySeconds;
  // another inside that window, or while still policed, holds kDaySeconds and leaves the window as
  // it was.
  if ((s.udp_policed && s.policed_until && now < *s.policed_until) ||
      (s.policed_repeat_until && now < *s.policed_repeat_until)) {
    hold = kDaySeconds;
  } else {
    s.policed_repeat_until = sat_add(now, seconds(kDaySeconds));
  }
  s.udp_policed = true;
  s.policed_until = sat_add(now, seconds(hold));
  s.queue(ActionKind::UdpPoliced, 0, 0, 0, seconds(hold));
}

void conclude_udp_failure(RoadSet& s, Nanos now, std::optional<RoadIndex> r) {
  const bool suspected = s.udp_suspect;
  s.udp_suspect = false;
  s.udp_suspect_mask = 0;
  // Suspicion ends on every call; it becomes policing only when the road concluded with is absent,
  // invalid or not udp.
  if (suspected && (!r || !s.valid(*r) || !s.road(*r).is_udp())) mark_udp_policed(s, now);
}

}  // namespace zq::device::roads
