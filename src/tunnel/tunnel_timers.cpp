// The tunnel's periodic step: session, cookie and connection expiry, handshake retries and
// refreshes, keepalives, and the post-quantum step; and the helpers that read the timer slots.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "tunnel/tunnel.h"

namespace zq::tunnel {
namespace {

using std::chrono::seconds;

constexpr const char* kNoise = "quor::net::noise";
constexpr Nanos kSessionLifetime = seconds(180);
constexpr int64_t kConnectionExpirySeconds = 540;
constexpr int64_t kAttemptSeconds = 90;
constexpr int64_t kSilentSeconds = 90;
constexpr Nanos kRetryInterval = seconds(5);
constexpr int64_t kRekeyOnSendSeconds = 120;
constexpr int64_t kRejectOnReceiveSeconds = 165;
constexpr int64_t kAgingDataSeconds = 30;
constexpr int64_t kHalfOpenLimitSeconds = 180;
constexpr int64_t kCrossedInitSeconds = 4;
constexpr int64_t kResponderSpacingSeconds = 120;
constexpr int64_t kKeepalivePlusRekeySeconds = 15;
constexpr int64_t kKeepaliveSeconds = 10;
constexpr int64_t kOwnMappingSeconds = 25;
constexpr Nanos kDormantBackoffBase = seconds(90);
constexpr Nanos kDormantBackoffMax = seconds(450);

// Whole seconds of a duration (a negative duration gives 0 or less).
int64_t whole_seconds(Nanos d) { return d.count() / 1'000'000'000; }
int64_t ms(Nanos d) { return d.count() / 1'000'000; }

template <typename T>
T sat_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : v + 1;
}

}  // namespace

// 90 s doubled per consecutive expiry from the second on (180 s, 360 s), never above 450 s;
// counts of any size saturate rather than shift out of range.
Nanos dormancy_backoff(uint32_t expiries) {
  if (expiries < 2) return kDormantBackoffBase;
  const uint32_t doublings = expiries - 1;
  if (doublings >= 3) return kDormantBackoffMax;  // 720 s and up are capped anyway
  return std::min(kDormantBackoffBase * (int64_t{1} << doublings), kDormantBackoffMax);
}

std::optional<Nanos> Tunnel::time_since_handshake(BootTime now) const {
  if (!sessions_[current_session_ & 7]) return std::nullopt;
  const Nanos t = tunnel_clock(now);
  const Nanos established = timers_.slots[kTimerSessionEstablished];
  if (established > t) return std::nullopt;
  return t - established;
}

std::optional<Nanos> Tunnel::elapsed_since_timer(TimerSlot slot, uint64_t count,
                                                 BootTime now) const {
  if (count == 0 || slot >= kTimerSlots) return std::nullopt;
  const Nanos t = tunnel_clock(now);
  if (timers_.slots[slot] > t) return std::nullopt;
  return t - timers_.slots[slot];
}

void Tunnel::clear_handshake_state() {
  // Assigning a new state destroys the old one, whose key buffers wipe themselves.
  current_ = HandshakeExpired{};
  previous_ = HandshakeExpired{};
  timers_.attempt_start.reset();
}

void Tunnel::clear_sessions(BootTime now) {
  clear_all_sessions();
  refresh_now(now);
  timers_.reset();
}

void Tunnel::log_connection_expired(bool dormant, Nanos since_attempt) {
  if (dormant) {
    ZQ_LOG_TO(log_, Debug, kNoise,
              log_name_ + " - Connection expired (dormant peer, backed-off attempt)",
              {"reason", "rekey_attempt_time"}, {"elapsed_ms", ms(since_attempt)});
  } else {
    ZQ_LOG_TO(log_, Error, kNoise,
              log_name_ + " - Connection expired (handshake retries exhausted)",
              {"reason", "rekey_attempt_time"}, {"elapsed_ms", ms(since_attempt)});
  }
}

// When both sides refresh at once, only the side with the lower public key goes ahead: the
// higher one waits while the peer's initiation is less than 5 s old.
bool Tunnel::defer_crossed_initiation(BootTime now) {
  if (std::memcmp(keys_.own_public.data(), keys_.peer_public.data(), keys_.own_public.size()) <=
      0)
    return false;
  if (!last_initiation_received_) return false;
  if (whole_seconds(now - *last_initiation_received_) > kCrossedInitSeconds) return false;
  timers_.deferred_initiations = sat_inc(timers_.deferred_initiations);
  ZQ_LOG_TO(log_, Debug, kNoise,
            log_name_ + " - Deferring recovery INIT to designated (lower-pubkey) peer",
            {"reason", "crossed_init_deferred"});
  return true;
}

TunnelResult Tunnel::update_timers(std::span<uint8_t> out, BootTime now,
                                   bool own_mapping_active) {
  if (own_limiter_) limiter_->reset_count(now);
  refresh_now(now);
  const auto& slot = timers_.slots;
  const Nanos t = slot[kTimerNow];
  auto since = [&](TimerSlot s) { return whole_seconds(t - slot[s]); };

  // Sessions older than 180 s (a fraction over already counts) are dropped.
  for (size_t i = 0; i < kSlots; ++i) {
    if (t - timers_.session_times[i] <= kSessionLifetime) continue;
    if (sessions_[i]) {
      ZQ_LOG_TO(log_, Debug, kNoise, log_name_ + " - Session expired",
                {"session", sessions_[i]->local_index()});
      sessions_[i].reset();
    }
    timers_.session_times[i] = t;
  }

  if (std::holds_alternative<HandshakeExpired>(current_))
    return TunnelResult::err(TunnelError::ConnectionExpired);

  cookies_.expire(now);

  if (since(kTimerSessionEstablished) >= kConnectionExpirySeconds &&
      since(kTimerPacketReceived) >= kConnectionExpirySeconds) {
    ZQ_LOG_TO(log_, Error, kNoise, log_name_ + " - Connection expired (no traffic in 540s)",
              {"reason", "reject_after_time_x3"},
              {"elapsed_ms", ms(t - slot[kTimerSessionEstablished])},
              {"since_inbound_ms", ms(t - slot[kTimerPacketReceived])});
    clear_handshake_state();
    clear_sessions(now);
    queue_.clear();
    return TunnelResult::err(TunnelError::ConnectionExpired);
  }

  bool want_handshake = false;
  bool to_keepalives = false;
  if (const auto* sent = std::get_if<InitiationSent>(&current_)) {
    if (timers_.attempt_start && whole_seconds(now - *timers_.attempt_start) >= kAttemptSeconds) {
      const Nanos since_attempt = now - *timers_.attempt_start;
      if (since(kTimerPacketReceived) >= kSilentSeconds) {
        timers_.dormancy_expiries = sat_inc(timers_.dormancy_expiries);
        const uint32_t count = timers_.dormancy_expiries;
        log_connection_expired(count >= 2, since_attempt);
        if (count >= 2) {
          const Nanos backoff = dormancy_backoff(count);
          timers_.retry_deadline = t + backoff;
          if (count == 2) {
            timers_.dormant_episodes = sat_inc(timers_.dormant_episodes);
            ZQ_LOG_TO(log_, Info, kNoise,
                      log_name_ + " - Peer dormant (long-offline) — backing off rekey attempts",
                      {"reason", "responder_rekey_dormant"}, {"backoff_ms", ms(backoff)},
                      {"expiries", count});
          }
        }
      } else {
        timers_.dormancy_expiries = 0;
        timers_.retry_deadline.reset();
        log_connection_expired(false, since_attempt);
      }
      // The queue is kept: its packets go out once the peer answers again.
      clear_handshake_state();
      clear_sessions(now);
      return TunnelResult::err(TunnelError::ConnectionExpired);
    }
    const Nanos jitter = std::chrono::milliseconds(timers_.jitter_ms);
    if (now - sent->sent_at >= kRetryInterval + jitter) {
      ZQ_LOG_TO(log_, Debug, kNoise,
                log_name_ + " - Handshake did not complete after 5 seconds (+jitter), retrying",
                {"reason", "rekey_timeout"}, {"elapsed_ms", ms(now - sent->sent_at)},
                {"jitter_ms", timers_.jitter_ms});
      return send_handshake_initiation(out, now, true, false);
    }
    // No keepalives while an initiation is in flight.
    return pq_step(out, now);
  }

  if (timers_.retry_deadline && t < *timers_.retry_deadline) to_keepalives = true;

  if (!to_keepalives) {
    // Refresh rules.
    bool on_send = false, on_receive = false, aging = false, halfopen = false;
    const bool data_since_established = slot[kTimerDataReceived] > slot[kTimerSessionEstablished];
    if (timers_.this_side_initiated) {
      on_send = slot[kTimerDataSent] > slot[kTimerSessionEstablished] &&
                since(kTimerSessionEstablished) >= kRekeyOnSendSeconds;
      on_receive = data_since_established &&
                   since(kTimerSessionEstablished) >= kRejectOnReceiveSeconds;
    } else if (data_since_established && since(kTimerSessionEstablished) >= kRekeyOnSendSeconds) {
      if (since(kTimerDataReceived) < kAgingDataSeconds)
        aging = true;
      else if (since(kTimerSessionEstablished) < kHalfOpenLimitSeconds && !queue_.empty())
        halfopen = true;
    }
    const Nanos elapsed = t - slot[kTimerSessionEstablished];
    if ((on_send || on_receive || aging || halfopen) && !defer_crossed_initiation(now)) {
      if (timers_.this_side_initiated) {
        if (on_send)
          ZQ_LOG_TO(log_, Debug, kNoise, log_name_ + " - Refreshing handshake (rekey_after_time)",
                    {"reason", "rekey_after_time_on_send"}, {"elapsed_ms", ms(elapsed)});
        if (on_receive)
          ZQ_LOG_TO(log_, Debug, kNoise, log_name_ + " - Refreshing handshake (reject_after_time)",
                    {"reason", "reject_after_time_on_receive"}, {"elapsed_ms", ms(elapsed)});
        want_handshake = true;
      } else if (timers_.last_responder_rekey &&
                 whole_seconds(t - *timers_.last_responder_rekey) < kResponderSpacingSeconds) {
        timers_.suppressed_responder_rekeys = sat_inc(timers_.suppressed_responder_rekeys);
        ZQ_LOG_TO(log_, Trace, kNoise, log_name_ + " - Responder rekey suppressed (spacing floor)",
                  {"reason", "responder_rekey_suppressed"},
                  {"since_last_ms", ms(t - *timers_.last_responder_rekey)});
      } else {
        ZQ_LOG_TO(
            log_, Debug, kNoise, log_name_ + " - Responder refreshing handshake (aging session)",
            {"reason",
             aging ? "responder_rekey_on_aging_session" : "responder_rekey_on_halfopen_session"},
            {"elapsed_ms", ms(elapsed)}, {"since_inbound_ms", ms(t - slot[kTimerDataReceived])},
            {"queued", queue_.size()});
        timers_.last_responder_rekey = t;
        timers_.responder_rekeys = sat_inc(timers_.responder_rekeys);
        if (halfopen) timers_.halfopen_rekeys = sat_inc(timers_.halfopen_rekeys);
        want_handshake = true;
      }
    }

    // Data went out after the last packet came in, and nothing came back for 15 s.
    if (slot[kTimerDataSent] > slot[kTimerPacketReceived] &&
        since(kTimerPacketReceived) >= kKeepalivePlusRekeySeconds && timers_.want_handshake) {
      timers_.want_handshake = false;
      ZQ_LOG_TO(log_, Debug, kNoise, log_name_ + " - Retrying handshake (keepalive+rekey timeout)",
                {"reason", "keepalive_plus_rekey_timeout"},
                {"elapsed_ms", ms(t - slot[kTimerPacketReceived])});
      want_handshake = true;
    }

    const Session* cur = sessions_[current_session_ & 7].get();
    if (cur && cur->sending_counter() >= rekey_threshold_ &&
        timers_.ceiling_rekeyed_session != cur->local_index()) {
      timers_.ceiling_rekeyed_session = cur->local_index();
      timers_.ceiling_rekeys = sat_inc(timers_.ceiling_rekeys);
      ZQ_LOG_TO(log_, Debug, kNoise, log_name_ + " - Refreshing handshake (message-count ceiling)",
                {"reason", "rekey_after_messages"}, {"session", cur->local_index()},
                {"messages", cur->sending_counter()});
      want_handshake = true;
    }

    if (want_handshake) return send_handshake_initiation(out, now, true, false);
  }

  // Keepalives: at most one per step, even when several rules fire.
  bool keepalive = false;
  if (slot[kTimerDataReceived] > slot[kTimerPacketSent] &&
      since(kTimerPacketSent) >= kKeepaliveSeconds && timers_.want_keepalive) {
    timers_.want_keepalive = false;
    ZQ_LOG_TO(log_, Trace, kNoise, log_name_ + " - Sending keepalive packet",
              {"reason", "keepalive_timeout"}, {"elapsed_ms", ms(t - slot[kTimerPacketSent])});
    keepalive = true;
  }
  if (persistent_keepalive_ != 0 &&
      since(kTimerPersistentKeepaliveSent) >= int64_t{persistent_keepalive_}) {
    ZQ_LOG_TO(log_, Trace, kNoise, log_name_ + " - Sending persistent keepalive packet",
              {"reason", "persistent_keepalive"}, {"persistent_keepalive", persistent_keepalive_},
              {"interval_ms", ms(t - slot[kTimerPersistentKeepaliveSent])});
    timers_.stamp(kTimerPersistentKeepaliveSent);
    keepalive = true;
  }
  if (!keepalive && own_mapping_active) {
    const Session* cur = sessions_[current_session_ & 7].get();
    if (usable(cur) &&
        whole_seconds(t - timers_.session_times[current_session_ & 7]) < kHalfOpenLimitSeconds &&
        since(kTimerPacketSent) >= kOwnMappingSeconds) {
      ZQ_LOG_TO(log_, Trace, kNoise, log_name_ + " - Sending keepalive packet",
                {"reason", "own_mapping_keepalive"});
      keepalive = true;
    }
  }
  if (keepalive) return encapsulate({}, out, now);
  return pq_step(out, now);
}

// Mirrors update_timers rule by rule: each rule gives the instant its time condition first
// holds, and a rule whose other conditions already hold gives `now`. Conditions that only a
// message in or out can change make no deadline.
std::optional<BootTime> Tunnel::next_deadline(BootTime now, bool own_mapping_active) const {
  std::optional<BootTime> next;
  auto consider = [&](std::optional<BootTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  auto boot = [&](Nanos tunnel_time) { return created_ + tunnel_time; };
  auto done = [&]() -> std::optional<BootTime> {
    if (next && *next < now) return now;
    return next;
  };
  const auto& slot = timers_.slots;
  const Nanos t = tunnel_clock(now);

  if (own_limiter_) consider(limiter_->next_reset());
  for (size_t i = 0; i < kSlots; ++i)
    if (sessions_[i]) consider(boot(timers_.session_times[i] + kSessionLifetime + Nanos(1)));
  if (std::holds_alternative<HandshakeExpired>(current_)) return done();

  if (const auto received = cookies_.cookie_received())
    consider(*received + seconds(CookieJar::kCookieLifetimeSeconds));
  consider(boot(std::max(slot[kTimerSessionEstablished], slot[kTimerPacketReceived]) +
                seconds(kConnectionExpirySeconds)));

  if (const auto* sent = std::get_if<InitiationSent>(&current_)) {
    if (timers_.attempt_start) consider(*timers_.attempt_start + seconds(kAttemptSeconds));
    consider(sent->sent_at + kRetryInterval + std::chrono::milliseconds(timers_.jitter_ms));
    consider(pq_deadline(now));
    return done();
  }

  if (timers_.retry_deadline && t < *timers_.retry_deadline) {
    consider(boot(*timers_.retry_deadline));
  } else {
    const Nanos established = slot[kTimerSessionEstablished];
    const bool data_since_established = slot[kTimerDataReceived] > established;
    if (timers_.this_side_initiated) {
      if (slot[kTimerDataSent] > established)
        consider(boot(established + seconds(kRekeyOnSendSeconds)));
      if (data_since_established) consider(boot(established + seconds(kRejectOnReceiveSeconds)));
    } else if (data_since_established) {
      if (t < established + seconds(kRekeyOnSendSeconds)) {
        consider(boot(established + seconds(kRekeyOnSendSeconds)));
      } else if (whole_seconds(t - slot[kTimerDataReceived]) < kAgingDataSeconds ||
                 (whole_seconds(t - established) < kHalfOpenLimitSeconds && !queue_.empty())) {
        consider(now);
      }
    }
    if (slot[kTimerDataSent] > slot[kTimerPacketReceived] && timers_.want_handshake)
      consider(boot(slot[kTimerPacketReceived] + seconds(kKeepalivePlusRekeySeconds)));
    const Session* cur = sessions_[current_session_ & 7].get();
    if (cur && cur->sending_counter() >= rekey_threshold_ &&
        timers_.ceiling_rekeyed_session != cur->local_index())
      consider(now);
  }

  if (slot[kTimerDataReceived] > slot[kTimerPacketSent] && timers_.want_keepalive)
    consider(boot(slot[kTimerPacketSent] + seconds(kKeepaliveSeconds)));
  if (persistent_keepalive_ != 0)
    consider(boot(slot[kTimerPersistentKeepaliveSent] + seconds(persistent_keepalive_)));
  if (own_mapping_active) {
    const Session* cur = sessions_[current_session_ & 7].get();
    const Nanos mapping_at = slot[kTimerPacketSent] + seconds(kOwnMappingSeconds);
    if (usable(cur) &&
        mapping_at < timers_.session_times[current_session_ & 7] + seconds(kHalfOpenLimitSeconds))
      consider(boot(mapping_at));
  }
  consider(pq_deadline(now));
  return done();
}

TunnelResult Tunnel::pq_step(std::span<uint8_t> out, BootTime now) {
  auto r = pq_tick(out, now);
  if (r.is_send() || r.is_error()) return r;
  return TunnelResult::done();
}

}  // namespace zq::tunnel
