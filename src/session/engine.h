// The session engine: decides when and where the router connects, how it recovers and when it
// gives up.
//
// I/O contract. The agent's executor owns one SessionEngine and feeds it one SessionInput at a
// time through session_step. Everything the engine knows of the world comes in with the input:
// the wall time, a monotonic time and the step's only randomness (`entropy`; draw k of a step is
// step_draw(entropy, k)). Everything it wants done goes out in the SessionOutput: effects (asks,
// persist texts, probes), notes for the log, the wall time at which it wants to be stepped again
// (`wake`), the time until its nearest ask or stage deadline (`after`), and the StatusSnapshot
// when the published status changed (with its version grown by one). The engine touches no
// clock, random source, file, socket or lock, and a step depends only on the engine's state and
// its input, so replaying the inputs replays every decision.
//
// The step never fails. An input that does not fit the engine's state gives notes
// (stale_answer, bad_answer, illegal_move), never an error. Every ask effect (the first nine
// effect kinds) must be answered by an `answer` event with its id and an outcome the ask
// accepts; an ask left unanswered is timed out by the engine itself after its budget, with a
// made-up outcome, and an answer that arrives after that is stale. The engine never sees a
// ticket, token or key: a connect ask carries only where to connect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/fatal.h"
#include "service/catalog.h"
#include "session/helpers.h"
#include "session/types.h"
#include "strategy/book_line.h"
#include "strategy/path_class.h"

namespace zq::session {

// Where an ask's answer goes.
enum class AskPurpose : uint8_t {
  KillSwitch = 0,
  Ladder = 1,
  Stop = 2,
  End = 3,
  Session = 4,
  Roam = 5,
  Carrier = 6,
  Replan = 7,
  HandOff = 8,
};

struct Ask {
  uint64_t issued_at = 0;  // engine clock
  uint32_t id = 0;
  AskPurpose purpose = AskPurpose::Ladder;
  AskKind kind = AskKind::Block;
  uint8_t flag = 0;
  uint8_t spare = 0;
  bool operator==(const Ask&) const = default;
};

enum class CommandKind : uint8_t { Start, HandedStart, Move, Recheck, Stop, Push };

struct Command {
  CommandKind kind = CommandKind::Start;
  bool force = false;                  // start: the user asked
  StopEvent stop;                      // stop
  ReasonCode code = ReasonCode::None;  // push: revoked with this code
  std::optional<LocationRequest> handed;
  std::optional<Adoptable> adoptable;  // start
  bool retarget = false;               // stop: it displaced a move, whose choice becomes the target
  bool operator==(const Command&) const = default;
};

enum class EndReason : uint8_t { Halt = 0, Hold = 1 };

// A halt: retrying cannot help until a fresh start.
struct HaltRecord {
  Strike strike;
  int64_t at = 0;
  bool operator==(const HaltRecord&) const = default;
};
// A hold: the service ended the session.
struct HoldRecord {
  ReasonCode code = ReasonCode::None;
  int64_t at = 0;
  bool operator==(const HoldRecord&) const = default;
};
struct HeadlessState {
  uint32_t n = 0;      // retries since the last time the session came up
  uint32_t day = 0;    // UTC day of `today`
  uint32_t today = 0;  // retries started on that day
  std::optional<int64_t> timer;
  bool operator==(const HeadlessState&) const = default;
};

// One run of attempts towards one choice.
struct Episode {
  bool automatic = false;
  bool transit = false;
  uint8_t m = 0;  // 1 above the free tier: the budget base
  bool carrier_allowed = false;
  uint32_t moves = 0;
  uint32_t switches = 0;
  uint32_t retries_home = 0;
  uint32_t backstops = 0;
  uint32_t attempts = 0;
  bool connected_once = false;
  bool device_running_at_begin = false;
  bool retried = false;
  bool via_transit_used = false;
  bool require_carrier_used = false;
  bool exhausted = false;
  int64_t began_at = 0;
  std::vector<std::string> tried;
};

// Phase attempt.
struct AttemptData {
  LocationRequest request;
  std::optional<AnswerOutcome> answer;  // the connect answer
  uint8_t step = 0;                     // ladder step 0..5
  bool issued = false;
  uint64_t device_start_mono = 0;
  uint64_t hs_wait = 0;
  uint64_t pq_wait = 0;
  uint32_t number = 0;  // 0: an adopted session
  bool deadline_fired = false;
  bool pq_awaited = false;
};

enum class RoamState : uint8_t { None, ToIssue, Issued };
enum class SparePlan : uint8_t { None, Planned, Asked };
enum class RotationState : uint8_t { None, Requested, Swapping };

// A renewal's new session: asked beside the running one, then swapped in.
struct Rotation {
  RotationState state = RotationState::None;
  LocationRequest request;
  std::optional<AnswerOutcome> answer;
  uint32_t number = 0;  // the attempt number of its connect and start_device
  bool place_change = false;
};

// Phase up: the running session, its roam, its health and its renewal.
struct UpData {
  LocationRequest request;
  AnswerOutcome answer;
  uint64_t device_start_mono = 0;  // when the session's device was started (or swapped)
  RoamState roam = RoamState::None;
  uint64_t roam_start_mono = 0;
  uint64_t roam_ms = 0;
  uint64_t silent_ms = 0;
  // The renewal plan: times in wall ms.
  bool renewal = false;
  SparePlan spare = SparePlan::None;
  int64_t spare_at = 0;
  int64_t expiry = 0;
  int64_t renew_at = 0;
  uint64_t connected_clock = 0;  // engine clock when this session came up
  bool hs_awaited = false;       // the first handshake of a new session
  uint64_t hs_wait = 0;
  bool hs_seen = false;
  bool awaited_healthy = false;
  uint64_t pq_wait = 0;
  Rotation rotation;
  uint32_t rotations = 0;
  std::optional<Strike> deferred_halt;
  bool deferred_halt_notified = false;
  bool given_up = false;
  bool improvement_checked = false;
  // Once per session: the recovery choice, the carrier's dead report, the pq failure.
  bool fired = false;
  bool dead_done = false;
  bool pq_done = false;
  uint16_t last_mtu2 = 0;
};

// Phase waiting.
struct WaitData {
  ReasonCode reason = ReasonCode::None;
  uint32_t n = 0;
  int64_t deadline = 0;
  std::optional<LocationRequest> request;  // none: begin from the target
};

// What the phase the engine is in remembers: an attempt's ladder, the running session, a wait.
// Idle, stopping and ended remember nothing of their own. The data is made when its phase is
// entered and gone when it is left, so nothing of one attempt or session leaks into the next.
using PhaseData = std::variant<std::monostate, AttemptData, UpData, WaitData>;

template <class T, class V>
T& phase_data(V& data) {
  auto* p = std::get_if<std::remove_const_t<T>>(&data);
  if (!p) fatal("session engine: phase data read outside its phase");
  return *p;
}

struct EngineClock {
  bool has_mono = false;
  uint64_t last_mono = 0;
  bool has_wall = false;
  int64_t last_wall = 0;
  uint64_t clock = 0;  // the engine clock: the sum of clamped steps
  uint64_t last_elapsed = 0;
  uint64_t last_gap = 0;
  int64_t now_wall = 0;
  uint64_t now_mono = 0;
  uint64_t entropy = 0;
  uint64_t draws = 0;
  uint64_t step = 0;
  uint64_t underlay_down_ms = 0;
  bool underlay_up = true;
};

// The whole state of the engine. Its members are public so that the agent can look and tests can
// check, but only session_step changes them.
struct SessionEngine {
  explicit SessionEngine(SessionPolicy p = {}, bool underlay_up = true);

  SessionPolicy policy;
  EngineClock clk;
  // The decider the view of places asks: none for the strategy's own. Tests stand in one that
  // answers as they script it, to reach the answers the strategy's own gives only rarely.
  DeciderFn decider = nullptr;

  SessionPhase phase = SessionPhase::Idle;
  EndReason end_reason = EndReason::Halt;  // phase ended
  StatusValue status;

  std::optional<Ask> main_ask;
  std::optional<Ask> side_ask;
  uint32_t ask_counter = 0;

  // Deferred work, run in the tail once the main slot is free.
  bool deferred_teardown = false;
  bool deferred_teardown_keep = false;
  std::optional<Command> deferred;
  std::optional<Command> behind_stop;  // a command that waits behind a deferred stop
  std::optional<Settings> deferred_settings;

  // What the user and the account asked.
  Choice choice;
  Settings settings;
  std::optional<std::string> target;  // the remembered target
  std::optional<Tier> tier;
  std::optional<bool> carrier_ok;
  std::string memory;
  std::string improve;
  std::string boot;
  std::optional<std::string> smart_at;
  strategy::BookLine line;  // the network's memory line
  bool me_seen = false;
  // The catalog: none until a catalog event; failed with a code; or loaded.
  std::optional<service::Catalog> catalog;
  ReasonCode catalog_err = ReasonCode::None;
  bool catalog_seen = false;
  std::vector<std::string> avoid_cc;
  bool mtu_ladder = false;
  std::optional<std::string> placement_cc;
  std::optional<Look> look;

  std::optional<Episode> ep;
  PhaseData data;  // the phase's own data
  // The data of phase attempt, up or waiting. Asking for another phase's data is a broken
  // invariant and ends the process, rather than read what an old attempt or session left.
  AttemptData& att() { return phase_data<AttemptData>(data); }
  const AttemptData& att() const { return phase_data<const AttemptData>(data); }
  UpData& up() { return phase_data<UpData>(data); }
  const UpData& up() const { return phase_data<const UpData>(data); }
  WaitData& wait() { return phase_data<WaitData>(data); }
  const WaitData& wait() const { return phase_data<const WaitData>(data); }
  uint32_t attempt_counter = 0;
  bool session_connected_once = false;
  bool switched = false;                  // a plan step moved the session to another location
  ReasonCode pq_code = ReasonCode::None;  // the post-quantum failure shown
  bool carrier_halt_seen = false;  // the carrier's halt code was taken since the device start
  // Fail-open.
  uint8_t fail_open_count = 0;
  bool failed_open = false;
  bool refused_since_tick = false;
  // The recovery budget given back after ten minutes of a working path.
  uint64_t working_ms = 0;
  // A hand-off to the agent: waiting for the main slot, and how the last one ended.
  std::optional<ReasonCode> pending_hand_off;
  ReasonCode hand_off_code = ReasonCode::None;  // the code of the hand-off asked
  bool hand_off_stopped = false;
  std::optional<bool> refusal_holds_path;
  ReasonCode refusal_code = ReasonCode::None;

  std::optional<Strike> strike;
  std::optional<HaltRecord> halt;
  std::optional<HoldRecord> hold;
  HeadlessState headless;
  bool halted = false;
  bool held = false;
  ReasonCode display_code = ReasonCode::None;
  bool display_flag = false;
  std::vector<int64_t> push_times;
  strategy::ImproveState improve_state;  // the decider's state
  std::string improve_written;           // its text as last written (or given at start)
  bool improve_changed = false;
  uint64_t up_at = 0;                   // engine clock when the session came up
  std::optional<uint64_t> last_demand;  // engine clock of the last tick that saw demand
  std::optional<RecordChain> chain;     // carried episode counters
  std::optional<RecordDwell> dwell;

  bool started = false;  // a session was started: the record is kept from here on
  bool want = false;
  bool paused = false;
  bool block_in_place = false;
  bool device_running = false;
  bool budget_notified = false;
  std::optional<int64_t> idle_timer;
  std::optional<int64_t> wake;  // the engine's own wake (a wait's deadline, the headless retry)
  std::optional<StopCause> stop_cause;

  bool strike_from_device_start = false;  // the last strike came from a failed device start
  bool write_now = false;                 // this step's record write is immediate
  std::optional<SessionRecord> rec_written;
  std::optional<int64_t> rec_written_at;
  bool rec_pending = false;

  StatusSnapshot published;

  // The commands run, newest last (at most kCommandLogSize): what a replay or a test compares.
  static constexpr size_t kCommandLogSize = 32;
  std::vector<Command> command_log;
};

SessionOutput session_step(SessionEngine& engine, const SessionInput& input);

// The engine's view of places: the decider called with the engine's facts (and a place document
// when the catalog, the placement country and a live route measurement allow one), called again
// with one when the answer asks for it. The returned state replaces the engine's and is persisted
// by the next step's tail when its text changed; a replan is asked in the side slot when it is
// free (its effects go to `out`). The improvement check and the renewal call it within a step.
DeciderDecision view_of_places(SessionEngine& engine, bool second_stage, SessionOutput& out);

// The session's renewal time R and spare-ticket time S (seconds) for an expiry E and a time N
// (seconds), from two draws: R in [max(E - 600, N), E - 180] when N < E - 180, else N; S from
// g = min(R - 60, max(R - 7200, N + 60)) up to (not including) R - 60, or g when that span is
// below 2 s.
struct RenewalTimes {
  int64_t renew_s = 0;
  int64_t spare_s = 0;
};
RenewalTimes renewal_times(int64_t expiry_s, int64_t now_s, uint64_t draw_r, uint64_t draw_s);

// Runs a list of plan steps for the current attempt or session (steps from the agent or a tool;
// the engine's own recovery runs one step at a time through the same executor). Outside phases
// attempt and up nothing runs and nothing is noted. `value` is the via-transit retry's fwd_once.
void run_plan(SessionEngine& engine, const std::vector<PlanStep>& steps, bool value,
              ReasonCode code, SessionOutput& out);

// The path observation the status derivation classifies (phases other than idle and stopping).
strategy::PathObservation path_observation(const SessionEngine& engine);

// The time left of every pending ask, main slot first.
std::vector<uint64_t> pending_remaining_ms(const SessionEngine& engine);

// Snapshot equality as the engine publishes: every field but the version, the status by
// status_equal.
bool snapshot_equal(const StatusSnapshot& a, const StatusSnapshot& b);

}  // namespace zq::session
