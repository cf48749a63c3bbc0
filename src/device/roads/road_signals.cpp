/*
 * Turns an incoming road signal into road and set state. on_road_signal updates the road's receive
 * instants and RTT samples through update_road, then the exhaustion, handshake-expectation and
 * session-hold records. For the current road it settles the pending loss check and any failover
 * through liveness_answer and failover_resolved. It then routes the signal to the trial or to
 * search_proof, which may switch roads, and always ends with a scheduler step. liveness_probe_due
 * is called separately and paces liveness probes from the same set state.
 */
#include "device/roads/road_signals.h"

#include <algorithm>

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_step.h"
#include "device/roads/road_trial.h"

namespace zq::device::roads {

namespace {
using std::chrono::seconds;

void clear_losses(RoadSet& s) {
  for (Road& r : s.road_span()) r.loss.reset();
}

void lower_rtt_min(Road& r, Nanos sample) {
  r.rtt_min = r.rtt_min ? std::min(*r.rtt_min, sample) : sample;
}

// Only Confirmed, Packet, Handshake without an RTT and ProbeReply take an RTT sample. A NewLedger
// signal and a handshake carrying its own RTT return early.
void update_road(Road& r, Nanos now, RoadSignal kind, OptTime handshake_rtt, bool is_current) {
  if (kind == RoadSignal::NewLedger) {
    r.last_rx = r.last_traffic = now;
    // Only the current road's oldest unanswered send counts as answered by a ledger.
    if (is_current) r.pending_since.reset();
    return;
  }
  if (kind == RoadSignal::Handshake && handshake_rtt) {
    r.last_rx = now;
    r.pending_since.reset();
    r.answered = true;
    lower_rtt_min(r, *handshake_rtt);
    r.rtt_last = *handshake_rtt;
    return;
  }
  r.last_rx = now;
  // The sample is measured from the oldest unanswered send, or from the outstanding probe for a
  // probe reply. Example: pending_since 100 ms and now 340 ms lower rtt_min to at most 240 ms.
  const OptTime pending = r.pending_since;
  r.pending_since.reset();
  const OptTime send = (kind == RoadSignal::ProbeReply && r.probe_sent) ? r.probe_sent : pending;
  if (send && *send <= now) lower_rtt_min(r, now - *send);
  switch (kind) {
    case RoadSignal::Confirmed:
      r.last_confirmed = r.last_traffic = now;
      break;
    case RoadSignal::Handshake:
      r.answered = true;
      break;
    case RoadSignal::ProbeReply: {
      // Without an outstanding probe, the reply is taken to answer the last challenge.
      const OptTime answered = r.probe_sent ? r.probe_sent : r.last_challenge;
      r.probe_sent.reset();
      r.answered_send = answered;
      if (answered && *answered <= now) r.rtt_last = now - *answered;
      break;
    }
    case RoadSignal::Packet:
      r.last_traffic = now;
      break;
    case RoadSignal::NewLedger:
      break;
  }
}

// Runs only for the current road, after update_road has stamped the signal's instants.
void liveness_answer(RoadSet& s, Nanos now, RoadIndex ri, RoadSignal kind) {
  const Road& r = s.road(ri);
  const bool recent = confirmed_recently(r, now);
  if (s.loss_check_at) {
    // A data loss check survives a non-probe signal while the road confirmed data recently.
    const bool stays = s.loss_check_data && kind != RoadSignal::ProbeReply && recent;
    if (!stays) {
      s.loss_check_at.reset();
      if (kind != RoadSignal::Confirmed) {
        // A confirm check answered while data is recent escalates to a data challenge. Any other
        // answer marks silence pending from now.
        if (!s.loss_check_data && recent) {
          s.data_challenge = true;
        } else {
          s.silence_pending = true;
          s.last_answer = now;
          s.data_challenge = false;
        }
      }
    }
  }
  if (s.failover && failover_resolved(s, now, ri, kind)) cancel_repair(s);
  // Without challenge support, plain packets and ledgers count as liveness answers.
  if ((kind == RoadSignal::Packet || kind == RoadSignal::NewLedger) && !s.challenge_capable) {
    s.silence_pending = true;
    s.data_challenge = false;
    s.last_answer = now;
  }
}

// During a search: does this signal prove road r, and may it become current now?
bool search_proof(RoadSet& s, Nanos now, RoadIndex ri, RoadSignal kind) {
  Search& se = *s.search;
  Road& r = s.road(ri);
  bool proves = false;
  // A probe reply proves the road only as the answer to the current sweep's challenge, and only
  // while some tried udp road is stuck: it answered a handshake, never confirmed data and was
  // challenged since its oldest pending send.
  if (kind == RoadSignal::ProbeReply) {
    bool watched = false;
    for (RoadIndex i : se.tried) {
      const Road& u = s.road(i);
      if (u.is_udp() && u.answered && !u.last_confirmed && u.challenged_since_pending()) {
        watched = true;
        break;
      }
    }
    proves = watched && se.sweep.names(ri) && r.last_challenge == se.sweep.at && !s.exhausted;
  } else if (kind == RoadSignal::Confirmed || kind == RoadSignal::Packet) {
    // Traffic proves the road only if the road sent since the search began. While exhausted, only
    // confirmed data proves it.
    proves =
        r.last_tx && *r.last_tx >= se.started_at && !(s.exhausted && kind != RoadSignal::Confirmed);
  }
  if (!proves) return false;
  // Under strict liveness, unconfirmed proof is accepted only with a settled current road.
  if (s.strict_liveness && kind != RoadSignal::Confirmed &&
      !(s.current && !s.failover && s.reeval_pending == 0)) {
    return false;
  }
  // A policed direct udp road is refused while any non-udp road is in use.
  if (r.is_direct_udp() && s.udp_policed) {
    for (const Road& o : s.road_span()) {
      if (!o.is_udp() && o.in_use()) return false;
    }
  }
  if (r.penalised) {
    bool rival = false;
    for (RoadIndex i : se.tried) {
      const Road& o = s.road(i);
      if (i != ri && !o.penalised && o.in_use()) rival = true;
    }
    if (rival) {
      // A late answer cleared the wait's instant: the wait starts again from this proof.
      if (!se.penalty_wait.names(ri) || !se.penalty_wait.at) se.penalty_wait = RoadMark{ri, now};
      // Example: rtt_min 500 ms gives a 1.5 s hold. A proof at 10 s starts the wait, and proofs
      // before 11.5 s are refused.
      if (now < sat_add(*se.penalty_wait.at, answer_hold(r))) return false;
    }
  }
  return true;
}
}  // namespace

void on_road_signal(RoadSet& s, Nanos now, size_t ri, RoadSignal kind) {
  // Losses are dropped when the scheduler has not stepped for over 5 s.
  if (now - s.last_step > seconds(5)) clear_losses(s);
  const OptTime handshake_rtt = s.handshake_rtt;
  // The recorded handshake RTT is consumed by this signal even when the road is then ignored.
  s.handshake_rtt.reset();
  if (!s.valid(ri)) return;
  const auto r8 = static_cast<RoadIndex>(ri);
  Road& r = s.road(r8);
  if (!r.in_use()) return;

  // Taken before update_road, which clears pending_since that the deadline may depend on.
  const OptTime late_after = resend_deadline(r);
  update_road(r, now, kind, handshake_rtt, s.is_current(r8));
  // A late answer restarts the failover's traffic hold and the penalty wait.
  if (late_after && now >= *late_after) {
    if (s.is_current(r8) && s.failover) s.failover->first_traffic_at.reset();
    if (s.search && s.search->penalty_wait.names(r8)) s.search->penalty_wait.at.reset();
  }

  if (kind == RoadSignal::Confirmed) {
    s.last_activity = now;
    s.silence_pending = false;
    if (s.is_current(r8) && s.trial && !s.trial->upgrade &&
        s.trial->phase == TrialPhase::Deadline) {
      s.road(s.trial->road).pending_since.reset();
    }
  } else if (kind == RoadSignal::Handshake) {
    s.handshake_seen = true;
    s.last_handshake = now;
    if (s.search) {
      const SearchExpect e = s.search->expect;
      s.search->expect.state = 2;
      // The expectation is consumed by any handshake. The udp road is suspected only when the
      // handshake came through the expected other road and the udp road has never received.
      if (e.state == 1 && s.valid(e.udp_road) && !s.road(e.udp_road).last_rx && e.via == r8) {
        // The handshake went through another road while the udp road stayed silent.
        s.udp_suspect = true;
        s.udp_suspect_mask |= uint8_t(1u << e.udp_road);
      }
    }
  }

  // Traffic on a blocked session moves the hold base. Exhaustion ends only if a handshake followed
  // it.
  if (s.session_blocked && (kind == RoadSignal::Packet || kind == RoadSignal::NewLedger)) {
    if (s.blocked_at_send) s.hold_base = now;
    if (s.exhausted && s.last_handshake && *s.last_handshake > s.exhausted_at) {
      end_exhaustion_by_signal(s);
    }
  }

  if (kind == RoadSignal::Confirmed && (!s.current || s.is_current(r8))) {
    if (s.exhausted && !s.exhaust_note) s.exhaust_note = s.exhausted_at;
    if (r.last_tx && *r.last_tx >= s.exhausted_at && (!r.loss || *r.loss <= 0.5)) {
      // Counts confirmed sends made after exhaustion on a road with loss at most 0.5, saturating.
      // More than five clear exhausted_shown.
      if (s.good_after_exhaust != UINT64_MAX) ++s.good_after_exhaust;
      if (s.good_after_exhaust > 5) s.exhausted_shown = false;
      if (s.exhausted) end_exhaustion_by_signal(s);
    }
  }

  if (s.is_current(r8)) liveness_answer(s, now, r8, kind);

  if (s.is_trial_road(r8)) {
    on_trial_signal(s, now, r8, kind);
  } else if (s.in_tried(r8) && search_proof(s, now, r8, kind)) {
    switch_to_road(s, now, r8);
  }
  // Runs after every valid, in-use signal, whether or not anything switched.
  road_scheduler_step(s, now);
}

// May record first traffic and confirmed_seen on the failover even when it returns false.
bool failover_resolved(RoadSet& s, Nanos now, size_t ri, RoadSignal kind) {
  if (!s.failover || !s.valid(ri)) return false;
  if (kind == RoadSignal::Handshake || kind == RoadSignal::ProbeReply) return false;
  // Under strict liveness, outside exhaustion, only confirmed data resolves.
  if (kind != RoadSignal::Confirmed && s.strict_liveness && !s.exhausted) return false;
  const Road& r = s.roads[ri];
  Failover& f = *s.failover;
  const Nanos hold = answer_hold(r);
  // quiet: no confirmed data in the last 3 s.
  const bool quiet = !(r.last_confirmed && now - *r.last_confirmed < seconds(3));
  const bool reopened = r.is_stream() && r.reopened_at && *r.reopened_at >= f.started_at;
  if (kind == RoadSignal::Confirmed) f.confirmed_seen = true;
  if ((kind == RoadSignal::Confirmed || kind == RoadSignal::Packet) && !f.first_traffic_at) {
    f.first_traffic_at = now;
  }
  // An unpenalised road may resolve at once: on a reopened stream road, or on traffic while no
  // confirmed data was seen or is recent.
  if (!r.penalised) {
    if (kind == RoadSignal::NewLedger && !f.confirmed_seen && quiet) return true;
    if (kind == RoadSignal::Packet && (reopened || (!f.confirmed_seen && quiet))) return true;
    if (kind == RoadSignal::Confirmed && reopened) return true;
  }
  // Otherwise traffic must have kept coming for answer_hold since its first arrival.
  return f.first_traffic_at && now >= sat_add(*f.first_traffic_at, hold);
}

std::optional<uint32_t> liveness_probe_due(RoadSet& s, Nanos now, ProbeKind kind) {
  LivenessProbes& p = s.probes;
  bool active;
  // Probes go 3 s apart for the first ten, then 20 s apart.
  Nanos spacing = p.probe_count < 10 ? Nanos(seconds(3)) : Nanos(seconds(20));
  Nanos base = s.exhausted ? s.last_reeval : p.probing_since;
  if (s.strict_liveness && !s.exhausted) {
    active = !s.current || s.failover || s.reeval_pending != 0;
    // On becoming active, counting restarts and the first probe may go 1 s from now.
    if (active && !p.probing_active) {
      p.probe_count = 0;
      p.last_probe_at.reset();
      p.burst_mark.reset();
      p.probing_since = now;
      spacing = seconds(3);
      base = now;
    }
    p.probing_active = active;
  } else {
    p.probing_active = false;
    active = s.exhausted;
    // While exhausted, up to 24 probes from the burst mark go 1 s apart, timed from the last
    // re-evaluation.
    if (s.exhausted && p.burst_mark && p.probe_count >= *p.burst_mark &&
        p.probe_count - *p.burst_mark <= 23) {
      spacing = seconds(1);
      base = s.last_reeval;
    }
  }
  if (!active) return std::nullopt;
  // A probe needs the session kind to match, no blocked session and 3 s without outgoing traffic.
  if (kind.with_session != s.usable_session || s.session_blocked) return std::nullopt;
  if (s.last_outgoing && now < sat_add(*s.last_outgoing, seconds(3))) return std::nullopt;
  if (p.last_probe_at && now < sat_add(*p.last_probe_at, spacing)) return std::nullopt;
  if (now < sat_add(base, seconds(1))) return std::nullopt;
  // Returns the probe's number, which saturates at UINT32_MAX.
  if (p.probe_count != UINT32_MAX) ++p.probe_count;
  p.last_probe_at = now;
  return p.probe_count;
}

}  // namespace zq::device::roads
