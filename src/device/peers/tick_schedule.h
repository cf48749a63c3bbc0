// The schedule of the device's 250 ms tick: which per-peer work runs on a given tick, and the
// ledger clock that spaces a peer's ledgers (every 2.5..5 s while it is active, every
// 55.7..60 s while idle). The tick handler itself holds one peer lock at a time and runs, in
// order: road probing, port rotation (not while the MTU ladder runs), the MTU ladder, the relay
// switch check, and, only for a peer with an effective endpoint, the ledger, the tunnel timers
// and the direct recovery probe.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/xorshift.h"

namespace zq::device {

inline constexpr Nanos kTickPeriod = std::chrono::milliseconds(250);

// No peer's work runs while the device has neither main listener or has no peers.
bool tick_runs(bool has_main_listener, bool has_peers);

struct TickPeerState {
  bool mtu_ladder_running = false;
  // The instant the current initiation left, while the handshake state is "initiation sent".
  std::optional<BootTime> initiation_sent_at;
  bool has_effective_endpoint = false;
};

struct TickPlan {
  bool probe = false;
  bool rotation = false;
  bool mtu_ladder = false;
  bool relay_switch_check = false;
  bool ledger = false;
  bool timers = false;
  bool direct_recovery = false;  // the check; path_switch decides whether a probe is due
  bool operator==(const TickPlan&) const = default;
};
TickPlan plan_peer_tick(const TickPeerState& peer, BootTime now);

// Send failures of the timers' datagrams that mean the host's network changed: address not
// available, network down, network unreachable, host unreachable (99, 100, 101, 113).
bool link_change_errno(int error);

// ---- Ledger ----

// Whether the ledger may be considered at all on this tick. A mesh peer that answered the last
// handshake and has not yet received a peer ledger waits: while its session is unusable until an
// initiation is in flight; while usable until 65 s after the first tick that found it usable
// (`first_use_deadline` is set then, once).
struct LedgerGateInputs {
  bool mesh_peer = false;
  bool answered_last_handshake = false;
  bool peer_ledger_received = false;  // an rx alignment offset is set
  bool session_usable = false;
  bool initiation_in_flight = false;
};
bool ledger_gate_open(const LedgerGateInputs& in, std::optional<BootTime>& first_use_deadline,
                      BootTime now);
inline constexpr Nanos kFirstUseWait = std::chrono::seconds(65);

// Idle times each way (unknown until data has flowed).
struct IdleTimes {
  std::optional<Nanos> rx;
  std::optional<Nanos> tx;
};
// 60 s when both idle times are known and at least 30 whole seconds, else 5 s.
Nanos ledger_interval(const IdleTimes& idle);

// A peer's ledger clock (the caller holds its small lock around step()).
class LedgerClock {
 public:
  explicit LedgerClock(uint64_t seed) : rng_(seed) {}
  // True when a ledger is to be sent now; a new deadline is drawn then. Before the deadline
  // nothing is sent, but a deadline more than 5 s away is drawn again with the 5 s interval
  // once the peer is active again.
  bool step(const IdleTimes& idle, BootTime now);
  std::optional<BootTime> deadline() const { return deadline_; }

 private:
  BootTime draw(Nanos interval, BootTime now);
  std::optional<BootTime> deadline_;
  uint64_t rng_;
};

// A peer's part in chains and their ledgers.
struct PeerChain {
  explicit PeerChain(uint64_t ledger_seed) : ledger_clock(ledger_seed) {}
  // When the tick sends the next ledger; seeded per peer so that peers do not send in step.
  LedgerClock ledger_clock;
  // Set once, when the tick first finds the peer's session usable.
  std::optional<BootTime> first_use_deadline;
  bool exit_serve = false;
};

}  // namespace zq::device
