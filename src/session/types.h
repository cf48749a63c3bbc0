// The session engine's records: what goes in with one step (SessionInput and its SessionEvent),
// what comes out (SessionOutput with its effects, notes and StatusSnapshot), the fixed policy
// and the persisted session record. Plain values only: no behaviour lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "service/reason_code.h"
#include "service/tier.h"

namespace zq::session {

using service::ReasonCode;
using service::Tier;

// ---------------------------------------------------------------------------------------------
// Phases, stages and asks

enum class SessionPhase : uint8_t {
  Idle = 0,
  Attempt = 1,
  Up = 2,
  Waiting = 3,
  Ended = 4,
  Stopping = 5
};

enum class SessionStatus : uint8_t {
  Idle = 0,
  Preparing = 1,
  Authorizing = 2,
  Handshaking = 3,
  Connected = 4,
  Reasserting = 5,
  Degraded = 6,
  Blocked = 7,
  Revoked = 8,
  Failed = 9,
  Stopping = 10,
};
inline constexpr int kStatusCount = 11;

// A stage with the code that matters for degraded, blocked, revoked and failed.
struct StatusValue {
  SessionStatus stage = SessionStatus::Idle;
  ReasonCode code = ReasonCode::None;
  bool operator==(const StatusValue&) const = default;
};

// The first nine effect kinds: the asks.
enum class AskKind : uint8_t {
  Block = 0,
  ApplyTun = 1,
  StartDevice = 2,
  SetDevice = 3,
  Teardown = 4,
  HandOff = 5,
  Connect = 6,
  MintSpare = 7,
  Replan = 8,
};
inline constexpr int kAskKindCount = 9;

// ---------------------------------------------------------------------------------------------
// Answers and requests

enum class OutcomeKind : uint8_t {
  Done = 0,
  Failed = 1,
  Connected = 2,
  Refused = 3,
  SwappedBroken = 4,
  HandedOff = 5,
  Declined = 6,
  Plain = 7,
};
enum class Install : uint8_t { Unknown = 0, Sent = 1, Acked = 2 };
enum class RefusedFrom : uint8_t { Connect = 0, Issue = 1 };

struct AnswerOutcome {
  OutcomeKind kind = OutcomeKind::Done;
  ReasonCode code = ReasonCode::None;  // failed, refused, swapped_broken
  // connected
  int64_t expires_at = 0;
  Install install = Install::Unknown;
  bool had_transit_hop = false;
  bool sent_transit_cc = false;
  bool on_carrier = false;
  bool qlink = false;
  bool pq_wanted = false;
  std::optional<std::string> carrier_hint;
  // refused
  std::optional<uint32_t> retry_after_ms;
  RefusedFrom from = RefusedFrom::Connect;
  bool holds_path = false;
  bool operator==(const AnswerOutcome&) const = default;
};

enum class RequestCause : uint8_t {
  User = 0,
  Fallback = 1,
  Backstop = 2,
  Rotation = 3,
  Headless = 4
};

struct LocationRequest {
  std::optional<std::string> location;  // none: an automatic choice
  bool require_carrier = false;
  bool follow_alt = false;
  bool via_transit = false;
  bool fwd_once = false;
  bool fresh_key = false;
  bool spare_only = false;
  std::string hops;
  bool drop_transit_cc = false;
  RequestCause cause = RequestCause::User;
  bool operator==(const LocationRequest&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The session record (persisted as "session.rec")

struct RecordHalt {
  ReasonCode code = ReasonCode::None;
  uint32_t n = 0;
  int64_t at = 0;
  bool hold = false;
  bool operator==(const RecordHalt&) const = default;
};
struct RecordStrike {
  ReasonCode code = ReasonCode::None;
  uint32_t n = 0;
  bool operator==(const RecordStrike&) const = default;
};
struct RecordChain {
  int64_t at = 0;
  bool smart = false;
  uint32_t tickets = 0;
  uint32_t moves = 0;
  uint32_t backstop = 0;
  bool operator==(const RecordChain&) const = default;
};
struct RecordWait {
  ReasonCode code = ReasonCode::None;
  uint32_t n = 0;
  int64_t at = 0;
  bool operator==(const RecordWait&) const = default;
};
struct RecordHeadless {
  uint32_t n = 0;
  uint32_t today = 0;
  uint32_t day = 0;
  int64_t at = 0;
  bool operator==(const RecordHeadless&) const = default;
};
struct RecordDwell {
  uint32_t carry_ms = 0;
  uint32_t refill_ms = 0;
  bool operator==(const RecordDwell&) const = default;
};

// Presence is carried by the optionals; the stored file says "absent" by leaving a member out.
struct SessionRecord {
  uint8_t v = 1;
  std::string boot;  // empty: absent
  int64_t at = 0;
  bool want = false;
  std::optional<std::string> choice;
  std::optional<Tier> tier;
  std::optional<RecordHalt> halt;
  std::optional<RecordStrike> strike;
  std::optional<RecordChain> chain;
  std::optional<RecordWait> wait;
  std::optional<RecordHeadless> headless;
  std::optional<RecordDwell> dwell;
  bool operator==(const SessionRecord&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Events

enum class StartIntent : uint8_t { User = 0, System = 1, Resume = 2 };

struct Choice {
  std::optional<std::string> chosen;  // none: automatic ("smart")
  bool operator==(const Choice&) const = default;
};

struct Settings {
  std::string hops;
  bool kill_switch = false;
  bool auto_switch_off = false;
  bool operator==(const Settings&) const = default;
};

struct Adoptable {
  int64_t expires_at = 0;
  std::optional<std::string> place;
  bool qlink = false;
  bool pq_wanted = false;
  bool operator==(const Adoptable&) const = default;
};

enum class PqGate : uint8_t {
  Off = 0,
  Unknown = 1,
  Open = 2,
  Pending = 3,
  Failed = 4,
  Unsupported = 5
};
enum class Pressure : uint8_t { Quarter = 0, Tenth = 1 };

// The carrier runtime's facts of one tick: filled by the agent from the carrier runtime when it
// runs one, and by the test harness.
struct CarrierFacts {
  struct Dead {
    bool at_handshake = false;
    bool operator==(const Dead&) const = default;
  };
  struct Edge {
    bool forwarder = false;
    bool unsupported = false;
    bool operator==(const Edge&) const = default;
  };
  struct Verdict {
    ReasonCode raw = ReasonCode::None;
    ReasonCode latched = ReasonCode::None;
    bool probe = false;
    bool operator==(const Verdict&) const = default;
  };
  struct Allowance {
    std::optional<Pressure> pressure;
    ReasonCode cut = ReasonCode::None;
    bool operator==(const Allowance&) const = default;
  };
  struct Mtu {
    std::optional<uint16_t> ladder_high;
    std::optional<uint16_t> limited_to;
    bool operator==(const Mtu&) const = default;
  };
  bool carrying = false;
  bool exhausted = false;
  bool idle = false;
  bool recovered = false;
  std::optional<Dead> dead;
  PqGate pq = PqGate::Off;
  std::optional<Edge> edge;
  std::optional<Verdict> verdict;
  ReasonCode halt = ReasonCode::None;  // the carrier's halt code, none when it has not halted
  std::optional<Allowance> allowance;
  bool operator==(const CarrierFacts&) const = default;
};

struct RouteSample {
  uint32_t rtt_ms = 0;
  uint8_t class_ = 0;
  bool operator==(const RouteSample&) const = default;
};

struct Look {
  std::optional<uint64_t> handshake_age_ms;
  std::optional<CarrierFacts> qlink;  // present while the session runs over the carrier runtime
  PqGate pq = PqGate::Off;            // the tunnel's own post-quantum state
  std::optional<CarrierFacts::Mtu> mtu;
  std::optional<RouteSample> route;
  bool demand = false;
  bool operator==(const Look&) const = default;
};

struct StartEvent {
  StartIntent intent = StartIntent::User;
  Choice choice;
  Settings settings;
  std::string memory;
  std::optional<SessionRecord> record;
  std::optional<Adoptable> adoptable;
  std::string boot;
  std::string improve;
  std::optional<LocationRequest> handed;
  bool operator==(const StartEvent&) const = default;
};

enum class StopBy : uint8_t { User = 0, Pause = 1, Signout = 2, Os = 3, Mesh = 4 };
struct StopEvent {
  StopBy by = StopBy::User;
  std::optional<int64_t> until;  // pause only: wall ms
  bool operator==(const StopEvent&) const = default;
};
struct TickEvent {
  Look look;
  bool cp_failed = false;
  bool operator==(const TickEvent&) const = default;
};
struct UnderlayEvent {
  bool up = true;
  bool operator==(const UnderlayEvent&) const = default;
};
struct PathChangedEvent {
  bool operator==(const PathChangedEvent&) const = default;
};
struct DnsBackEvent {
  bool operator==(const DnsBackEvent&) const = default;
};
struct SuspendEvent {
  bool operator==(const SuspendEvent&) const = default;
};
struct WakeEvent {
  bool operator==(const WakeEvent&) const = default;
};
struct AnswerEvent {
  uint32_t id = 0;
  AnswerOutcome outcome;
  bool operator==(const AnswerEvent&) const = default;
};
struct SetChoiceEvent {
  Choice choice;
  Settings settings;
  bool operator==(const SetChoiceEvent&) const = default;
};
struct RecheckEvent {
  bool operator==(const RecheckEvent&) const = default;
};
struct SmartAtEvent {
  std::string place;
  bool operator==(const SmartAtEvent&) const = default;
};
struct MeEvent {
  Tier tier = Tier::Free;
  bool carrier_ok = false;
  bool operator==(const MeEvent&) const = default;
};
struct CatalogEvent {
  bool ok = false;
  std::string doc;  // ok: the catalog's text
  ReasonCode err = ReasonCode::None;
  std::vector<std::string> avoid_cc;
  bool mtu_ladder = false;
  std::optional<std::string> placement_cc;
  bool operator==(const CatalogEvent&) const = default;
};
struct PushEvent {
  bool budget_low = false;  // else: revoked with code
  ReasonCode code = ReasonCode::None;
  bool operator==(const PushEvent&) const = default;
};

// The fifteen kinds, in their capture order.
using SessionEvent =
    std::variant<StartEvent, StopEvent, TickEvent, UnderlayEvent, PathChangedEvent, DnsBackEvent,
                 SuspendEvent, WakeEvent, AnswerEvent, SetChoiceEvent, RecheckEvent, SmartAtEvent,
                 MeEvent, CatalogEvent, PushEvent>;

struct SessionInput {
  SessionEvent event;
  int64_t wall_ms = 0;
  uint64_t mono_ms = 0;
  uint64_t entropy = 0;
};

// ---------------------------------------------------------------------------------------------
// Effects

enum class EffectKind : uint8_t {
  Block = 0,
  ApplyTun = 1,
  StartDevice = 2,
  SetDevice = 3,
  Teardown = 4,
  HandOff = 5,
  Connect = 6,
  MintSpare = 7,
  Replan = 8,
  Probe = 9,
  Reassert = 10,
  Persist = 11,
  Notify = 12,
};

// start_device modes.
inline constexpr uint8_t kStartPlain = 0;
inline constexpr uint8_t kStartViaTransit = 1;
inline constexpr uint8_t kStartCarrierRoad = 2;
// set_device modes: reapply, the tick's MTU ladder_high, the tick's limited_to.
inline constexpr uint8_t kSetReapply = 0;
inline constexpr uint8_t kSetLadderHigh = 1;
inline constexpr uint8_t kSetLimitedTo = 2;
// persist targets.
inline constexpr uint8_t kPersistRecord = 0;
inline constexpr uint8_t kPersistMemory = 1;
inline constexpr uint8_t kPersistDecider = 2;

// One effect. Only the members of its kind carry meaning; the rest keep their defaults so that
// two effects compare and serialise by value.
struct SessionEffect {
  EffectKind kind = EffectKind::Probe;
  uint32_t id = 0;       // asks
  bool flag = false;     // block: on; teardown: keep the block
  uint8_t mode = 0;      // start_device, set_device mode; hand_off code byte; persist target
  uint32_t counter = 0;  // apply_tun, start_device: the attempt counter; connect: attempt number
  uint16_t value = 0;    // set_device modes 1 and 2
  std::string target;    // hand_off: target location id
  std::optional<LocationRequest> request;  // connect
  std::string text;                        // persist
  ReasonCode code = ReasonCode::None;      // notify; hand_off code
  bool operator==(const SessionEffect&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Notes (texts in note.h)

enum class NoteKind : uint8_t {
  Phase = 0,
  Ask = 1,
  Answered = 2,
  StaleAnswer = 3,
  BadAnswer = 4,
  AskTimeout = 5,
  Deadline = 6,
  Step = 7,
  RoadStepIgnored = 8,
  Halt = 9,
  Strike = 10,
  Rotate = 11,
  DeadlineEnd = 12,
  Backstop = 13,
  Headless = 14,
  FailOpen = 15,
  ResumeLoaded = 16,
  ResumeDropped = 17,
  IllegalMove = 18,
  TeardownTimeout = 19,
  Retired = 20,
  Hold = 21,
  Cut = 22,
  DeferredHalt = 23,
  Adopted = 24,
  Preflight = 25,
  SilentDeadline = 26,
  HandedDropped = 27,
};
inline constexpr int kNoteKindCount = 28;

enum class DeadlineKind : uint8_t { Handshake = 0, Roam = 1, UnderlayHold = 2, PqStall = 3 };

struct SessionNote {
  NoteKind kind = NoteKind::Phase;
  uint8_t a = 0;
  uint8_t b = 0;
  uint8_t c = 0;
  uint32_t n = 0;
  // kinds 7 and 8: a plan-step name (a static text); kind 14: seconds.
  const char* step_name = nullptr;
  uint64_t v = 0;
  bool operator==(const SessionNote& o) const;
};

// ---------------------------------------------------------------------------------------------
// Plan steps: one recovery move each. The names are those of the notes.

enum class PlanStepKind : uint8_t {
  SendProbes = 0,
  PinCarrier = 1,
  ReapplyRace = 2,
  RedialCarrier = 3,
  StopShim = 4,
  RetrySameLocationRequireCarrier = 5,
  RetrySameLocationViaTransit = 6,
  RetryHome = 7,
  SwitchLocation = 8,
  Tell = 9,
  Record = 10,
  Stay = 11,
};
inline constexpr int kPlanStepKindCount = 12;

// The codes a tell step names, by its index.
inline constexpr ReasonCode kTellCodes[6] = {ReasonCode::NetDegraded,
                                             ReasonCode::NetBlockedAtHandshake,
                                             ReasonCode::NetBlockedAfterHandshake,
                                             ReasonCode::NetMtuBlackhole,
                                             ReasonCode::NePqFailed,
                                             ReasonCode::NePqUnsupported};

struct PlanStep {
  PlanStepKind kind = PlanStepKind::Stay;
  bool follow_alt = false;            // retry_same_location_require_carrier
  std::optional<std::string> target;  // switch_location: none chooses one
  uint8_t tell = 0;                   // tell: an index into kTellCodes
  uint8_t record = 0;                 // record: the record kind
  bool operator==(const PlanStep&) const = default;
};

// The note name of a plan step kind ("send_probes" .. "stay"); a static text.
const char* plan_step_name(PlanStepKind kind);

// ---------------------------------------------------------------------------------------------
// Status snapshot and output

struct StopCause {
  StopBy by = StopBy::User;
  std::optional<int64_t> until;
  bool operator==(const StopCause&) const = default;
};

struct StatusSnapshot {
  std::optional<int64_t> wake;
  std::optional<int64_t> expiry;
  std::optional<StopCause> stop_cause;
  std::optional<std::string> target;
  uint64_t version = 0;
  StatusValue status;
  bool display_flag = false;
  bool switched = false;
  bool healthy = false;
  bool working = false;
  bool halted = false;
  bool held = false;
  bool paused = false;
  bool connected_once = false;
  bool budget_notified = false;
  std::optional<bool> refusal_holds_path;
  uint8_t path_level = 0;
  ReasonCode reason = ReasonCode::None;
  ReasonCode halt_display_code = ReasonCode::None;
  ReasonCode pq_code = ReasonCode::None;
  ReasonCode refusal_code = ReasonCode::None;
};

struct SessionOutput {
  std::optional<int64_t> wake;
  std::optional<uint32_t> after;
  std::optional<StatusSnapshot> status;
  std::vector<SessionEffect> effects;
  std::vector<SessionNote> notes;
};

// ---------------------------------------------------------------------------------------------
// Policy: the program has one profile, the default value.

struct SessionPolicy {
  // When present, this list alone decides which codes halt.
  std::optional<std::vector<ReasonCode>> halt_codes = std::vector<ReasonCode>{
      ReasonCode::CpQuotaExceeded, ReasonCode::CpDataCapReached, ReasonCode::CpClientTooOld};
  // Added to the account-stop codes when halt_codes is absent.
  std::vector<ReasonCode> extra_halt_codes;
  std::vector<ReasonCode> hold_codes = {ReasonCode::SessionQuotaExceeded,
                                        ReasonCode::SessionBillingChargeback};
  bool push_cut_on = true;
  uint64_t push_cut_window_ms = 3'600'000;
  uint32_t push_cut_limit = 3;
  bool fail_open_on = true;
  uint8_t fail_open_ticks = 3;
  bool notify = false;
  bool early_spare = true;
  bool wait_for_voucher = false;
  bool headless_retries = true;
  bool block_while_idle = true;
  bool kill_switch_decides_halt_block = true;
  bool kill_switch_decides_hand_off_refusal = false;
  bool end_on_push = false;
};

}  // namespace zq::session
