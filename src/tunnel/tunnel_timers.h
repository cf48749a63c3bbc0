// The time stamps and flags a tunnel keeps for its timers. Times are on the tunnel clock: the
// boot-time clock minus the instant the tunnel was created. The rules that read them run in the
// periodic timer step; the handshake and data paths only stamp them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/xorshift.h"

namespace zq::tunnel {

enum TimerSlot : size_t {
  kTimerNow = 0,
  kTimerSessionEstablished = 1,
  kTimerHandshakeStarted = 2,
  kTimerPacketReceived = 3,
  kTimerPacketSent = 4,
  kTimerDataReceived = 5,
  kTimerDataSent = 6,
  kTimerCookieReceived = 7,
  kTimerPersistentKeepaliveSent = 8,
  kTimerSlots = 9,
};

struct TunnelTimers {
  std::array<Nanos, kTimerSlots> slots{};
  // When each session slot's session was established.
  std::array<Nanos, 8> session_times{};
  bool want_keepalive = false;
  bool want_handshake = false;
  // The latest session was made by a response to this side's initiation.
  bool this_side_initiated = false;
  // Raw boot-clock instant of the first initiation of the running attempt.
  std::optional<BootTime> attempt_start;
  // Before it, unforced initiations are refused (tunnel clock).
  std::optional<Nanos> retry_deadline;
  // Consecutive connection expiries while the peer stayed silent (saturating).
  uint32_t dormancy_expiries = 0;
  // How often the second such expiry was reached.
  uint64_t dormant_episodes = 0;
  // When this side last refreshed a session the peer had initiated (tunnel clock).
  std::optional<Nanos> last_responder_rekey;
  uint64_t responder_rekeys = 0;
  uint64_t halfopen_rekeys = 0;
  uint64_t suppressed_responder_rekeys = 0;
  uint64_t ceiling_rekeys = 0;
  uint64_t deferred_initiations = 0;
  // The local index of the session whose message count already started a refresh.
  std::optional<uint32_t> ceiling_rekeyed_session;
  // Measured by the last response that completed a handshake: the estimate that statistics and
  // port rotation read, and a copy of it that the peer's road set takes (and clears).
  std::optional<uint32_t> handshake_rtt_ms;
  std::optional<uint32_t> handshake_rtt_sample_ms;
  // Wall-clock time of the last completed handshake.
  std::optional<WallTime> last_handshake_wall;
  // Retry jitter: cap, the value drawn for the running attempt and the xorshift state.
  uint32_t jitter_cap_ms = 333;
  uint32_t jitter_ms = 0;
  uint64_t jitter_state = 0x9E3779B97F4A7C15ull;

  void stamp(TimerSlot slot) { slots[slot] = slots[kTimerNow]; }
  // All nine slots := now, both flags false.
  void reset() {
    slots.fill(slots[kTimerNow]);
    want_keepalive = false;
    want_handshake = false;
  }
  // Receiving: want-keepalive set, want-handshake cleared, packet-received stamped.
  void on_received() {
    want_keepalive = true;
    want_handshake = false;
    stamp(kTimerPacketReceived);
  }
  // Sending: want-handshake set, want-keepalive cleared, packet-sent stamped.
  void on_sent() {
    want_keepalive = false;
    want_handshake = true;
    stamp(kTimerPacketSent);
  }
  // Steps the xorshift state and draws the jitter for a new initiation.
  uint32_t draw_jitter() {
    uint32_t cap = jitter_cap_ms > 333 ? 333 : jitter_cap_ms;
    if (cap == 0) return jitter_ms = 0;
    const uint64_t x = xorshift_next(jitter_state) >> 32;
    return jitter_ms = static_cast<uint32_t>(x % (cap + 1));
  }
};

// The retry deadline after the given count of consecutive silent expiries (2 and more): 180 s,
// 360 s, then 450 s for every larger count.
Nanos dormancy_backoff(uint32_t expiries);

}  // namespace zq::tunnel
