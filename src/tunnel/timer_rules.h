// The rules of the tunnel's periodic timer step as one pure function: from a
// view of the timers at one instant, what the step does and which rules fired.
// update_timers builds the view, asks, and carries the decision out (its logs,
// counters and the message it sends), so the rules are tested as rows of data
// without a handshake behind them.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "tunnel/tunnel_timers.h"

namespace zq::tunnel {

// The limits of the rules. Times in whole seconds are compared with the whole
// seconds elapsed (a fraction over does not count yet).
inline constexpr Nanos kSessionLifetime = std::chrono::seconds(180);
inline constexpr int64_t kConnectionExpirySeconds = 540;
inline constexpr int64_t kAttemptSeconds = 90;
inline constexpr int64_t kSilentSeconds = 90;
inline constexpr Nanos kRetryInterval = std::chrono::seconds(5);
inline constexpr int64_t kRekeyOnSendSeconds = 120;
inline constexpr int64_t kRejectOnReceiveSeconds = 165;
inline constexpr int64_t kAgingDataSeconds = 30;
inline constexpr int64_t kHalfOpenLimitSeconds = 180;
inline constexpr int64_t kCrossedInitSeconds = 4;
inline constexpr int64_t kResponderSpacingSeconds = 120;
inline constexpr int64_t kKeepalivePlusRekeySeconds = 15;
inline constexpr int64_t kKeepaliveSeconds = 10;
inline constexpr int64_t kOwnMappingSeconds = 25;

// The rules that fired in one step, as bits of TimerDecision::fired.
enum TimerRule : uint32_t {
  // The attempt that ended heard nothing from the peer for 90 s (its dormancy
  // counts).
  kRuleAttemptPeerSilent = 1u << 0,
  kRuleRekeyOnSend = 1u << 1,
  kRuleRejectOnReceive = 1u << 2,
  kRuleResponderAging = 1u << 3,
  kRuleResponderHalfOpen = 1u << 4,
  // A refresh held back: the peer's own initiation is under 5 s old and its key
  // is the lower.
  kRuleCrossedDeferred = 1u << 5,
  // A responder refresh held back: the last one is under 120 s old.
  kRuleResponderSuppressed = 1u << 6,
  kRuleKeepalivePlusRekey = 1u << 7,
  kRuleMessageCeiling = 1u << 8,
  kRuleKeepaliveTimeout = 1u << 9,
  kRulePersistentKeepalive = 1u << 10,
  kRuleOwnMapping = 1u << 11,
};

enum class TimerAction : uint8_t {
  PqStep,           // no timer rule sends; the post-quantum exchange takes its step
  ExpireNoTraffic,  // 540 s without a new session or a received packet: clear
                    // all, queue too
  ExpireAttempt,    // the attempt ran 90 s: clear the handshake and the sessions,
                    // keep the queue
  RetryInitiation,  // the initiation in flight got no answer within 5 s and the
                    // jitter
  Initiate,         // a refresh rule asks for a new handshake
  Keepalive,        // one keepalive, however many keepalive rules fired
};

struct TimerView {
  const TunnelTimers &timers;
  Nanos t{};  // the tunnel clock now
  BootTime now{};
  // When the initiation in flight left; none without one.
  std::optional<BootTime> initiation_sent_at;
  bool queue_empty = true;
  // A refresh now would cross the peer's initiation of the last 4 s, and this
  // side's key is the higher one.
  bool crossed_initiation = false;
  // The current session reached the message ceiling and no refresh was started
  // for it yet.
  bool ceiling_reached = false;
  uint16_t persistent_keepalive = 0;
  // The device keeps a NAT mapping of its own and the current session is usable
  // and under 180 s.
  bool own_mapping_possible = false;
};

struct TimerDecision {
  TimerAction action = TimerAction::PqStep;
  uint32_t fired = 0;
  bool has(TimerRule rule) const { return (fired & rule) != 0; }
};

TimerDecision decide_timers(const TimerView &view);

}  // namespace zq::tunnel
