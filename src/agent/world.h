// The world tick's rules: each a small record of what it remembers across steps and one pure
// function that moves it on. The step itself feeds their answers to the session executor.
//
// I/O contract. Nothing here reads a clock, a file or a socket: times, counters and words come
// from the caller, so a test walks every rule step by step. note_budget_low is the one exception:
// it logs and writes the status record under its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/contract.h"
#include "agent/settings.h"
#include "carrier/road_event_queue.h"
#include "service/connect.h"
#include "service/reason_code.h"
#include "service/voucher.h"
#include "session/types.h"
#include "strategy/edge_watch.h"

namespace zq::agent {

// ---- post-quantum state ----

// The one-byte code of a peer's post-quantum state word: absent 1, "off" 0, "on" and "open" 2,
// "failed" 4, "unsupported" 5, any other word 3. These are the numbers of session::PqGate.
uint8_t pq_state_code(std::optional<std::string_view> word);

// ---- the tick's look ----

// What the step learned of the tunnel this turn, before it is laid out for the engine.
struct TunnelFacts {
  std::optional<uint64_t> handshake_age_ms;
  uint8_t pq_code = 1;                       // pq_state_code of the session peer
  std::optional<uint16_t> ladder_limit;      // the peer's "limited:<n>"
  std::optional<uint16_t> mtu_probe_size;    // an MTU probe allowed this step, with its size
  std::optional<session::RouteSample> road;  // the current road's kind and round-trip time
  bool traffic_sent = false;
  // Present only while the carrier runtime runs: its road events and the edge answer.
  struct Carrier {
    bool carrying = false;
    bool exhausted = false;
    bool idle = false;
    bool recovered = false;
    std::optional<bool> dead_at_handshake;  // set: the edge watch found the road dead
  };
  std::optional<Carrier> carrier;
  service::ReasonCode raw_reason = service::ReasonCode::None;
  service::ReasonCode held_reason = service::ReasonCode::None;
  bool liveness_probe = false;
  std::optional<session::Pressure> budget_pressure;
  bool budget_exhausted = false;
};

// The tick's facts in the engine's layout:
//
//   fact                                     member
//   handshake age                            Look::handshake_age_ms
//   pq_state_code                            Look::pq, and CarrierFacts::pq with a runtime
//   ladder limit; MTU probe and its size     Look::mtu {limited_to, ladder_high}
//   current road's kind and round trip       Look::route
//   traffic sent                             Look::demand
//   road events and the edge answer          CarrierFacts {carrying, exhausted, idle,
//                                            recovered, dead}, only with a runtime
//   diagnosis reason (raw, held), liveness   CarrierFacts::verdict {raw, latched, probe}
//   budget threshold; budget exhausted       CarrierFacts::allowance {pressure, cut} and
//                                            CarrierFacts::halt = 42
//
// Without a runtime the look has no carrier facts at all; the step then feeds an exhausted
// budget once per session as PushEvent {42}, the code the service pushes when a quota runs out.
session::Look tick_look(const TunnelFacts& facts);

// ---- the carrier's roads ----

// The carrier runtime's roads as the tick reads them from the runtime's road-event codes
// (carrier/road_event_queue.h). The codes tell changes only, so the look is kept across steps
// for as long as the same runtime runs: a road made current carries until the roads are
// exhausted, and a later current road ends the exhaustion; idle follows the roads' quiet flag.
struct RoadLook {
  bool carrying = false;
  bool exhausted = false;
  bool idle = false;
  bool operator==(const RoadLook&) const = default;
};
void fold_road_codes(RoadLook& look, std::span<const uint16_t> codes);

// ---- the byte budget ----

// The bit of each threshold in BudgetWatch::fired.
inline constexpr uint8_t kBudgetQuarterBit = 0x01;
inline constexpr uint8_t kBudgetTenthBit = 0x02;

// The session's byte budget as the step watches it.
struct BudgetWatch {
  uint64_t budget = 0;          // 0: the session has none
  uint64_t carried_before = 0;  // bytes carried before this session under the same budget
  std::optional<uint64_t> baseline;
  uint64_t used = 0;  // as the last step counted it
  uint8_t fired = 0;
  bool exhausted = false;
};

// The watch for a newly installed session with `budget`. One that spends the same voucher's
// budget as the last (a tag that is not zero, the same budget) carries over the bytes counted so
// far and the thresholds already fired; the exhausted flag is found again by the first step.
BudgetWatch budget_for_session(const BudgetWatch& last, const service::TicketTag& last_tag,
                               uint64_t budget, const service::TicketTag& tag);

// The counters of one peer the budget counts.
struct PeerBytes {
  uint64_t rx_data_wire_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t tx_keepalives = 0;
  uint64_t tx_ledgers = 0;
  uint64_t tx_probes = 0;
};

// Received wire bytes plus sent bytes less the keepalive (36), ledger (36) and probe (81)
// overheads, the sent part floored at 0 and left out when an overhead product overflows; the
// sum saturates.
uint64_t device_bytes(std::span<const PeerBytes> peers);

// (budget - used) x 100 <= budget x percent, in 128 bits so a budget near 2^64 compares right.
bool budget_at_or_below(uint64_t budget, uint64_t used, uint32_t percent);

struct BudgetStep {
  bool exhausted = false;      // found exhausted in this step
  std::optional<uint8_t> low;  // the first threshold that fired: 10 or 25
};
// One step of the watch with the device's byte count. Nothing without a budget, once exhausted,
// or before a non-zero count gave the baseline.
BudgetStep budget_step(BudgetWatch& watch, uint64_t device_count);

// Logs "data allowance running low" with the percent and shows "session.budget_low" with it.
void note_budget_low(StatusRecord* status, uint8_t percent);

// ---- push storm ----

inline constexpr int64_t kPushStormWindowSecs = 3600;

struct PushStorm {
  service::ReasonCode pending = service::ReasonCode::None;
  service::ReasonCode last = service::ReasonCode::None;
  std::deque<int64_t> times;  // Unix seconds of the counted pushes of the last hour
  bool storm = false;
};

struct PushTake {
  std::optional<service::ReasonCode> code;  // the push taken in this step
  bool hasten_me = false;                   // ask /v1/me on the next turn
};
// Takes the pending push. 42 and 43 never count; three counted pushes within the hour set the
// storm; any other push without a storm hastens /v1/me.
PushTake take_push(PushStorm& storm, int64_t now);
// A reconnect starts the count afresh: the times, the storm and the last code go; a push still
// pending is taken on the next step as usual.
void clear_push_storm(PushStorm& storm);

// ---- spare tickets ----

// base - 88,200 + (r mod 1380) x 60 + (r div 1380) mod 3600: a time between 88,200 s and
// 1,861 s before base.
int64_t spare_plan_time(int64_t base, uint64_t r);
// The base of the plan: the wallet's earliest expiry, or now + 86,400 for an empty wallet.
int64_t spare_plan_base(std::span<const service::Voucher> wallet, int64_t now);
// Whether a spare issue is due: the plan's time has come, fewer than two vouchers expire after
// now, and no connect body was built in the last 60 s.
bool spare_issue_due(int64_t plan, int64_t now, std::span<const service::Voucher> wallet,
                     std::optional<int64_t> last_connect_at);

// ---- diagnosis ----

// The trouble flag held with hysteresis: it changes after the other value was seen 3 steps in a
// row while clear, 5 while held.
struct TroubleHold {
  bool held = false;
  uint8_t streak = 0;
  service::ReasonCode remembered = service::ReasonCode::None;
};
bool hold_trouble(TroubleHold& hold, bool trouble);

struct DiagnosisStep {
  service::ReasonCode raw = service::ReasonCode::None;   // the reason the tick carries
  service::ReasonCode held = service::ReasonCode::None;  // the reason while trouble is held
};
// One step: `trouble` is the report's state being Degraded or worse, `reason` the diagnosis
// reason. A post-quantum code above 2 with the carrier gate not closed clears the hold.
DiagnosisStep diagnosis_step(TroubleHold& hold, bool trouble, service::ReasonCode reason,
                             uint8_t pq_code, bool gate_closed);

// "netdiag verdict changed" with `prior` and `new`, only when the raw reason changed and the new
// one is not none; `last` keeps the reason logged last.
void log_verdict_change(service::ReasonCode& last, service::ReasonCode raw);

// ---- probe gates ----

inline constexpr int64_t kMtuProbeGapMs = 600'000;

struct ProbeGate {
  std::optional<int64_t> last_ms;
  uint32_t size = 0;
};
// An MTU probe of `size` bytes: allowed when none ran, more than 599,999 ms passed, or the clock
// went back, and the size is below 65,536; the time and size are noted.
bool mtu_probe_allowed(ProbeGate& gate, int64_t now_ms, uint32_t size);
// A liveness probe: allowed when none was, `interval_ms` passed, or the clock went back.
bool liveness_probe_allowed(ProbeGate& gate, int64_t now_ms, int64_t interval_ms);

// ---- port rotation ----

// The port rotation an installed session gets under the setting: the header's rotation record,
// with the header's transit veto standing for "no port list".
service::RotationSetting hop_flags(const std::optional<service::RotationRecord>& record,
                                   bool allowed, bool wide_dial, bool transit_veto);
// The UAPI set lines: "port_rotation_interval={}s" or "=off", then "rotation_ladder=true|false".
std::string rotation_set_text(const service::RotationSetting& setting, bool allowed);
// session.conf with every "PortRotationInterval =" line dropped, "PortRotationInterval = {}s"
// after each "Obfuscation = required" when on, and "PortRotationInterval = off" at the end when
// on and the port is fixed.
std::string rewrite_rotation_lines(std::string_view conf, const service::RotationSetting& setting);

// ---- the step's memory ----

// What the tick remembers between steps, kept in the SessionWorld.
struct WorldTickState {
  std::optional<RouterSettings> settings;  // as the previous step read zq.conf
  PushStorm push;
  // The account's carrier state word from the last /v1/me ("ok", "over", "exhausted", "none");
  // none until an answer named one, and then the tier decides the carrier allowance.
  std::optional<std::string> quota_word;
  // The catalog document: its generation and text, as the catalog code keeps them.
  uint64_t doc_generation = 0;
  std::string doc_text;
  std::optional<uint64_t> tx_packets;  // the interface's last transmit counter
  TroubleHold trouble;
  service::ReasonCode logged_verdict = service::ReasonCode::None;
  std::vector<uint8_t> reasons;  // reason rows of the last diagnosis
  ProbeGate liveness;
  ProbeGate mtu;
  strategy::EdgeWatch edge;
  BudgetWatch budget;
  // The session the watch counts for: the executor's install number, and the tag of the voucher
  // that paid for it (all zero for none).
  uint64_t budget_install = 0;
  service::TicketTag budget_tag{};
  bool budget_pushed = false;  // the exhausted budget went to the engine on the plain path
  // The runtime whose road events the look holds, and the look.
  std::weak_ptr<carrier::RoadEventQueue> road_queue;
  RoadLook roads;
  // The last told facts; none: not told yet.
  std::optional<uint64_t> told_doc;
  std::optional<session::MeEvent> told_me;
  std::optional<bool> told_underlay;
  std::optional<session::SetChoiceEvent> told_choice;
  bool started = false;
};

}  // namespace zq::agent
