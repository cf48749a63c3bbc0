/*
 * Runs one peer's rotation state machine as steps over a RotationRecord, an observation snapshot,
 * a random source and a port chooser. Each effect is pushed as a RotationEvent for the caller to
 * carry out. rotation_tick_step runs once per tick: suspend test, then veto and relay overrides,
 * then the rules of the current phase. Validation answers and dial outcomes enter through
 * rotation_validation_answer, rotation_finish_step, rotation_validate_failed and
 * rotation_dial_failed. Budget, failure and clock holds are times in the record that gate dials
 * and bad-port reports. Two dial times per budget window are allowed before the peer is parked.
 */
#include "device/rotation/rotation_core.h"

#include <algorithm>

namespace zq::device {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using K = RotationEventKind;

// An unset hold is not running.
bool running(const std::optional<BootTime>& hold, BootTime now) { return hold && now < *hold; }

// Both dial times lie within the last 600 s.
bool budget_spent(const RotationRecord& rec, BootTime now) {
  // Spent only when both slots hold times younger than the window; any empty or older slot leaves
  // room for a dial.
  for (const auto& t : rec.dial_times)
    if (!t || now - *t >= kBudgetWindow) return false;
  return true;
}

// An empty slot, the first first; with both full, the older (the first on a tie).
void store_dial_time(RotationRecord& rec, BootTime now) {
  auto& d = rec.dial_times;
  if (!d[0]) {
    d[0] = now;
  } else if (!d[1]) {
    d[1] = now;
  } else {
    (*d[1] < *d[0] ? d[1] : d[0]) = now;
  }
}

// While budget_hold runs, settle and the settled rules leave this Budget off phase alone.
void park_in_budget(RotationRecord& rec, BootTime now) {
  rec.budget_hold = now + kBudgetHold;
  rec.state = OffPhase{RotationOff::Budget};
}

// T/2 + r milliseconds, r a random number below T.
Nanos jitter(Nanos interval, DialRandom& random) {
  // Works in whole milliseconds with T of at least 1 ms. For T = 60 s, t_ms is 60000 and r falls
  // below 60000, giving 30 s to 90 s. The modulo is applied only when the draw is too large.
  const int64_t t_ms =
      std::max<int64_t>(1, std::chrono::duration_cast<milliseconds>(interval).count());
  uint64_t r = random.next_u32();
  if (r >= static_cast<uint64_t>(t_ms)) r %= static_cast<uint64_t>(t_ms);
  return milliseconds(t_ms / 2 + static_cast<int64_t>(r));
}

// Settled with the quarter deadline, or without one when there is no T.
void settle_quarter(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                    DialRandom& random) {
  SettledPhase s;
  // Without T, next stays unset and no deadline is kept.
  if (obs.interval) s.next = quarter_deadline(now, *obs.interval, random);
  rec.state = s;
}

void fail_return_home(RotationRecord& rec, BootTime now) {
  // While this hold runs, rule c starts no other return-home validation.
  rec.failure_hold = now + kFailureHold;
  rec.state = OffPhase{RotationOff::Policy};
}

// True when a rescue is asked for.
bool rescue_rule(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                 RotationEvents& events) {
  // A rescue needs at least two initiations since the last handshake and a handshake attempt at
  // least kRescueAttempt old. The previous rescue must also be at least kRescueSpacing back. The
  // marker moves only when all three pass.
  if (obs.initiations_since_handshake < 2) return false;
  if (!obs.handshake_attempt_age || *obs.handshake_attempt_age < kRescueAttempt) return false;
  if (rec.rescue_marker && now - *rec.rescue_marker < kRescueSpacing) return false;
  rec.rescue_marker = now;
  rec.rescue_requested = true;
  // A Reset is pushed only when a primary exists.
  if (obs.has_primary) events.push(K::Reset);
  return true;
}

// Return without validation, straight to the home port. The off reason is kept as a byte and
// applied when the return completes or is given up.
void return_home(RotationRecord& rec, RotationOff reason, RotationEvents& events) {
  rec.returning_home = true;
  rec.pending_off_reason = static_cast<uint8_t>(reason);
  rec.return_attempts = 0;
  events.push(K::Home, rec.home_port);
}

// "Settle" of a peer without T under required obfuscation.
void settle(RotationRecord& rec, const RotationObservation& obs, BootTime now, DialRandom& random,
            DialChooser& chooser, RotationEvents& events) {
  if (rec.off_for(RotationOff::Budget) && running(rec.budget_hold, now)) return;
  rec.state = SettledPhase{};
  // Only a send-side stall dials here. The result is ignored: a refused choice leaves the peer
  // settled, and a spent budget parks it.
  if (!obs.handshake_in_progress() && send_side_stall(obs, now))
    (void)try_next_dial(rec, DialMode::StallSettled, obs.port_in_use, now, random, chooser, events);
}

void dialing_rules(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                   DialRandom& random, DialChooser& chooser, RotationEvents& events) {
  // A usable session with no handshake running means the dial worked; the dial check settles the
  // peer.
  if (obs.session_usable && !obs.handshake_in_progress()) {
    rotation_dial_check(rec, obs, now, random, events);
    return;
  }
  // Reached only from the Dialing case of the tick switch, so the phase is always present.
  DialingPhase& d = *rec.as<DialingPhase>();
  if (d.rung == 2) {
    // The fallback may be the very port that failed the first time: a rung 2 that brings no
    // session is judged as a settled peer is, so a later rescue dials another port. Neither
    // port is barred (the whole path may be down), but the rung-1 port is not drawn again at once.
    if (!obs.session_usable && rescue_rule(rec, obs, now, events) && d.fresh_chosen)
      rec.rescue_avoid = d.dial_port;
    return;
  }
  // Rung 1 gets kRungOneWait from the dial before the fallback is tried.
  if (now - d.since < kRungOneWait) return;
  const std::optional<uint16_t> port = chooser.choose(DialMode::Fallback, obs.port_in_use);
  // With no fallback port the peer stays in rung 1, and the next tick tries again.
  if (!port) return;
  rec.dial_rung = 2;
  // The rung-1 port stays: a quick session in rung 2 may prove it wrong.
  d.since = now;
  d.rung = 2;
  events.push(K::Rung, *port);
}

void validating_rules(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                      DialRandom& random, RotationEvents& events) {
  ValidatingPhase& v = *rec.as<ValidatingPhase>();
  // Timeline: wait until w, resend once between w and 2w, mark expired on the first tick after 2w,
  // and give up on the tick after that. With rtt 100 ms, 300 ms is clamped to w = 800 ms, so the
  // resend comes at 0.8 s and the expiry mark at 1.6 s or later.
  const Nanos w = validation_wait(obs.rtt);
  const Nanos e = now - v.since;
  if (e < w) return;
  if (e < 2 * w) {
    if (!v.resent) {
      v.resent = true;
      // Besides the port and both tokens, the event carries a flag that is 1 while the primary has
      // not answered.
      events.push(K::Resend, v.port_under_test, v.token_new, v.primary_answered ? 0 : 1,
                  v.token_primary);
    }
    return;
  }
  if (!v.expired) {
    v.expired = true;
    return;
  }
  // A copy, since the next steps replace the variant that v refers to.
  const ValidatingPhase was = v;
  events.push(K::DropSecondary);
  // A failed return home counts as a failed rotation and starts the failure hold.
  if (was.purpose == MovePurpose::ReturnHome) {
    ++rec.rotations_failed;
    fail_return_home(rec, now);
    return;
  }
  if (was.primary_answered) {
    // The port in use answered and the new one did not: the new port is at fault.
    if (!running(rec.clock_hold, now)) {
      ++rec.rotations_failed;
      events.push(K::BadPort, was.port_under_test);
    }
  } else {
    // Neither path answered, so no port is blamed.
    ++rec.rotations_inconclusive;
  }
  settle_quarter(rec, obs, now, random);
}

void provisional_rules(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                       DialRandom& random, RotationEvents& events) {
  ProvisionalPhase& p = *rec.as<ProvisionalPhase>();
  // Only the first data sent after the phase began is kept.
  if (!p.data_sent && obs.last_data_sent && *obs.last_data_sent > p.since)
    p.data_sent = obs.last_data_sent;
  if (!p.data_sent) {
    // Without data sent within kProvisionalQuiet, the move is judged by its outcome rules.
    if (now - p.since >= kProvisionalQuiet) rotation_dial_outcome(rec, obs, now, random, events);
    return;
  }
  // w is three round trips, but at least 1 s: rtt 500 ms gives 1.5 s. Once w has passed since that
  // send, one tick marks a miss and the next gives the move up as inconclusive.
  const Nanos w = obs.rtt ? std::max<Nanos>(3 * *obs.rtt, seconds(1)) : Nanos(seconds(1));
  if (now - *p.data_sent < w) return;
  if (!p.miss_mark) {
    p.miss_mark = true;
    return;
  }
  const ProvisionalPhase was = p;
  ++rec.rotations_inconclusive;
  // The previous port is demoted only while its flow still lingers.
  if (obs.previous_lingers) events.push(K::Demote, was.previous_port);
  if (was.purpose == MovePurpose::ReturnHome) {
    fail_return_home(rec, now);
  } else {
    settle_quarter(rec, obs, now, random);
  }
}

bool on_home(const RotationRecord& rec, const RotationObservation& obs) {
  // A peer with no port in use counts as on home.
  return !obs.port_in_use || *obs.port_in_use == rec.home_port;
}

// A settled or off phase.
void settled_rules(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                   DialRandom& random, DialChooser& chooser, RotationEvents& events) {
  // a. A pending return home owns the tick.
  if (rec.returning_home) {
    // The return is given up after at least two attempts with a handshake attempt old enough. An
    // out-of-range stored reason becomes Policy.
    if (rec.return_attempts >= 2 && obs.handshake_attempt_age &&
        *obs.handshake_attempt_age >= kRescueAttempt) {
      const uint8_t reason = rec.pending_off_reason;
      rec.state = OffPhase{reason < tunnel::kRotationOffReasons ? static_cast<RotationOff>(reason)
                                                                : RotationOff::Policy};
      rec.returning_home = false;
      rec.pending_off_reason = kNoOffReason;
      rec.return_attempts = 0;
      events.push(K::DropReturn);
    }
    return;
  }
  // b.
  if (!obs.session_usable) {
    // Without a usable session only the rescue rule applies; no move is made.
    rescue_rule(rec, obs, now, events);
    return;
  }
  const bool off_home = !on_home(rec, obs);
  // c.
  if (!obs.ladder_on || obs.vetoed) {
    rec.state = OffPhase{RotationOff::Policy};
    // Off home, the peer returns by validation when the peer supports rotation, otherwise
    // directly. Neither happens during a handshake or while the failure hold runs.
    if (off_home && !obs.handshake_in_progress() && !running(rec.failure_hold, now)) {
      if (obs.peer_supports_rotation()) {
        start_port_validation(rec, rec.home_port, *obs.port_in_use, MovePurpose::ReturnHome, now,
                              random, events);
      } else {
        return_home(rec, RotationOff::Policy, events);
      }
    }
    return;
  }
  // d.
  const bool inner =
      (obs.own_caps & tunnel::caps::kInnerFrames) && (obs.peer_caps & tunnel::caps::kInnerFrames);
  if (!inner || !(obs.peer_caps & tunnel::caps::kRotationReady)) {
    // Missing inner frames on either side gives Plain; inner frames with a peer not rotation-ready
    // give ExitNotReady.
    const RotationOff reason = inner ? RotationOff::ExitNotReady : RotationOff::Plain;
    rec.state = OffPhase{reason};
    if (off_home && !obs.handshake_in_progress()) return_home(rec, reason, events);
    return;
  }
  // e.
  if (!obs.interval) {
    if (obs.obfuscation_required) {
      settle(rec, obs, now, random, chooser, events);
    } else {
      rec.state = OffPhase{RotationOff::Policy};
    }
    return;
  }
  // f.
  bool skip_home_only = false;
  // A home-only peer resting on home stays put. Off home, it takes a fresh deadline and skips rule
  // g, so it is not sent back to HomeOnly on this tick.
  if (rec.off_for(RotationOff::HomeOnly) && obs.home_only) {
    if (!off_home) return;
    rec.state = SettledPhase{jittered_deadline(rec, now, *obs.interval, random)};
    skip_home_only = true;
  } else if (rec.off_for(RotationOff::Budget) && running(rec.budget_hold, now)) {
    return;
  } else if (rec.phase() == RotationPhase::Off || !rec.next_deadline()) {
    // Leaving Off, or a settled phase without a deadline, gets a jittered deadline; this uses up a
    // pending one-shot deadline.
    rec.state = SettledPhase{jittered_deadline(rec, now, *obs.interval, random)};
  }
  // g.
  if (!skip_home_only && !off_home && obs.home_only) {
    rec.state = OffPhase{RotationOff::HomeOnly};
    return;
  }
  // h. A stall dial needs a flow whose silence can be judged.
  if (obs.has_primary && !obs.handshake_in_progress() && flow_stall(rec, obs, now) &&
      try_next_dial(rec, DialMode::Stall, obs.port_in_use, now, random, chooser, events)) {
    return;
  }
  // i.
  const std::optional<BootTime> deadline = rec.next_deadline();
  if (!deadline || now < *deadline) return;
  const auto recent = [&](const std::optional<BootTime>& t) {
    return t && now - *t < kRecentTraffic;
  };
  // Recent traffic is judged by the last data sent when there is any, else by the last data
  // received.
  const bool traffic =
      obs.last_data_sent ? recent(obs.last_data_sent) : recent(obs.last_data_received);
  // In any of these cases the passed deadline is kept, so each later tick checks again.
  if (!traffic || obs.handshake_in_progress() || obs.home_only || running(rec.clock_hold, now))
    return;
  if (const auto port = chooser.choose(DialMode::Deadline, obs.port_in_use)) {
    // With no port chosen, the quarter deadline brings the next try sooner than a full interval.
    start_port_validation(rec, *port, obs.port_in_use.value_or(rec.home_port),
                          MovePurpose::Scheduled, now, random, events);
  } else {
    settle_quarter(rec, obs, now, random);
  }
}

}  // namespace

BootTime jittered_deadline(RotationRecord& record, BootTime now, Nanos interval, DialRandom& random,
                           JitterOptions options) {
  // A one-shot deadline is used once and cleared; ignore_one_shot leaves it for a later call.
  if (!options.ignore_one_shot && record.one_shot_deadline) {
    const BootTime t = *record.one_shot_deadline;
    record.one_shot_deadline.reset();
    return t;
  }
  return now + jitter(interval, random);
}

BootTime quarter_deadline(BootTime now, Nanos interval, DialRandom& random) {
  // A quarter of the jitter: for T = 60 s, the deadline falls 7.5 s to 22.5 s out.
  return now + jitter(interval, random) / 4;
}

Nanos validation_wait(std::optional<Nanos> rtt) {
  if (!rtt) return seconds(3);
  // Three round trips, held within 800 ms to 3 s: rtt 400 ms gives 1.2 s, and rtt 2 s gives 3 s.
  return std::clamp<Nanos>(3 * *rtt, milliseconds(800), seconds(3));
}

bool send_side_stall(const RotationObservation& obs, BootTime now) {
  // A send-side stall needs data sent on the primary within the last second.
  if (!obs.has_primary || !obs.last_data_sent || now - *obs.last_data_sent >= seconds(1))
    return false;
  // The silence limit is four round trips, but at least 12 s: rtt 5 s gives 20 s. It is counted
  // from the last data received, or from the flow's opening when none came.
  const Nanos quiet = std::max<Nanos>(obs.rtt ? 4 * *obs.rtt : Nanos(0), seconds(12));
  const BootTime from = obs.primary_last_data_rx.value_or(obs.primary_opened);
  return now - from >= quiet;
}

bool flow_stall(const RotationRecord& record, const RotationObservation& obs, BootTime now) {
  if (send_side_stall(obs, now)) return true;
  // The receive-side test applies only to a primary off the home port, with no clock hold and a
  // session younger than 170 s.
  if (!obs.has_primary || obs.primary_port == record.home_port) return false;
  if (running(record.clock_hold, now) || !obs.session_age || *obs.session_age >= seconds(170))
    return false;
  // The limit is 2 rtt + 25 s, but at least 30 s: rtt 4 s gives 33 s. Both the session age and the
  // silence must reach it.
  const Nanos quiet =
      std::max<Nanos>(obs.rtt ? 2 * *obs.rtt + seconds(25) : Nanos(seconds(25)), seconds(30));
  const BootTime from = obs.primary_last_rx.value_or(obs.primary_opened);
  return *obs.session_age >= quiet && now - from >= quiet;
}

std::optional<RotationRecord> rotation_new_record(const RotationObservation& obs,
                                                  uint16_t endpoint_port) {
  // No record without T, when vetoed, or without an endpoint. The home port is the endpoint's port
  // at creation.
  if (!obs.interval || obs.vetoed || !obs.has_endpoint) return std::nullopt;
  RotationRecord rec;
  rec.home_port = endpoint_port;
  return rec;
}

void rotation_suspend_test(RotationRecord& rec, BootTime now, MonoTime mono_now) {
  // The first tick only records both clocks. Afterwards, a boot-clock advance exceeding the
  // monotonic advance by more than kSuspendSlack starts the clock hold.
  if (rec.last_tick_boot && rec.last_tick_mono) {
    const Nanos boot = now - *rec.last_tick_boot;
    const Nanos mono = mono_now - *rec.last_tick_mono;
    if (boot - mono > kSuspendSlack) rec.clock_hold = now + kClockHold;
  }
  rec.last_tick_boot = now;
  rec.last_tick_mono = mono_now;
}

void rotation_tick_step(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                        MonoTime mono_now, DialRandom& random, DialChooser& chooser,
                        RotationEvents& events) {
  // The suspend test runs on every tick, even a vetoed or relayed one.
  rotation_suspend_test(rec, now, mono_now);
  if (obs.vetoed) {
    rec.state = OffPhase{RotationOff::Veto};
    return;
  }
  if (obs.relayed) {
    // A relayed peer drops any secondary under test and any pending return.
    if (rec.phase() == RotationPhase::Validating) events.push(K::DropSecondary);
    if (rec.returning_home) {
      events.push(K::DropReturn);
      rec.returning_home = false;
      rec.pending_off_reason = kNoOffReason;
      rec.return_attempts = 0;
    }
    rec.state = OffPhase{RotationOff::Relay};
    return;
  }
  if (!obs.has_primary) {
    // Without a primary flow and without T, the peer is settled only while a rescue is requested.
    rec.pending_off_reason = kNoOffReason;
    if (!obs.interval) {
      rec.state = rec.rescue_requested ? RotationState{SettledPhase{}}
                                       : RotationState{OffPhase{RotationOff::Policy}};
      return;
    }
    // Without flows nothing is dialing or under test any more.
    if (rec.phase() != RotationPhase::Settled && rec.phase() != RotationPhase::Off)
      rec.state = SettledPhase{};
    // A peer still on its listener is judged like one on a flow, so that a scheduled move can
    // take it onto its first flow and the dump says why a peer that cannot rotate stays put.
    settled_rules(rec, obs, now, random, chooser, events);
    return;
  }
  switch (rec.phase()) {
    case RotationPhase::Dialing:
      dialing_rules(rec, obs, now, random, chooser, events);
      return;
    case RotationPhase::Validating:
      validating_rules(rec, obs, now, random, events);
      return;
    case RotationPhase::Provisional:
      provisional_rules(rec, obs, now, random, events);
      return;
    case RotationPhase::Settled:
    case RotationPhase::Off:
      settled_rules(rec, obs, now, random, chooser, events);
      return;
  }
}

void start_port_validation(RotationRecord& rec, uint16_t port_under_test, uint16_t port_in_use,
                           MovePurpose purpose, BootTime now, DialRandom& random,
                           RotationEvents& events) {
  ValidatingPhase v;
  v.since = now;
  // Two tokens, made distinct by adding 1 on a clash, so an answer always tells which path it came
  // back on.
  v.token_primary = random.next_u32();
  v.token_new = random.next_u32();
  if (v.token_new == v.token_primary) v.token_new += 1;
  v.port_under_test = port_under_test;
  v.port_in_use = port_in_use;
  v.purpose = purpose;
  rec.state = v;
  events.push(K::Validate, port_under_test, v.token_primary, v.token_new);
}

bool try_next_dial(RotationRecord& rec, DialMode mode, std::optional<uint16_t> port_in_use,
                   BootTime now, DialRandom& random, DialChooser& chooser, RotationEvents& events) {
  // A spent budget returns true after parking, so callers treat it as handled. A refused choice
  // returns false and uses no budget; the dial time is stored only once a port is chosen.
  if (budget_spent(rec, now)) {
    park_in_budget(rec, now);
    return true;
  }
  const std::optional<uint16_t> port = chooser.choose(mode, port_in_use);
  if (!port) return false;
  store_dial_time(rec, now);
  start_port_validation(rec, *port, port_in_use.value_or(rec.home_port), MovePurpose::Stall, now,
                        random, events);
  return true;
}

void rotation_dial_check(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                         DialRandom& random, RotationEvents& events) {
  const DialingPhase* d = rec.as<DialingPhase>();
  if (d == nullptr) return;
  const uint16_t current = obs.primary_port;
  // All of these must hold to bar the rung-1 port: rung 2, a fresh rung-1 port that is not the one
  // the session came up on, and nothing received on rung 1. The peer must also be rotation-ready,
  // the fallback must be under 5 s old, and no clock hold may run.
  if (d->rung == 2 && d->fresh_chosen && current != d->dial_port && !obs.rung1_port_received &&
      (obs.peer_caps & tunnel::caps::kRotationReady) && now - d->since < seconds(5) &&
      !running(rec.clock_hold, now)) {
    events.push(K::BadPort, d->dial_port);
  }
  // A session came up on a rescue's dial: the rescue restored traffic.
  rec.rescue_avoid.reset();
  ++rec.rotation_rescues;
  rec.state = SettledPhase{};
  // A good-port record and a new deadline come only when the peer supports rotation; otherwise the
  // peer is settled without a deadline.
  if (obs.peer_supports_rotation()) {
    if (current != rec.home_port) events.push(K::GoodPort, current);
    if (obs.interval) rec.state = SettledPhase{jittered_deadline(rec, now, *obs.interval, random)};
  }
}

void rotation_dial_outcome(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                           DialRandom& random, RotationEvents& events) {
  const ProvisionalPhase* pp = rec.as<ProvisionalPhase>();
  if (pp == nullptr) return;
  // A copy, since the state is replaced below.
  const ProvisionalPhase p = *pp;
  const bool hold = running(rec.clock_hold, now);
  switch (p.purpose) {
    case MovePurpose::ReturnHome:
      // A completed return home skips the common tail and records no good port.
      rec.state = OffPhase{RotationOff::Policy};
      return;
    case MovePurpose::Stall:
      ++rec.rotation_rescues;
      // The old port is blamed only when it did not answer the validation and no clock hold runs.
      if (!p.previous_answered && !hold) events.push(K::BadPort, p.previous_port);
      break;
    case MovePurpose::Scheduled: {
      // The old port counts as alive if anything arrived on it after the validation began.
      const bool old_alive = obs.previous_last_rx && *obs.previous_last_rx >= p.validation_start;
      if (p.previous_answered || old_alive || hold) {
        ++rec.rotations_ok;
        break;
      }
      // The old port had gone quiet: a rescue, under the budget.
      if (budget_spent(rec, now)) {
        park_in_budget(rec, now);
        return;
      }
      store_dial_time(rec, now);
      ++rec.rotation_rescues;
      events.push(K::BadPort, p.previous_port);
      break;
    }
  }
  if (p.new_port != rec.home_port) events.push(K::GoodPort, p.new_port);
  if (obs.interval) {
    rec.state =
        SettledPhase{jittered_deadline(rec, now, *obs.interval, random, {.ignore_one_shot = true})};
  } else if (obs.obfuscation_required) {
    rec.state = SettledPhase{};
  } else {
    rec.state = OffPhase{RotationOff::Policy};
  }
}

void rotation_validation_answer(RotationRecord& rec, ArrivedOn flow, uint32_t token, BootTime now,
                                RotationEvents& events) {
  if (ValidatingPhase* v = rec.as<ValidatingPhase>()) {
    // A primary answer only sets the flag. A secondary answer with the new token promotes the
    // move, and any other token is ignored.
    if (flow == ArrivedOn::Primary && token == v->token_primary) {
      v->primary_answered = true;
    } else if (flow == ArrivedOn::Secondary && token == v->token_new) {
      ProvisionalPhase p;
      p.since = now;
      p.validation_start = v->since;
      p.token_primary = v->token_primary;
      p.previous_port = v->port_in_use;
      p.new_port = v->port_under_test;
      p.previous_answered = v->primary_answered;
      p.purpose = v->purpose;
      rec.state = p;
      events.push(K::Promote, p.new_port);
    }
    return;
  }
  if (ProvisionalPhase* p = rec.as<ProvisionalPhase>()) {
    // An answer that arrives late on the lingering previous flow still counts for the old port.
    if (flow == ArrivedOn::PreviousLingering && token == p->token_primary)
      p->previous_answered = true;
  }
}

void rotation_finish_step(RotationRecord& rec, const RotationObservation& obs, ArrivedOn flow,
                          BootTime now, DialRandom& random, RotationEvents& events) {
  // The first arrival on the secondary during a return completes it and restores the stored off
  // reason.
  if (rec.returning_home && flow == ArrivedOn::Secondary) {
    const uint8_t reason = rec.pending_off_reason;
    events.push(K::Promote, rec.home_port);
    rec.state = OffPhase{reason < tunnel::kRotationOffReasons ? static_cast<RotationOff>(reason)
                                                              : RotationOff::Policy};
    rec.returning_home = false;
    rec.pending_off_reason = kNoOffReason;
    rec.return_attempts = 0;
    return;
  }
  // In Dialing, a usable session seen on the primary or the listener ends the dial through the
  // dial check.
  if (rec.phase() == RotationPhase::Dialing && obs.session_usable &&
      (flow == ArrivedOn::Primary || flow == ArrivedOn::Listener)) {
    rotation_dial_check(rec, obs, now, random, events);
  }
}

void rotation_validate_failed(RotationRecord& rec, const RotationObservation& obs, BootTime now,
                              DialRandom& random) {
  // Return state is cleared even when the phase is not validating.
  rec.returning_home = false;
  rec.pending_off_reason = kNoOffReason;
  rec.return_attempts = 0;
  const ValidatingPhase* v = rec.as<ValidatingPhase>();
  if (v == nullptr) return;  // an off phase stays
  if (v->purpose == MovePurpose::ReturnHome) {
    fail_return_home(rec, now);
  } else {
    settle_quarter(rec, obs, now, random);
  }
}

// Settled without a deadline.
void rotation_dial_failed(RotationRecord& rec) { rec.state = SettledPhase{}; }

}  // namespace zq::device
