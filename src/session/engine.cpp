#include "session/engine.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "session/delays.h"
#include "session/helpers.h"
#include "session/note.h"
#include "session/record.h"

namespace zq::session {
namespace {

constexpr uint64_t kUnderlayHoldMs = 120'000;
constexpr int64_t kRecordDebounceMs = 30'000;

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

int64_t sat_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

bool is_main_kind(AskKind k) { return static_cast<uint8_t>(k) <= 5; }

bool carries_code(SessionStatus s) {
  return s == SessionStatus::Degraded || s == SessionStatus::Blocked ||
         s == SessionStatus::Revoked || s == SessionStatus::Failed;
}

// One step in progress: the engine and the output being filled.
struct Step {
  SessionEngine& e;
  SessionOutput& out;

  void note(const SessionNote& n) { out.notes.push_back(n); }

  // ---- phases and status -------------------------------------------------------------------

  void set_phase(SessionPhase p) {
    if (p != e.phase) note(note_phase(e.phase, p));
    e.phase = p;
  }

  void set_status(SessionStatus stage, ReasonCode code = ReasonCode::None) {
    if (stage == e.status.stage && (!carries_code(stage) || code == e.status.code)) return;
    if (stage != e.status.stage && !status_move_allowed(e.status.stage, stage)) {
      SessionNote n = note_of(NoteKind::IllegalMove, static_cast<uint8_t>(e.status.stage));
      n.b = static_cast<uint8_t>(stage);
      note(n);
      return;
    }
    if (stage == e.status.stage && carries_code(stage) && !status_move_allowed(stage, stage)) {
      // revoked and failed keep their first code.
      SessionNote n = note_of(NoteKind::IllegalMove, static_cast<uint8_t>(e.status.stage));
      n.b = static_cast<uint8_t>(stage);
      note(n);
      return;
    }
    e.status = StatusValue{stage, carries_code(stage) ? code : ReasonCode::None};
  }

  void to_preparing() {
    using S = SessionStatus;
    S s = e.status.stage;
    if (s == S::Idle || s == S::Preparing || s == S::Revoked || s == S::Failed) {
      set_status(S::Preparing);
    } else if (s == S::Stopping) {
      set_status(S::Idle);
      set_status(S::Preparing);
    } else {
      set_status(S::Stopping);
      set_status(S::Idle);
      set_status(S::Preparing);
    }
  }

  // ---- asks ----------------------------------------------------------------------------------

  uint32_t new_ask(AskPurpose purpose, AskKind kind, uint8_t flag) {
    uint32_t id = e.ask_counter == std::numeric_limits<uint32_t>::max() ? 1 : e.ask_counter + 1;
    e.ask_counter = id;
    Ask a{e.clk.clock, id, purpose, kind, flag, 0};
    (is_main_kind(kind) ? e.main_ask : e.side_ask) = a;
    note(note_ask(kind, id));
    SessionEffect fx;
    fx.kind = static_cast<EffectKind>(kind);
    fx.id = id;
    fx.flag = flag != 0;
    out.effects.push_back(std::move(fx));
    return id;
  }

  void retire_side() {
    if (!e.side_ask) return;
    note(note_of(NoteKind::Retired, static_cast<uint8_t>(e.side_ask->kind)));
    e.side_ask.reset();
  }

  static bool accepted(AskKind kind, OutcomeKind o) {
    switch (kind) {
      case AskKind::StartDevice:
        return o == OutcomeKind::Done || o == OutcomeKind::Failed ||
               o == OutcomeKind::SwappedBroken || o == OutcomeKind::Plain;
      case AskKind::HandOff:
        return o == OutcomeKind::HandedOff || o == OutcomeKind::Declined;
      case AskKind::Connect:
        return o == OutcomeKind::Connected || o == OutcomeKind::Refused;
      case AskKind::MintSpare:
        return o == OutcomeKind::Done || o == OutcomeKind::Refused;
      default:
        return o == OutcomeKind::Done || o == OutcomeKind::Failed;
    }
  }

  static AnswerOutcome replacement(AskKind kind) {
    AnswerOutcome o;
    switch (kind) {
      case AskKind::HandOff:
        o.kind = OutcomeKind::Declined;
        break;
      case AskKind::Connect:
      case AskKind::MintSpare:
        o.kind = OutcomeKind::Refused;
        o.code = ReasonCode::CpInternal;
        o.from = kind == AskKind::Connect ? RefusedFrom::Connect : RefusedFrom::Issue;
        break;
      default:
        o.kind = OutcomeKind::Failed;
        o.code = ReasonCode::CpInternal;
        break;
    }
    return o;
  }

  static AnswerOutcome timeout_outcome(AskKind kind) {
    AnswerOutcome o;
    switch (kind) {
      case AskKind::HandOff:
        o.kind = OutcomeKind::Declined;
        break;
      case AskKind::Connect:
      case AskKind::MintSpare:
        o.kind = OutcomeKind::Refused;
        o.code = ReasonCode::CpUnreachable;
        o.from = kind == AskKind::Connect ? RefusedFrom::Connect : RefusedFrom::Issue;
        break;
      case AskKind::Replan:
        o.kind = OutcomeKind::Failed;
        o.code = ReasonCode::CpUnreachable;
        break;
      default:
        o.kind = OutcomeKind::Failed;
        o.code = ReasonCode::NeSettingsTimeout;
        break;
    }
    return o;
  }

  // Steps 4 to 6 of taking an answer, once the ask is out of its slot and the outcome checked.
  void take_outcome(const Ask& ask, AnswerOutcome o) {
    if (o.kind == OutcomeKind::Plain) o.kind = OutcomeKind::Done;
    bool ok = o.kind == OutcomeKind::Done || o.kind == OutcomeKind::Connected ||
              o.kind == OutcomeKind::HandedOff;
    bool has_code = o.kind == OutcomeKind::Failed || o.kind == OutcomeKind::Refused ||
                    o.kind == OutcomeKind::SwappedBroken;
    note(note_answered(ask.kind, ok, has_code ? o.code : ReasonCode::None));
    if (o.kind == OutcomeKind::Done) {
      if (ask.kind == AskKind::Block) e.block_in_place = ask.flag != 0;
      if (ask.kind == AskKind::StartDevice) e.device_running = true;
      if (ask.kind == AskKind::Teardown) {
        e.device_running = false;
        e.block_in_place = ask.flag != 0;
      }
    }
    switch (ask.purpose) {
      case AskPurpose::Stop:
        set_status(SessionStatus::Idle);
        set_phase(SessionPhase::Idle);
        break;
      case AskPurpose::End:
        if (o.kind == OutcomeKind::Failed && e.phase == SessionPhase::Ended &&
            e.end_reason == EndReason::Halt) {
          to_preparing();
          set_status(SessionStatus::Failed, o.code);
        }
        break;
      default:
        // The attempt ladder, the running session, roaming, the carrier, the hand-off and the
        // kill switch take their answers in the attempt and session logic.
        break;
    }
  }

  void answer(const AnswerEvent& ev) {
    std::optional<Ask> ask;
    if (e.main_ask && e.main_ask->id == ev.id) {
      ask = e.main_ask;
      e.main_ask.reset();
    } else if (e.side_ask && e.side_ask->id == ev.id) {
      ask = e.side_ask;
      e.side_ask.reset();
    }
    if (!ask) {
      note(note_of(NoteKind::StaleAnswer, 255));
      return;
    }
    AnswerOutcome o = ev.outcome;
    if (!accepted(ask->kind, o.kind)) {
      note(note_of(NoteKind::BadAnswer, static_cast<uint8_t>(ask->kind)));
      o = replacement(ask->kind);
    }
    take_outcome(*ask, std::move(o));
  }

  void time_out_slot(std::optional<Ask>& slot) {
    if (!slot || ask_remaining_ms(slot->kind, slot->issued_at, e.clk.clock) > 0) return;
    Ask ask = *slot;
    slot.reset();
    note(note_of(NoteKind::AskTimeout, static_cast<uint8_t>(ask.kind)));
    if (ask.kind == AskKind::Teardown) note(note_of(NoteKind::TeardownTimeout));
    take_outcome(ask, timeout_outcome(ask.kind));
  }

  // ---- commands ------------------------------------------------------------------------------

  static bool holds_or_halts(const SessionPolicy& p, ReasonCode code) {
    if (std::find(p.hold_codes.begin(), p.hold_codes.end(), code) != p.hold_codes.end()) {
      return true;
    }
    if (p.halt_codes) {
      return std::find(p.halt_codes->begin(), p.halt_codes->end(), code) != p.halt_codes->end();
    }
    return service::is_account_stop(code) ||
           std::find(p.extra_halt_codes.begin(), p.extra_halt_codes.end(), code) !=
               p.extra_halt_codes.end();
  }

  // A command offered to a slot that holds no stop: move, recheck and a forced start replace
  // what waits there, and so does a push that holds or halts (it must not be lost); the others
  // wait only in an empty slot.
  void offer(std::optional<Command>& slot, const Command& c) {
    bool replaces = c.kind == CommandKind::Move || c.kind == CommandKind::Recheck ||
                    (c.kind == CommandKind::Start && c.force) ||
                    (c.kind == CommandKind::Push && holds_or_halts(e.policy, c.code));
    if (replaces || !slot) slot = c;
  }

  void defer(const Command& c) {
    bool waiting_stop = e.deferred && e.deferred->kind == CommandKind::Stop;
    if (c.kind == CommandKind::Stop) {
      // A move that a stop displaces still names where the session is to resume, as it would
      // had it run before the stop: the stop takes that over.
      Command stop = c;
      auto displaced = [&](const std::optional<Command>& slot) {
        if (slot && (slot->kind == CommandKind::Move || slot->retarget)) stop.retarget = true;
      };
      if (waiting_stop && e.deferred->stop.by == StopBy::Signout) {
        // The sign-out's forgetting must happen; the later stop follows it.
        displaced(e.behind_stop);
        e.behind_stop = stop;
      } else {
        displaced(e.deferred);
        displaced(e.behind_stop);
        e.deferred = stop;
        e.behind_stop.reset();
      }
      return;
    }
    if (waiting_stop) {
      // Nothing overwrites a waiting stop: what was asked after it runs after it.
      offer(e.behind_stop, c);
      return;
    }
    offer(e.deferred, c);
  }

  void dispatch(const Command& c) {
    if (e.main_ask) {
      defer(c);
      return;
    }
    run(c);
  }

  void log_command(const Command& c) {
    if (e.command_log.size() >= SessionEngine::kCommandLogSize) {
      e.command_log.erase(e.command_log.begin());
    }
    e.command_log.push_back(c);
  }

  void run(const Command& c) {
    log_command(c);
    switch (c.kind) {
      case CommandKind::Start:
        run_start(c);
        break;
      case CommandKind::HandedStart:
        run_handed(c);
        break;
      case CommandKind::Move:
        begin_choice();
        break;
      case CommandKind::Recheck:
        if (e.target) begin_choice();
        break;
      case CommandKind::Stop:
        if (c.retarget) e.target = e.choice.chosen;
        run_stop(c.stop);
        break;
      case CommandKind::Push:
        run_push(c.code);
        break;
    }
  }

  bool halt_stands() const { return e.rec.halt.has_value(); }

  void run_start(const Command& c) {
    if (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt) {
      if (!c.force && halt_stands()) return;
    } else if (e.phase != SessionPhase::Idle && !c.force) {
      return;
    }
    begin_choice();
  }

  void run_handed(const Command& c) {
    bool taken =
        e.phase == SessionPhase::Idle ||
        (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt && !halt_stands()) ||
        (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Hold && e.rec.halt &&
         e.rec.halt->code == ReasonCode::NeRenewGap);
    if (!taken) {
      note(note_of(NoteKind::HandedDropped));
      return;
    }
    e.write_now = true;
    e.smart_at.reset();
    retire_side();
    if (c.handed) e.target = c.handed->location;
    e.want = true;
    e.episode = true;
    begin_attempt();
  }

  // Where an attempt towards the current choice begins. The preflight and the attempt ladder
  // take it from here; until then the engine shows that it is preparing.
  void begin_choice() {
    e.want = true;
    e.write_now = true;
    e.target = e.choice.chosen;
    e.episode = true;
    begin_attempt();
  }

  void begin_attempt() {
    e.stop_cause.reset();
    e.paused = false;
    e.idle_timer.reset();
    e.budget_notified = false;
    to_preparing();
  }

  void run_stop(const StopEvent& s) {
    retire_side();
    bool keep = (e.policy.block_while_idle || s.by == StopBy::Mesh) && e.settings.kill_switch;
    new_ask(AskPurpose::Stop, AskKind::Teardown, keep ? 1 : 0);
    if (e.status.stage != SessionStatus::Idle) set_status(SessionStatus::Stopping);
    set_phase(SessionPhase::Stopping);
    e.episode = false;
    e.write_now = true;
    e.stop_cause = StopCause{s.by, s.by == StopBy::Pause ? s.until : std::nullopt};
    e.paused = false;
    e.idle_timer.reset();
    switch (s.by) {
      case StopBy::Pause:
        e.idle_timer = s.until;
        e.paused = true;
        e.want = false;
        break;
      case StopBy::User:
        e.want = false;
        break;
      case StopBy::Os:
      case StopBy::Mesh:
        break;
      case StopBy::Signout:
        e.want = false;
        e.target.reset();
        e.rec.strike.reset();
        e.rec.halt.reset();
        e.rec.headless.reset();
        e.rec.chain.reset();
        e.rec.wait.reset();
        e.tier.reset();
        e.carrier_ok.reset();
        e.memory.clear();
        e.improve.clear();
        e.smart_at.reset();
        e.rec_written.reset();
        e.rec_written_at.reset();
        e.rec_pending = false;
        break;
    }
    e.wake.reset();
  }

  // A revocation pushed by the service. The hold, halt and backstop that it leads to belong to
  // the running session; in the other phases it changes nothing.
  void run_push(ReasonCode code) {
    (void)code;
    if (e.phase == SessionPhase::Attempt || e.phase == SessionPhase::Up) retire_side();
  }

  // ---- events --------------------------------------------------------------------------------

  void on_start(const StartEvent& ev) {
    e.started = true;
    e.choice = ev.choice;
    e.settings = ev.settings;
    e.memory = ev.memory;
    e.improve = ev.improve;
    e.boot = ev.boot.substr(0, std::min<size_t>(ev.boot.size(), 64));
    if (ev.record) {
      const SessionRecord& r = *ev.record;
      e.rec.halt = r.halt;
      e.rec.strike = r.strike;
      e.rec.chain = r.chain;
      e.rec.wait = r.wait;
      e.rec.headless = r.headless;
      e.rec.dwell = r.dwell;
      if (r.tier && !e.tier) e.tier = r.tier;
    }
    e.write_now = true;
    Command c;
    if (ev.intent == StartIntent::System && ev.handed) {
      c.kind = CommandKind::HandedStart;
      c.handed = ev.handed;
    } else {
      c.kind = CommandKind::Start;
      c.force = ev.intent == StartIntent::User;
    }
    dispatch(c);
  }

  void on_push(const PushEvent& ev) {
    if (ev.budget_low) {
      if (!e.budget_notified) {
        e.budget_notified = true;
        if (e.policy.notify) {
          SessionEffect fx;
          fx.kind = EffectKind::Notify;
          fx.code = ReasonCode::SessionBudgetLow;
          out.effects.push_back(std::move(fx));
        }
      }
      return;
    }
    Command c;
    c.kind = CommandKind::Push;
    c.code = ev.code;
    dispatch(c);
  }

  void apply(const SessionEvent& event) {
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, StartEvent>) {
            on_start(ev);
          } else if constexpr (std::is_same_v<T, StopEvent>) {
            Command c;
            c.kind = CommandKind::Stop;
            c.stop = ev;
            dispatch(c);
          } else if constexpr (std::is_same_v<T, TickEvent>) {
            e.look = ev.look;
          } else if constexpr (std::is_same_v<T, UnderlayEvent>) {
            e.clk.underlay_up = ev.up;
            if (ev.up) e.clk.underlay_down_ms = 0;
          } else if constexpr (std::is_same_v<T, SuspendEvent>) {
            e.clk.has_mono = false;
          } else if constexpr (std::is_same_v<T, AnswerEvent>) {
            answer(ev);
          } else if constexpr (std::is_same_v<T, SetChoiceEvent>) {
            e.choice = ev.choice;
            e.settings = ev.settings;
            Command c;
            c.kind = CommandKind::Move;
            dispatch(c);
          } else if constexpr (std::is_same_v<T, RecheckEvent>) {
            Command c;
            c.kind = CommandKind::Recheck;
            dispatch(c);
          } else if constexpr (std::is_same_v<T, SmartAtEvent>) {
            e.smart_at = ev.place;
          } else if constexpr (std::is_same_v<T, MeEvent>) {
            e.tier = ev.tier;
            e.carrier_ok = ev.carrier_ok;
          } else if constexpr (std::is_same_v<T, CatalogEvent>) {
            e.catalog = ev;
          } else if constexpr (std::is_same_v<T, PushEvent>) {
            on_push(ev);
          }
          // path_changed, dns_back and wake end waits and start roams; nothing of their own here.
        },
        event);
  }

  // ---- the clock ------------------------------------------------------------------------------

  void clock(const SessionInput& in) {
    EngineClock& c = e.clk;
    uint64_t elapsed = c.has_mono && in.mono_ms >= c.last_mono ? in.mono_ms - c.last_mono : 0;
    c.has_mono = true;
    c.last_mono = in.mono_ms;
    uint64_t gap = 0;
    if (c.has_wall && c.last_wall > in.wall_ms) {
      // The true difference is below 2^64, so the wrapping one is exact; it saturates at the
      // largest signed value.
      uint64_t d = static_cast<uint64_t>(c.last_wall) - static_cast<uint64_t>(in.wall_ms);
      gap = std::min<uint64_t>(d, std::numeric_limits<int64_t>::max());
    }
    c.has_wall = true;
    c.last_wall = in.wall_ms;
    c.step = std::min<uint64_t>(elapsed, 5'000);
    c.clock = sat_add(c.clock, c.step);
    c.last_elapsed = elapsed;
    c.last_gap = gap;
    c.now_wall = in.wall_ms;
    c.now_mono = in.mono_ms;
    c.entropy = in.entropy;
    c.draws = 0;
    // A wall clock set back by a minute or more makes the failures counted so far stale, except
    // a failed device start, which no clock change mends.
    if (gap >= 60'000 && !e.strike_from_device_start) e.rec.strike.reset();
    if (!c.underlay_up) {
      uint64_t before = c.underlay_down_ms;
      c.underlay_down_ms = sat_add(c.underlay_down_ms, c.step);
      if (before < kUnderlayHoldMs && c.underlay_down_ms >= kUnderlayHoldMs) {
        note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::UnderlayHold)));
      }
    }
  }

  // ---- the tail -------------------------------------------------------------------------------

  void idle_timer() {
    if (e.phase != SessionPhase::Idle || !e.idle_timer || e.clk.now_wall < *e.idle_timer) return;
    e.idle_timer.reset();
    if (halt_stands() || !e.target) return;
    e.choice.chosen = e.target;
    begin_choice();
  }

  void deferred() {
    if (e.main_ask) return;
    if (e.deferred_teardown) {
      e.deferred_teardown = false;
      new_ask(AskPurpose::End, AskKind::Teardown, e.deferred_teardown_keep ? 1 : 0);
    }
    if (!e.main_ask && e.deferred) {
      Command c = std::move(*e.deferred);
      e.deferred.reset();
      if (c.kind == CommandKind::Stop && e.behind_stop) {
        e.deferred = std::move(e.behind_stop);
        e.behind_stop.reset();
      }
      run(c);
    }
    if (!e.main_ask && e.deferred_settings) {
      e.settings = *e.deferred_settings;
      e.deferred_settings.reset();
    }
  }

  SessionRecord current_record() const {
    SessionRecord r = e.rec;
    r.v = 1;
    r.boot = e.boot;
    r.at = 0;
    r.want = e.want;
    r.choice = e.choice.chosen ? e.choice.chosen : std::optional<std::string>("smart");
    r.tier = e.tier;
    return r;
  }

  void persist_record() {
    if (!e.started) return;
    SessionRecord r = current_record();
    bool changed = !e.rec_written || !(*e.rec_written == r);
    e.rec_pending = false;
    if (!changed) return;
    int64_t now = e.clk.now_wall;
    bool due = e.write_now || !e.rec_written_at || now < *e.rec_written_at ||
               (now - *e.rec_written_at) > kRecordDebounceMs - 1;
    if (!due) {
      e.rec_pending = true;
      return;
    }
    SessionEffect fx;
    fx.kind = EffectKind::Persist;
    fx.mode = kPersistRecord;
    fx.text = write_session_record(r, now);
    out.effects.push_back(std::move(fx));
    e.rec_written = std::move(r);
    e.rec_written_at = now;
  }

  void wake_and_after() {
    std::optional<int64_t> wake;
    auto wall = [&](std::optional<int64_t> t) {
      if (t && (!wake || *t < *wake)) wake = t;
    };
    if (e.phase == SessionPhase::Idle) wall(e.idle_timer);
    wall(e.wake);
    if (e.rec_pending && e.rec_written_at) wall(sat_add(*e.rec_written_at, kRecordDebounceMs));
    out.wake = wake;
    std::optional<uint64_t> after;
    for (uint64_t left : pending_remaining_ms(e)) {
      if (!after || left < *after) after = left;
    }
    if (after) {
      out.after = *after > std::numeric_limits<uint32_t>::max()
                      ? std::numeric_limits<uint32_t>::max()
                      : static_cast<uint32_t>(*after);
    }
  }

  StatusSnapshot derive() const {
    StatusSnapshot s = e.published;
    s.wake = e.wake;
    s.stop_cause = e.stop_cause;
    s.target = e.target;
    s.status = e.status;
    s.paused = e.paused;
    s.budget_notified = e.budget_notified;
    s.halted = e.rec.halt && !e.rec.halt->hold;
    s.held = e.rec.halt && e.rec.halt->hold;
    s.reason = carries_code(e.status.stage) ? e.status.code : ReasonCode::None;
    if (e.phase == SessionPhase::Idle || e.phase == SessionPhase::Stopping) {
      s.path_level = 0;
      s.healthy = false;
      s.working = false;
    }
    return s;
  }

  void snapshot() {
    StatusSnapshot s = derive();
    if (snapshot_equal(s, e.published)) return;
    s.version = e.published.version == std::numeric_limits<uint64_t>::max()
                    ? e.published.version
                    : e.published.version + 1;
    e.published = s;
    out.status = std::move(s);
  }
};

}  // namespace

SessionEngine::SessionEngine(SessionPolicy p, bool underlay_up) : policy(std::move(p)) {
  clk.underlay_up = underlay_up;
}

std::vector<uint64_t> pending_remaining_ms(const SessionEngine& e) {
  std::vector<uint64_t> left;
  for (const auto* slot : {&e.main_ask, &e.side_ask}) {
    if (*slot) left.push_back(ask_remaining_ms((*slot)->kind, (*slot)->issued_at, e.clk.clock));
  }
  return left;
}

bool snapshot_equal(const StatusSnapshot& a, const StatusSnapshot& b) {
  return a.wake == b.wake && a.expiry == b.expiry && a.stop_cause == b.stop_cause &&
         a.target == b.target && status_equal(a.status, b.status) &&
         a.display_flag == b.display_flag && a.switched == b.switched && a.healthy == b.healthy &&
         a.working == b.working && a.halted == b.halted && a.held == b.held &&
         a.paused == b.paused && a.connected_once == b.connected_once &&
         a.budget_notified == b.budget_notified && a.refusal_holds_path == b.refusal_holds_path &&
         a.path_level == b.path_level && a.reason == b.reason &&
         a.halt_display_code == b.halt_display_code && a.pq_code == b.pq_code &&
         a.refusal_code == b.refusal_code;
}

SessionOutput session_step(SessionEngine& engine, const SessionInput& input) {
  SessionOutput out;
  Step s{engine, out};
  s.clock(input);
  s.apply(input.event);
  s.time_out_slot(engine.main_ask);
  s.time_out_slot(engine.side_ask);
  s.idle_timer();
  s.deferred();
  s.persist_record();
  engine.write_now = false;
  s.wake_and_after();
  s.snapshot();
  return out;
}

}  // namespace zq::session
