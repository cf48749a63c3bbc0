// One step of the session engine: the clock, the input's dispatch, the asks and their answers,
// then the tail in its fixed order (session_step). The phases' own decisions live in the
// engine_*.cpp files beside this one; this file owns the phase and status moves they all share
// and the two ask slots, so that every move and every ask passes through one place.

#include "session/engine.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "session/engine_step.h"

namespace zq::session::detail {

// Every phase move passes here with the data of the phase entered: an attempt, a running session
// and a wait bring their own, idle, stopping and ended none. What the phase left held goes with it.
void Step::set_phase(SessionPhase p, PhaseData data) {
  if (p != e.phase) note(note_phase(e.phase, p));
  e.data = std::move(data);
  e.phase = p;
}

// Blocked while up: a reasserting session passes through connected, the only way there.
void Step::block_up(ReasonCode code) {
  if (e.status.stage == SessionStatus::Reasserting) set_status(SessionStatus::Connected);
  set_status(SessionStatus::Blocked, code);
}

void Step::set_status(SessionStatus stage, ReasonCode code) {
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

void Step::to_preparing() {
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

// An ask goes out as the effect of the same number.
constexpr bool asks_are_effects() {
  constexpr std::pair<AskKind, EffectKind> kSame[] = {
      {AskKind::Block, EffectKind::Block},
      {AskKind::ApplyTun, EffectKind::ApplyTun},
      {AskKind::StartDevice, EffectKind::StartDevice},
      {AskKind::SetDevice, EffectKind::SetDevice},
      {AskKind::Teardown, EffectKind::Teardown},
      {AskKind::HandOff, EffectKind::HandOff},
      {AskKind::Connect, EffectKind::Connect},
      {AskKind::MintSpare, EffectKind::MintSpare},
      {AskKind::Replan, EffectKind::Replan}};
  static_assert(std::size(kSame) == static_cast<size_t>(kAskKindCount));
  for (auto [ask, effect] : kSame) {
    if (static_cast<uint8_t>(ask) != static_cast<uint8_t>(effect)) return false;
  }
  return true;
}
static_assert(asks_are_effects(), "AskKind and EffectKind must number the asks alike");

uint32_t Step::new_ask(AskPurpose purpose, AskKind kind, uint8_t flag) {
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

void Step::retire_side() {
  if (!e.side_ask) return;
  note(note_of(NoteKind::Retired, static_cast<uint8_t>(e.side_ask->kind)));
  e.side_ask.reset();
}

bool Step::accepted(AskKind kind, OutcomeKind o) {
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

// The outcome the engine puts in place of an answer it cannot take or never got: a hand-off
// declined, a connect or mint refused, any other ask failed, with `code`.
AnswerOutcome Step::made_up_outcome(AskKind kind, ReasonCode code) {
  AnswerOutcome o;
  switch (kind) {
    case AskKind::HandOff:
      o.kind = OutcomeKind::Declined;
      break;
    case AskKind::Connect:
    case AskKind::MintSpare:
      o.kind = OutcomeKind::Refused;
      o.code = code;
      o.from = kind == AskKind::Connect ? RefusedFrom::Connect : RefusedFrom::Issue;
      break;
    default:
      o.kind = OutcomeKind::Failed;
      o.code = code;
      break;
  }
  return o;
}

// An ask that timed out: the control plane did not answer a connect, mint or replan; the device
// did not finish applying anything else.
ReasonCode Step::timeout_code(AskKind kind) {
  return kind == AskKind::Connect || kind == AskKind::MintSpare || kind == AskKind::Replan
             ? ReasonCode::CpUnreachable
             : ReasonCode::NeSettingsTimeout;
}

// Taking an answer, once the ask is out of its slot and the outcome checked.
void Step::take_outcome(const Ask& ask, AnswerOutcome o) {
  bool plain = o.kind == OutcomeKind::Plain;
  if (plain) o.kind = OutcomeKind::Done;
  if (plain && ask.kind == AskKind::StartDevice && e.phase == SessionPhase::Attempt &&
      e.att().answer) {
    e.att().answer->on_carrier = false;
  }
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
      // Unless something later (a hold or halt set again) has taken the session over.
      if (e.phase == SessionPhase::Stopping) {
        set_status(SessionStatus::Idle);
        set_phase(SessionPhase::Idle);
      }
      break;
    case AskPurpose::End:
      if (o.kind == OutcomeKind::Failed && e.phase == SessionPhase::Ended &&
          e.end_reason == EndReason::Halt) {
        to_preparing();
        set_status(SessionStatus::Failed, o.code);
      }
      break;
    case AskPurpose::Ladder:
      if (e.phase == SessionPhase::Attempt) ladder_answer(ask, o);
      break;
    case AskPurpose::Session:
      session_answer(ask, o);
      break;
    case AskPurpose::Roam:
      roam_answer(o);
      break;
    case AskPurpose::HandOff:
      hand_off_answer(o);
      break;
    default:
      // The kill switch's block changed the flag above; the carrier's MTU and a replan need
      // nothing more.
      break;
  }
}

void Step::answer(const AnswerEvent& ev) {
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
    o = made_up_outcome(ask->kind, ReasonCode::CpInternal);
  }
  take_outcome(*ask, std::move(o));
}

void Step::time_out_slot(std::optional<Ask>& slot) {
  if (!slot || ask_remaining_ms(slot->kind, slot->issued_at, e.clk.clock) > 0) return;
  Ask ask = *slot;
  slot.reset();
  note(note_of(NoteKind::AskTimeout, static_cast<uint8_t>(ask.kind)));
  if (ask.kind == AskKind::Teardown) note(note_of(NoteKind::TeardownTimeout));
  take_outcome(ask, made_up_outcome(ask.kind, timeout_code(ask.kind)));
}

void Step::rebase(uint64_t gap, int64_t prev_wall) {
  if (gap == 0) return;
  if (e.phase == SessionPhase::Waiting) {
    if (gap >= kClockSetBackMs) {
      end_wait_now();
    } else {
      int64_t left = e.wait().deadline - prev_wall - static_cast<int64_t>(e.clk.last_elapsed);
      e.wait().deadline = sat_add(e.clk.now_wall, std::max<int64_t>(0, left));
      e.wake = e.wait().deadline;
    }
  }
  if (e.headless.timer && *e.headless.timer % kDayMs != 0) {
    bool was_wake = e.wake == e.headless.timer;
    int64_t left = *e.headless.timer - prev_wall - static_cast<int64_t>(e.clk.last_elapsed);
    e.headless.timer = sat_add(e.clk.now_wall, std::max<int64_t>(0, left));
    if (was_wake) e.wake = e.headless.timer;
  }
}

void Step::apply(const SessionEvent& event) {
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
          tick(ev);
        } else if constexpr (std::is_same_v<T, UnderlayEvent>) {
          e.clk.underlay_up = ev.up;
          if (ev.up) e.clk.underlay_down_ms = 0;
        } else if constexpr (std::is_same_v<T, PathChangedEvent>) {
          if (e.phase == SessionPhase::Up) {
            path_changed_up();
          } else {
            end_wait_now();
          }
        } else if constexpr (std::is_same_v<T, DnsBackEvent>) {
          // Only a wait for the control plane's name or access ends early.
          if (e.phase == SessionPhase::Waiting) {
            ReasonCode r = e.wait().reason;
            if (r == ReasonCode::CpUnreachable || r == ReasonCode::CpDnsBlocked ||
                r == ReasonCode::CpAccessBlocked) {
              end_wait_now();
            }
          }
        } else if constexpr (std::is_same_v<T, SuspendEvent>) {
          e.clk.has_mono = false;
        } else if constexpr (std::is_same_v<T, AnswerEvent>) {
          answer(ev);
        } else if constexpr (std::is_same_v<T, SetChoiceEvent>) {
          on_set_choice(ev);
        } else if constexpr (std::is_same_v<T, RecheckEvent>) {
          Command c;
          c.kind = CommandKind::Recheck;
          dispatch(c);
        } else if constexpr (std::is_same_v<T, SmartAtEvent>) {
          e.smart_at = ev.place;
        } else if constexpr (std::is_same_v<T, MeEvent>) {
          e.tier = ev.tier;
          e.carrier_ok = ev.carrier_ok;
          e.me_seen = true;
        } else if constexpr (std::is_same_v<T, CatalogEvent>) {
          on_catalog(ev);
        } else if constexpr (std::is_same_v<T, PushEvent>) {
          on_push(ev);
        }
      },
      event);
}

void Step::clock(const SessionInput& in) {
  EngineClock& c = e.clk;
  uint64_t elapsed = c.has_mono && in.mono_ms >= c.last_mono ? in.mono_ms - c.last_mono : 0;
  c.has_mono = true;
  c.last_mono = in.mono_ms;
  uint64_t gap = 0;
  int64_t prev_wall = c.last_wall;
  if (c.has_wall && c.last_wall > in.wall_ms) {
    // The true difference is below 2^64, so the wrapping one is exact; it saturates at the
    // largest signed value.
    uint64_t d = static_cast<uint64_t>(c.last_wall) - static_cast<uint64_t>(in.wall_ms);
    gap = std::min<uint64_t>(d, std::numeric_limits<int64_t>::max());
  }
  c.has_wall = true;
  c.last_wall = in.wall_ms;
  c.step = std::min<uint64_t>(elapsed, kStepCapMs);
  c.clock = sat_add(c.clock, c.step);
  c.last_elapsed = elapsed;
  c.last_gap = gap;
  c.now_wall = in.wall_ms;
  c.now_mono = in.mono_ms;
  c.entropy = in.entropy;
  c.draws = 0;
  rebase(gap, prev_wall);
  // A wall clock set back by a minute or more makes the failures counted so far stale, except
  // a failed device start, which no clock change mends.
  if (gap >= kClockSetBackMs && !e.strike_from_device_start) e.strike.reset();
  if (!c.underlay_up) {
    uint64_t before = c.underlay_down_ms;
    c.underlay_down_ms = sat_add(c.underlay_down_ms, c.step);
    if (before < kUnderlayHoldMs && c.underlay_down_ms >= kUnderlayHoldMs) {
      note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::UnderlayHold)));
    }
  }
  stage_counters();
}

void Step::idle_timer() {
  if (e.phase != SessionPhase::Idle || !e.idle_timer || e.clk.now_wall < *e.idle_timer) return;
  e.idle_timer.reset();
  if (halt_stands() || !e.target) return;
  begin_from_choice(e.target, false, RequestCause::User);
}

void Step::deferred() {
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
    Settings s = *e.deferred_settings;
    e.deferred_settings.reset();
    apply_settings(s);
  }
}

}  // namespace zq::session::detail

namespace zq::session {

using detail::Step;

SessionEngine::SessionEngine(SessionPolicy p, bool underlay_up) : policy(std::move(p)) {
  clk.underlay_up = underlay_up;
}

SessionOutput session_step(SessionEngine& engine, const SessionInput& input) {
  SessionOutput out;
  Step s{engine, out};
  s.clock(input);
  s.apply(input.event);
  s.time_out_slot(engine.main_ask);
  s.time_out_slot(engine.side_ask);
  s.wait_end();
  s.idle_timer();
  s.headless_retry();
  s.issue_hand_off();
  s.attempt_deadlines();
  s.up_checks();
  s.deferred();
  s.ladder();
  s.give_back();
  s.persist_improve();
  s.persist_record();
  engine.write_now = false;
  s.wake_and_after();
  s.snapshot();
  return out;
}

}  // namespace zq::session
