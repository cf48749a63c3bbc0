/*
 * Advances a road set one tick. It first drops per-road loss samples after a gap of over 5 s
 * between steps, tracks how long an initiation has been pending inside a usable session, and lifts
 * UDP policing once it expires. It then runs its phases in a fixed order: opening timeouts, drain
 * checks, drain judgements, drain ends and the idle sweep come before the search, loss, trial and
 * failover clocks. A queued failover request is served after the current road check and before the
 * stall resend and the upgrade clock.
 */
#include "device/roads/road_step.h"

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_trial.h"

namespace zq::device::roads {

namespace {
using std::chrono::seconds;

void opening_timeouts(RoadSet& s, Nanos now) {
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.road(i);
    if (r.state != RoadState::Opening || !opening_timed_out(r, now)) continue;
    // Under UDP policing a stream road that was slow to open gets one more chance per search.
    if (s.udp_policed && s.search && s.search->tried.contains(i) && r.is_stream() &&
        (s.exhausted || !s.search->stream_retry_used)) {
      // Once the search is exhausted the retry is not used up, so each slow stream road is retried
      // again; clearing tried lets the search pick the road anew.
      if (!s.exhausted) s.search->stream_retry_used = true;
      reset_road(s, i);
      r.tried = false;
      continue;
    }
    // Every other timed-out opening road counts as a failure.
    on_road_failed(s, now, i);
  }
}

void drain_checks(RoadSet& s, Nanos now) {
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.road(i);
    // drain_check_at is armed by switch_to_road 5 s after a failover from a UDP road to a non-UDP
    // one; clearing it here makes it fire once.
    if (r.state != RoadState::Draining || !r.drain_check_at || now < *r.drain_check_at) continue;
    r.drain_check_at.reset();
    if (s.usable_session && s.challenge_capable && !s.udp_policed && !is_idle(s, now)) {
      r.last_challenge = now;
      if (!r.pending_since) r.pending_since = now;
      // Recording the drain challenge lets drain_confirmations tell it apart from any later
      // challenge on the same road.
      r.drain_challenge_at = now;
      s.queue(ActionKind::Challenge, i, 1);
    }
  }
}

void drain_confirmations(RoadSet& s, Nanos now) {
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.road(i);
    if (r.state != RoadState::Draining || !r.is_udp()) continue;
    if (!r.answered && !r.last_confirmed) continue;
    // Only a road whose latest challenge is still its drain challenge is judged, and only once
    // long_rtt_timeout has passed since that challenge.
    if (!r.challenged_since_pending() || r.drain_challenge_at != r.last_challenge) continue;
    if (now < sat_add(*r.last_challenge, long_rtt_timeout(r))) continue;
    // The road carried before and now leaves its drain challenge unanswered.
    remember_road_address(s, i);
    s.udp_suspect = true;
    // One bit per road index in the suspect mask.
    s.udp_suspect_mask |= uint8_t(1u << i);
    if (s.current) conclude_udp_failure(s, now, s.current);
    reset_road(s, i);
  }
}

void drain_ends(RoadSet& s, Nanos now) {
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.road(i);
    if (r.state != RoadState::Draining || now < r.state_at) continue;
    // A family-test road that received nothing in its drain queues a UdpFamily action naming its
    // family, 1 for v6 and 0 for v4; a silent v6 test also sets family_pref to 1.
    const bool silent_test = r.family_test && !r.last_rx;
    reset_road(s, i);
    if (silent_test) {
      if (r.is_v6()) s.family_pref = 1;
      s.queue(ActionKind::UdpFamily, r.is_v6() ? 1 : 0, 0);
    }
  }
}

void idle_sweep(RoadSet& s, Nanos now) {
  if (!s.search || !is_idle(s, now)) return;
  // Stream roads that never carried a datagram are closed; the first such road and every later
  // one are exactly the stream roads without a send.
  const RoadList copy = s.search->tried;
  for (RoadIndex i : copy) {
    Road& r = s.road(i);
    if (!r.is_stream() || r.last_tx) continue;
    reset_road(s, i);
    r.tried = false;
  }
}

void prune_challenges(RoadSet& s, Nanos now) {
  // Entries are pruned from the front only, so this relies on challenge times being queued oldest
  // first; anything 60 s old or older goes.
  while (!s.challenges.empty() && now - s.challenges.front() >= seconds(60)) {
    s.challenges.pop_front();
  }
}

void stall_resend(RoadSet& s, Nanos now) {
  if (!s.stall_since || !s.current || now < sat_add(*s.stall_since, seconds(10))) return;
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.road(i);
    if ((r.state == RoadState::Draining || r.state == RoadState::Candidate) && r.opened &&
        r.resend_base != s.stall_since) {
      r.resend_base = s.stall_since;
      s.queue(ActionKind::Resend, i);
      return;
    }
  }
}
}  // namespace

void road_scheduler_step(RoadSet& s, Nanos now) {
  // A gap of over 5 s between steps discards every road's loss samples.
  if (now - s.last_step > seconds(5)) {
    for (Road& r : s.road_span()) r.loss.reset();
  }
  s.last_step = now;
  // stall_since keeps the first step of an unbroken stretch in which a usable session still has an
  // initiation pending.
  if (s.usable_session && s.initiation_pending) {
    if (!s.stall_since) s.stall_since = now;
  } else {
    s.stall_since.reset();
  }
  if (s.udp_policed && s.policed_until && now >= *s.policed_until) s.udp_policed = false;
  opening_timeouts(s, now);
  drain_checks(s, now);
  drain_confirmations(s, now);
  drain_ends(s, now);
  idle_sweep(s, now);
  if (s.search) search_clock(s, now);
  loss_check_expiry(s, now);
  if (s.trial) trial_clock(s, now);
  if (s.failover) failover_clock(s, now);
  if (s.current && s.left.left_at) revert_check(s, now);
  prune_challenges(s, now);
  current_road_check(s, now);
  if (s.failover_request) {
    s.failover_request = false;
    start_failover(s, now, {});
  }
  stall_resend(s, now);
  upgrade_clock(s, now);
}

}  // namespace zq::device::roads
