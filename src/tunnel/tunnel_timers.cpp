// The tunnel's periodic step: session, cookie and connection expiry, handshake retries and
// refreshes, keepalives, and the post-quantum step; and the helpers that read the timer slots.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "tunnel/log_targets.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_math.h"

namespace zq::tunnel {
namespace {

using std::chrono::seconds;

// Base and cap of the backoff that dormancy_backoff computes.
constexpr Nanos kDormantBackoffBase = seconds(90);
constexpr Nanos kDormantBackoffMax = seconds(450);

// Truncates to whole milliseconds for log fields. For example, 1,999,999 ns logs as 1.
int64_t ms(Nanos d) { return d.count() / 1'000'000; }

}  // namespace

// 90 s doubled per consecutive expiry from the second on (180 s, 360 s), never above 450 s;
// counts of any size saturate rather than shift out of range.
Nanos dormancy_backoff(uint32_t expiries) {
  // Zero or one expiry gives the base 90 s. No backoff applies yet, because expire_attempt only
  // sets a deadline from the second expiry on.
  if (expiries < 2) return kDormantBackoffBase;
  // Two expiries give one doubling (180 s), and three give two doublings (360 s).
  const uint32_t doublings = expiries - 1;
  // Returning before the shift keeps the shift amount at 1 or 2, so even a saturated count of
  // UINT32_MAX never shifts out of range. Four expiries give 450 s.
  if (doublings >= 3) return kDormantBackoffMax;  // 720 s and up are capped anyway
  return std::min(kDormantBackoffBase * (int64_t{1} << doublings), kDormantBackoffMax);
}

// Empty without a current session, or when the establishment stamp lies after the tunnel clock.
// Otherwise it is the tunnel clock minus that stamp.
std::optional<Nanos> Tunnel::time_since_handshake(BootTime now) const {
  if (!sessions_[current_session_ & 7]) return std::nullopt;
  const Nanos t = tunnel_clock(now);
  const Nanos established = timers_.slots[kTimerSessionEstablished];
  if (established > t) return std::nullopt;
  return t - established;
}

std::optional<Nanos> Tunnel::elapsed_since_timer(TimerSlot slot, uint64_t count,
                                                 BootTime now) const {
  // A zero count means nothing has flowed in that direction yet. This is how rx_idle and tx_idle
  // stay absent. Out-of-range slots also give nothing.
  if (count == 0 || slot >= kTimerSlots) return std::nullopt;
  const Nanos t = tunnel_clock(now);
  if (timers_.slots[slot] > t) return std::nullopt;
  return t - timers_.slots[slot];
}

void Tunnel::clear_handshake_state() {
  // Assigning a new state destroys the old one, whose key buffers wipe themselves.
  current_ = HandshakeExpired{};
  // Resetting attempt_start ends the attempt window as well. While current_ holds
  // HandshakeExpired, update_timers returns ConnectionExpired without evaluating any rule.
  previous_ = HandshakeExpired{};
  timers_.attempt_start.reset();
}

// Drops every session, re-reads the clock into the now slot, then resets timers_, in that order.
void Tunnel::clear_sessions(BootTime now) {
  clear_all_sessions();
  refresh_now(now);
  timers_.reset();
}

void Tunnel::log_connection_expired(bool dormant, Nanos since_attempt) {
  // Dormant, backed-off expiries log at Debug. Expiries after exhausted retries log at Error.
  if (dormant) {
    ZQ_LOG_TO(log_, Debug, kNoiseLog,
              log_name_ + " - Connection expired (dormant peer, backed-off attempt)",
              {"reason", "rekey_attempt_time"}, {"elapsed_ms", ms(since_attempt)});
  } else {
    ZQ_LOG_TO(log_, Error, kNoiseLog,
              log_name_ + " - Connection expired (handshake retries exhausted)",
              {"reason", "rekey_attempt_time"}, {"elapsed_ms", ms(since_attempt)});
  }
}

// When both sides refresh at once, only the side with the lower public key goes ahead: the
// higher one waits while the peer's initiation is less than 5 s old.
bool Tunnel::crossed_initiation(BootTime now) const {
  // The keys are compared bytewise. The side whose key is lower or equal never defers, so the
  // check below only ever holds on the higher-key side.
  if (std::memcmp(keys_.own_public.data(), keys_.peer_public.data(), keys_.own_public.size()) <= 0)
    return false;
  if (!last_initiation_received_) return false;
  // The elapsed time is converted to whole seconds and compared inclusively against
  // kCrossedInitSeconds.
  return whole_seconds(now - *last_initiation_received_) <= kCrossedInitSeconds;
}

// Gathers everything decide_timers reads into one view taken at one instant. ceiling_reached holds
// once per session, because note_fired_rules records the session's local index.
// own_mapping_possible needs a usable current session younger than the half-open limit.
TimerView Tunnel::timer_view(BootTime now, bool own_mapping_active) const {
  const Nanos t = tunnel_clock(now);
  const auto* sent = std::get_if<InitiationSent>(&current_);
  const Session* cur = sessions_[current_session_ & 7].get();
  return TimerView{
      .timers = timers_,
      .t = t,
      .now = now,
      .initiation_sent_at = sent ? std::optional<BootTime>(sent->sent_at) : std::nullopt,
      .queue_empty = queue_.empty(),
      .crossed_initiation = crossed_initiation(now),
      .ceiling_reached = cur && cur->sending_counter() >= rekey_threshold_ &&
                         timers_.ceiling_rekeyed_session != cur->local_index(),
      .persistent_keepalive = persistent_keepalive_,
      .own_mapping_possible =
          own_mapping_active && usable(cur) &&
          whole_seconds(t - timers_.session_times[current_session_ & 7]) < kHalfOpenLimitSeconds,
  };
}

// Sessions older than 180 s (a fraction over already counts) are dropped.
void Tunnel::expire_old_sessions() {
  // Uses the now slot, so it must follow refresh_now, as it does in update_timers.
  const Nanos t = timers_.slots[kTimerNow];
  for (size_t i = 0; i < kSlots; ++i) {
    // The comparison is strict: a session exactly kSessionLifetime old is kept, and one a
    // nanosecond older is dropped. next_deadline therefore adds Nanos(1).
    if (t - timers_.session_times[i] <= kSessionLifetime) continue;
    if (sessions_[i]) {
      ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Session expired",
                {"session", sessions_[i]->local_index()});
      sessions_[i].reset();
    }
    // Empty slots are restamped too, so an old timestamp in an empty slot does not satisfy the
    // test again on every tick.
    timers_.session_times[i] = t;
  }
}

// Unlike expire_attempt, this path also discards the queued packets.
TunnelResult Tunnel::expire_silent_connection(BootTime now) {
  const auto& slot = timers_.slots;
  const Nanos t = slot[kTimerNow];
  ZQ_LOG_TO(log_, Error, kNoiseLog, log_name_ + " - Connection expired (no traffic in 540s)",
            {"reason", "reject_after_time_x3"},
            {"elapsed_ms", ms(t - slot[kTimerSessionEstablished])},
            {"since_inbound_ms", ms(t - slot[kTimerPacketReceived])});
  clear_handshake_state();
  clear_sessions(now);
  queue_.clear();
  return TunnelResult::err(TunnelError::ConnectionExpired);
}

// The attempt ran out. A peer silent all along counts toward dormancy, which from the second
// expiry on backs the next attempts off; a peer heard from resets the count.
TunnelResult Tunnel::expire_attempt(BootTime now, bool peer_silent) {
  const Nanos t = timers_.slots[kTimerNow];
  // Dereferences attempt_start, so this path presumes an attempt is running. clear_handshake_state
  // below resets it.
  const Nanos since_attempt = now - *timers_.attempt_start;
  if (peer_silent) {
    // The saturating increment keeps the count from wrapping back below 2, which would drop the
    // backoff.
    timers_.dormancy_expiries = sat_inc(timers_.dormancy_expiries);
    const uint32_t count = timers_.dormancy_expiries;
    // The first silent expiry still logs at Error. From the second on, expiries log at Debug.
    log_connection_expired(count >= 2, since_attempt);
    if (count >= 2) {
      const Nanos backoff = dormancy_backoff(count);
      // The deadline is in tunnel time. For example, a third expiry sets now plus 360 s, and
      // next_deadline waits for it instead of evaluating refresh rules.
      timers_.retry_deadline = t + backoff;
      // Counted only on the step from one to two expiries, so an episode counts once however long
      // it lasts.
      if (count == 2) {
        timers_.dormant_episodes = sat_inc(timers_.dormant_episodes);
        ZQ_LOG_TO(log_, Info, kNoiseLog,
                  log_name_ + " - Peer dormant (long-offline) — backing off rekey attempts",
                  {"reason", "responder_rekey_dormant"}, {"backoff_ms", ms(backoff)},
                  {"expiries", count});
      }
    }
  } else {
    // A peer that was heard from resets the count and clears the deadline, so its next silent
    // expiry starts again at one with no backoff.
    timers_.dormancy_expiries = 0;
    timers_.retry_deadline.reset();
    log_connection_expired(false, since_attempt);
  }
  // The queue is kept: its packets go out once the peer answers again.
  clear_handshake_state();
  clear_sessions(now);
  return TunnelResult::err(TunnelError::ConnectionExpired);
}

// The logs and counters of the refresh and keepalive rules that fired, and the flags and stamps
// they consume.
void Tunnel::note_fired_rules(const TimerDecision& d) {
  // Does bookkeeping only. decide_timers chooses the action, and update_timers carries it out
  // after this returns.
  const auto& slot = timers_.slots;
  const Nanos t = slot[kTimerNow];
  const Nanos elapsed = t - slot[kTimerSessionEstablished];
  if (d.has(kRuleCrossedDeferred)) {
    timers_.deferred_initiations = sat_inc(timers_.deferred_initiations);
    ZQ_LOG_TO(log_, Debug, kNoiseLog,
              log_name_ + " - Deferring recovery INIT to designated (lower-pubkey) peer",
              {"reason", "crossed_init_deferred"});
  }
  if (d.has(kRuleRekeyOnSend))
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Refreshing handshake (rekey_after_time)",
              {"reason", "rekey_after_time_on_send"}, {"elapsed_ms", ms(elapsed)});
  if (d.has(kRuleRejectOnReceive))
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Refreshing handshake (reject_after_time)",
              {"reason", "reject_after_time_on_receive"}, {"elapsed_ms", ms(elapsed)});
  // The log field dereferences last_responder_rekey, which the aging and half-open branch below
  // stamps.
  if (d.has(kRuleResponderSuppressed)) {
    timers_.suppressed_responder_rekeys = sat_inc(timers_.suppressed_responder_rekeys);
    ZQ_LOG_TO(log_, Trace, kNoiseLog, log_name_ + " - Responder rekey suppressed (spacing floor)",
              {"reason", "responder_rekey_suppressed"},
              {"since_last_ms", ms(t - *timers_.last_responder_rekey)});
  }
  if (d.has(kRuleResponderAging) || d.has(kRuleResponderHalfOpen)) {
    // Aging and half-open refreshes share the spacing stamp and the total count. Half-open
    // refreshes are counted again separately, so halfopen_rekeys never exceeds responder_rekeys.
    const bool halfopen = d.has(kRuleResponderHalfOpen);
    ZQ_LOG_TO(log_, Debug, kNoiseLog,
              log_name_ + " - Responder refreshing handshake (aging session)",
              {"reason", halfopen ? "responder_rekey_on_halfopen_session"
                                  : "responder_rekey_on_aging_session"},
              {"elapsed_ms", ms(elapsed)}, {"since_inbound_ms", ms(t - slot[kTimerDataReceived])},
              {"queued", queue_.size()});
    timers_.last_responder_rekey = t;
    timers_.responder_rekeys = sat_inc(timers_.responder_rekeys);
    if (halfopen) timers_.halfopen_rekeys = sat_inc(timers_.halfopen_rekeys);
  }
  if (d.has(kRuleKeepalivePlusRekey)) {
    // Clears want_handshake so this rule does not fire again while the flag stays false.
    // next_deadline checks the same flag.
    timers_.want_handshake = false;
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Retrying handshake (keepalive+rekey timeout)",
              {"reason", "keepalive_plus_rekey_timeout"},
              {"elapsed_ms", ms(t - slot[kTimerPacketReceived])});
  }
  if (d.has(kRuleMessageCeiling)) {
    const Session* cur = sessions_[current_session_ & 7].get();
    // Records the session so the ceiling rule fires only once per session. It dereferences cur,
    // which ceiling_reached in timer_view required to exist.
    timers_.ceiling_rekeyed_session = cur->local_index();
    timers_.ceiling_rekeys = sat_inc(timers_.ceiling_rekeys);
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Refreshing handshake (message-count ceiling)",
              {"reason", "rekey_after_messages"}, {"session", cur->local_index()},
              {"messages", cur->sending_counter()});
  }
  if (d.has(kRuleKeepaliveTimeout)) {
    // Clears want_keepalive, the flag that both this rule and next_deadline's keepalive check
    // require.
    timers_.want_keepalive = false;
    ZQ_LOG_TO(log_, Trace, kNoiseLog, log_name_ + " - Sending keepalive packet",
              {"reason", "keepalive_timeout"}, {"elapsed_ms", ms(t - slot[kTimerPacketSent])});
  }
  if (d.has(kRulePersistentKeepalive)) {
    ZQ_LOG_TO(log_, Trace, kNoiseLog, log_name_ + " - Sending persistent keepalive packet",
              {"reason", "persistent_keepalive"}, {"persistent_keepalive", persistent_keepalive_},
              {"interval_ms", ms(t - slot[kTimerPersistentKeepaliveSent])});
    // Restarts the persistent keepalive interval from this tick.
    timers_.stamp(kTimerPersistentKeepaliveSent);
  }
  if (d.has(kRuleOwnMapping))
    ZQ_LOG_TO(log_, Trace, kNoiseLog, log_name_ + " - Sending keepalive packet",
              {"reason", "own_mapping_keepalive"});
}

// The order is: limiter reset, clock refresh, session expiry, an early return once the handshake
// has expired, cookie expiry, then one decision. Each call returns at most one result.
TunnelResult Tunnel::update_timers(std::span<uint8_t> out, BootTime now, bool own_mapping_active) {
  // Only a limiter this tunnel owns is reset here.
  if (own_limiter_) limiter_->reset_count(now);
  refresh_now(now);
  expire_old_sessions();
  if (std::holds_alternative<HandshakeExpired>(current_))
    return TunnelResult::err(TunnelError::ConnectionExpired);
  cookies_.expire(now);

  // The fired rules are recorded before the action runs, so their flags and stamps are updated
  // whichever action follows.
  const TimerDecision d = decide_timers(timer_view(now, own_mapping_active));
  note_fired_rules(d);
  switch (d.action) {
    case TimerAction::ExpireNoTraffic:
      return expire_silent_connection(now);
    case TimerAction::ExpireAttempt:
      return expire_attempt(now, d.has(kRuleAttemptPeerSilent));
    case TimerAction::RetryInitiation: {
      // RetryInitiation is taken to mean current_ holds InitiationSent. std::get throws otherwise.
      const auto& sent = std::get<InitiationSent>(current_);
      ZQ_LOG_TO(log_, Debug, kNoiseLog,
                log_name_ + " - Handshake did not complete after 5 seconds (+jitter), retrying",
                {"reason", "rekey_timeout"}, {"elapsed_ms", ms(now - sent.sent_at)},
                {"jitter_ms", timers_.jitter_ms});
      return send_handshake_initiation(out, now, {.force = true});
    }
    case TimerAction::Initiate:
      return send_handshake_initiation(out, now, {.force = true});
    case TimerAction::Keepalive:
      // An empty payload through encapsulate produces the keepalive message.
      return encapsulate({}, out, now);
    case TimerAction::PqStep:
      // PqStep leaves the switch, so control reaches the post-quantum step below.
      break;
  }
  return pq_step(out, now);
}

// Mirrors update_timers rule by rule: each rule gives the instant its time condition first
// holds, and a rule whose other conditions already hold gives `now`. Conditions that only a
// message in or out can change make no deadline.
std::optional<BootTime> Tunnel::next_deadline(BootTime now, bool own_mapping_active) const {
  std::optional<BootTime> next;
  // Keeps the earliest candidate and ignores empty ones.
  auto consider = [&](std::optional<BootTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  // Tunnel-clock values are offsets from created_, so adding created_ gives boot time.
  auto boot = [&](Nanos tunnel_time) { return created_ + tunnel_time; };
  // A deadline already past is reported as now, so the caller never receives an earlier instant.
  auto done = [&]() -> std::optional<BootTime> {
    if (next && *next < now) return now;
    return next;
  };
  const auto& slot = timers_.slots;
  const Nanos t = tunnel_clock(now);

  if (own_limiter_) consider(limiter_->next_reset());
  for (size_t i = 0; i < kSlots; ++i)
    if (sessions_[i]) consider(boot(timers_.session_times[i] + kSessionLifetime + Nanos(1)));
  // With the handshake expired, only the limiter and session expiry matter, matching
  // update_timers' early return.
  if (std::holds_alternative<HandshakeExpired>(current_)) return done();

  if (const auto received = cookies_.cookie_received())
    consider(*received + seconds(CookieJar::kCookieLifetimeSeconds));
  // Connection expiry counts from the later of establishment and the last received packet.
  consider(boot(std::max(slot[kTimerSessionEstablished], slot[kTimerPacketReceived]) +
                seconds(kConnectionExpirySeconds)));

  // While an initiation is outstanding, only attempt expiry, the retry and the post-quantum step
  // can fire. The function returns before the refresh and keepalive rules.
  if (const auto* sent = std::get_if<InitiationSent>(&current_)) {
    if (timers_.attempt_start) consider(*timers_.attempt_start + seconds(kAttemptSeconds));
    // The retry falls due at the send time plus kRetryInterval plus the jitter. For example, a
    // jitter of 120 ms moves it 120 ms later.
    consider(sent->sent_at + kRetryInterval + std::chrono::milliseconds(timers_.jitter_ms));
    consider(pq_deadline(now));
    return done();
  }

  // During a dormancy backoff, refresh rules wait for the backoff deadline.
  if (timers_.retry_deadline && t < *timers_.retry_deadline) {
    consider(boot(*timers_.retry_deadline));
  } else {
    const Nanos established = slot[kTimerSessionEstablished];
    const bool data_since_established = slot[kTimerDataReceived] > established;
    // On the initiating side, the send-side refresh counts only if data was sent after
    // establishment, and the receive-side refresh only if data was received after it.
    if (timers_.this_side_initiated) {
      if (slot[kTimerDataSent] > established)
        consider(boot(established + seconds(kRekeyOnSendSeconds)));
      if (data_since_established) consider(boot(established + seconds(kRejectOnReceiveSeconds)));
    } else if (data_since_established) {
      // On the responding side, the wake time is the rekey-on-send age. After that age, recent
      // data, or a young session with queued packets, makes the refresh due now.
      if (t < established + seconds(kRekeyOnSendSeconds)) {
        consider(boot(established + seconds(kRekeyOnSendSeconds)));
      } else if (whole_seconds(t - slot[kTimerDataReceived]) < kAgingDataSeconds ||
                 (whole_seconds(t - established) < kHalfOpenLimitSeconds && !queue_.empty())) {
        consider(now);
      }
    }
    // Applies only when this side sent data after the last receive and want_handshake is still
    // set.
    if (slot[kTimerDataSent] > slot[kTimerPacketReceived] && timers_.want_handshake)
      consider(boot(slot[kTimerPacketReceived] + seconds(kKeepalivePlusRekeySeconds)));
    const Session* cur = sessions_[current_session_ & 7].get();
    // The message ceiling is due immediately, once per session.
    if (cur && cur->sending_counter() >= rekey_threshold_ &&
        timers_.ceiling_rekeyed_session != cur->local_index())
      consider(now);
  }

  // A keepalive is due only when data arrived after this side's last send and want_keepalive is
  // set.
  if (slot[kTimerDataReceived] > slot[kTimerPacketSent] && timers_.want_keepalive)
    consider(boot(slot[kTimerPacketSent] + seconds(kKeepaliveSeconds)));
  // Falls due every persistent_keepalive_ seconds after the last stamp.
  if (persistent_keepalive_ != 0)
    consider(boot(slot[kTimerPersistentKeepaliveSent] + seconds(persistent_keepalive_)));
  if (own_mapping_active) {
    const Session* cur = sessions_[current_session_ & 7].get();
    const Nanos mapping_at = slot[kTimerPacketSent] + seconds(kOwnMappingSeconds);
    // The mapping keepalive counts only if it falls before the session reaches the half-open
    // limit, mirroring own_mapping_possible in timer_view.
    if (usable(cur) &&
        mapping_at < timers_.session_times[current_session_ & 7] + seconds(kHalfOpenLimitSeconds))
      consider(boot(mapping_at));
  }
  consider(pq_deadline(now));
  return done();
}

TunnelResult Tunnel::pq_step(std::span<uint8_t> out, BootTime now) {
  auto r = pq_tick(out, now);
  // Only a send or an error from pq_tick passes through. Any other result becomes Done.
  if (r.is_send() || r.is_error()) return r;
  return TunnelResult::done();
}

}  // namespace zq::tunnel
