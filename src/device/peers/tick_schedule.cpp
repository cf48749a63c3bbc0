/*
 * Decides which peer work runs on a tick, when a mesh peer's ledgers may begin, and when the next
 * ledger is due from a jittered deadline.
 */
#include "device/peers/tick_schedule.h"

#include <cerrno>

namespace zq::device {

namespace {

int64_t whole_seconds(Nanos d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

constexpr Nanos kActive = std::chrono::seconds(5);
constexpr Nanos kIdle = std::chrono::seconds(60);

bool is_idle(const IdleTimes& idle) {
  // duration_cast truncates, so 29.9 s counts as 29 and is not yet idle.
  return idle.rx && idle.tx && whole_seconds(*idle.rx) >= 30 && whole_seconds(*idle.tx) >= 30;
}

}  // namespace

bool tick_runs(bool has_main_listener, bool has_peers) { return has_main_listener && has_peers; }

TickPlan plan_peer_tick(const TickPeerState& peer, BootTime now) {
  TickPlan p;
  p.probe = true;
  p.rotation = !peer.mtu_ladder_running;
  p.mtu_ladder = true;
  // The order check keeps a sent_at later than now from counting; the check opens 700 ms after the
  // initiation left.
  p.relay_switch_check = peer.initiation_sent_at && now >= *peer.initiation_sent_at &&
                         now - *peer.initiation_sent_at >= std::chrono::milliseconds(700);
  p.ledger = p.timers = p.direct_recovery = peer.has_effective_endpoint;
  return p;
}

bool link_change_errno(int e) {
  return e == EADDRNOTAVAIL || e == ENETDOWN || e == ENETUNREACH || e == EHOSTUNREACH;
}

bool ledger_gate_open(const LedgerGateInputs& in, std::optional<BootTime>& first_use_deadline,
                      BootTime now) {
  if (!in.mesh_peer || !in.answered_last_handshake || in.peer_ledger_received) return true;
  if (!in.session_usable) return in.initiation_in_flight;
  if (!first_use_deadline) first_use_deadline = now + kFirstUseWait;
  return now >= *first_use_deadline;
}

Nanos ledger_interval(const IdleTimes& idle) { return is_idle(idle) ? kIdle : kActive; }

BootTime LedgerClock::draw(Nanos interval, BootTime now) {
  const uint64_t half = static_cast<uint64_t>(interval.count()) / 2;
  // Example for 5 s: half is 2.5e9 ns, and a 32-bit draw of up to about 4.29e9 is reduced below
  // half, so the deadline lands 2.5 to 5 s ahead; for 60 s every draw is already below half,
  // giving 55.7 to 60 s.
  uint64_t r = xorshift_next(rng_) >> 32;
  if (r >= half) r %= half;
  deadline_ = now + interval - Nanos(static_cast<int64_t>(r));
  return *deadline_;
}

bool LedgerClock::step(const IdleTimes& idle, BootTime now) {
  if (deadline_ && now < *deadline_) {
    // This only ever shortens the wait: an active peer with a far idle deadline gets a fresh 5 s
    // draw and sends nothing now.
    if (*deadline_ - now > kActive && !is_idle(idle)) draw(kActive, now);
    return false;
  }
  draw(ledger_interval(idle), now);
  return true;
}

}  // namespace zq::device
