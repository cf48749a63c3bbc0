/*
 * Decides one timer step from a snapshot, in a fixed priority: a connection silent for 540 s is
 * expired; while an initiation is in flight only its expiry or retry is considered; otherwise the
 * refresh rules may start a handshake, and only when none does are the keepalive rules asked.
 * fired collects every rule that acted, refreshes held back included, while action names the one
 * thing the step does.
 */
#include "tunnel/timer_rules.h"

#include "tunnel/tunnel_math.h"

namespace zq::tunnel {
namespace {

// The refresh rules: the bits of those that act, and whether a new handshake
// follows.
bool refresh_rules(const TimerView &v, uint32_t &fired) {
  const TunnelTimers &tm = v.timers;
  const auto &slot = tm.slots;
  // Whole seconds from a slot's stamp to the tunnel clock t, so 119.9 s still counts as 119.
  auto since = [&](TimerSlot s) { return whole_seconds(v.t - slot[s]); };
  const Nanos established = slot[kTimerSessionEstablished];
  const bool data_since_established = slot[kTimerDataReceived] > established;
  uint32_t rules = 0;
  // Initiator: rekey at 120 s if data went out since the session began, reject at 165 s if data
  // came in. Responder from 120 s with data received: aging if the last data is under 30 s old,
  // else half-open while the session is under 180 s and packets wait; at 150 s with data 40 s old
  // and a queue, half-open fires.
  if (tm.this_side_initiated) {
    if (slot[kTimerDataSent] > established &&
        since(kTimerSessionEstablished) >= kRekeyOnSendSeconds)
      rules |= kRuleRekeyOnSend;
    if (data_since_established && since(kTimerSessionEstablished) >= kRejectOnReceiveSeconds)
      rules |= kRuleRejectOnReceive;
  } else if (data_since_established && since(kTimerSessionEstablished) >= kRekeyOnSendSeconds) {
    if (since(kTimerDataReceived) < kAgingDataSeconds)
      rules |= kRuleResponderAging;
    else if (since(kTimerSessionEstablished) < kHalfOpenLimitSeconds && !v.queue_empty)
      rules |= kRuleResponderHalfOpen;
  }
  bool initiate = false;
  if (rules != 0) {
    // A crossed initiation or a too-recent responder rekey records only its own reason bit and
    // starts nothing.
    if (v.crossed_initiation) {
      fired |= kRuleCrossedDeferred;
    } else if (!tm.this_side_initiated && tm.last_responder_rekey &&
               whole_seconds(v.t - *tm.last_responder_rekey) < kResponderSpacingSeconds) {
      fired |= kRuleResponderSuppressed;
    } else {
      fired |= rules;
      initiate = true;
    }
  }
  // Data went out after the last packet came in, and nothing came back for 15
  // s.
  if (slot[kTimerDataSent] > slot[kTimerPacketReceived] &&
      since(kTimerPacketReceived) >= kKeepalivePlusRekeySeconds && tm.want_handshake) {
    fired |= kRuleKeepalivePlusRekey;
    initiate = true;
  }
  if (v.ceiling_reached) {
    fired |= kRuleMessageCeiling;
    initiate = true;
  }
  return initiate;
}

// The keepalive rules; true when one keepalive goes out.
bool keepalive_rules(const TimerView &v, uint32_t &fired) {
  const TunnelTimers &tm = v.timers;
  const auto &slot = tm.slots;
  auto since = [&](TimerSlot s) { return whole_seconds(v.t - slot[s]); };
  bool keepalive = false;
  if (slot[kTimerDataReceived] > slot[kTimerPacketSent] &&
      since(kTimerPacketSent) >= kKeepaliveSeconds && tm.want_keepalive) {
    fired |= kRuleKeepaliveTimeout;
    keepalive = true;
  }
  if (v.persistent_keepalive != 0 &&
      since(kTimerPersistentKeepaliveSent) >= int64_t{v.persistent_keepalive}) {
    fired |= kRulePersistentKeepalive;
    keepalive = true;
  }
  // The own-mapping keepalive runs only when no other keepalive rule fired.
  if (!keepalive && v.own_mapping_possible && since(kTimerPacketSent) >= kOwnMappingSeconds) {
    fired |= kRuleOwnMapping;
    keepalive = true;
  }
  return keepalive;
}

}  // namespace

TimerDecision decide_timers(const TimerView &v) {
  const TunnelTimers &tm = v.timers;
  auto since = [&](TimerSlot s) { return whole_seconds(v.t - tm.slots[s]); };
  TimerDecision d;
  if (since(kTimerSessionEstablished) >= kConnectionExpirySeconds &&
      since(kTimerPacketReceived) >= kConnectionExpirySeconds) {
    d.action = TimerAction::ExpireNoTraffic;
    return d;
  }
  if (v.initiation_sent_at) {
    // No other rule runs while an initiation is in flight.
    if (tm.attempt_start && whole_seconds(v.now - *tm.attempt_start) >= kAttemptSeconds) {
      d.action = TimerAction::ExpireAttempt;
      if (since(kTimerPacketReceived) >= kSilentSeconds) d.fired |= kRuleAttemptPeerSilent;
    } else if (v.now - *v.initiation_sent_at >=
               kRetryInterval + std::chrono::milliseconds(tm.jitter_ms)) {
      d.action = TimerAction::RetryInitiation;
    }
    return d;
  }
  // While a dormancy back-off holds, only keepalives run.
  const bool backing_off = tm.retry_deadline && v.t < *tm.retry_deadline;
  // When a refresh initiates the keepalive rules are not asked; bits of held-back refreshes stay
  // in fired either way.
  if (!backing_off && refresh_rules(v, d.fired)) {
    d.action = TimerAction::Initiate;
    return d;
  }
  if (keepalive_rules(v, d.fired)) d.action = TimerAction::Keepalive;
  return d;
}

}  // namespace zq::tunnel
