// What the tail publishes: the session record and the decider's state as persist effects, the
// wake and the time to the nearest deadline, the status snapshot derived from the state, and the
// recovery budget given back after a working stretch. Reads the state; changes only what it
// writes out.

#include <limits>

#include "base/json.h"
#include "session/engine_step.h"
#include "session/record.h"
#include "strategy/path_class.h"

namespace zq::session::detail {

// Builds the record from the current state. at is left at 0 so records compare equal across times,
// and write_session_record adds the time. A hold wins over a halt and is written with n 1. An
// automatic choice is written as "smart", which resume reads back as no target.
SessionRecord Step::current_record() const {
  SessionRecord r;
  r.v = 1;
  r.boot = e.boot;
  r.at = 0;
  r.want = e.want;
  r.choice = e.choice.chosen ? e.choice.chosen : std::optional<std::string>("smart");
  r.tier = e.tier;
  if (e.hold) {
    r.halt = RecordHalt{e.hold->code, 1, e.hold->at, true};
  } else if (e.halt) {
    r.halt = RecordHalt{e.halt->strike.code, e.halt->strike.n, e.halt->at, false};
  }
  if (e.strike) r.strike = RecordStrike{e.strike->code, e.strike->n};
  // The running episode's counters take precedence over the stored chain.
  if (e.ep) {
    r.chain =
        RecordChain{e.ep->began_at, e.ep->automatic, e.ep->switches, e.ep->moves, e.ep->backstops};
  } else {
    r.chain = e.chain;
  }
  if (e.phase == SessionPhase::Waiting) {
    r.wait = RecordWait{e.wait().reason, e.wait().n, e.wait().deadline};
  }
  // A headless entry is written when the count is above zero or a timer is set, with 0 standing
  // for no timer.
  if (e.headless.n > 0 || e.headless.timer) {
    r.headless = RecordHeadless{e.headless.n, e.headless.today, e.headless.day,
                                e.headless.timer.value_or(0)};
  }
  r.dwell = e.dwell;
  return r;
}

void Step::persist_improve() {
  // The change flag is cleared even when the text turns out identical to the last write, so an
  // unchanged state costs no effect.
  if (!e.improve_changed) return;
  e.improve_changed = false;
  std::string text = json::dump_line(strategy::improve_state_json(e.improve_state));
  if (text == e.improve_written) return;
  SessionEffect fx;
  fx.kind = EffectKind::Persist;
  fx.mode = kPersistDecider;
  fx.text = text;
  out.effects.push_back(std::move(fx));
  e.improve_written = std::move(text);
}

void Step::persist_record() {
  if (!e.started) return;
  SessionRecord r = current_record();
  // Comparing with rec_written skips the write when nothing changed; the pending flag is cleared
  // either way.
  bool changed = !e.rec_written || !(*e.rec_written == r);
  e.rec_pending = false;
  if (!changed) return;
  int64_t now = e.clk.now_wall;
  // The write is due for several reasons. write_now may be set, or nothing was written yet. The
  // clock may have gone back. Or at least kRecordDebounceMs has passed, since the test is >
  // kRecordDebounceMs - 1. Otherwise the write is deferred, and wake_and_after schedules it.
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

// wake is the earliest absolute wall time to be called back. after is the smallest relative wait
// in milliseconds over the open asks and the timed waits.
void Step::wake_and_after() {
  std::optional<int64_t> wake;
  auto wall = [&](std::optional<int64_t> t) {
    if (t && (!wake || *t < *wake)) wake = t;
  };
  // The idle timer counts only in Idle.
  if (e.phase == SessionPhase::Idle) wall(e.idle_timer);
  wall(e.wake);
  // A deferred record write wakes the engine when its debounce ends.
  if (e.rec_pending && e.rec_written_at) wall(sat_add(*e.rec_written_at, kRecordDebounceMs));
  if (e.phase == SessionPhase::Up && e.up().renewal) {
    if (e.up().spare == SparePlan::Planned) wall(e.up().spare_at);
    if (!e.up().given_up) wall(e.up().renew_at);
    wall(e.up().expiry);
  }
  out.wake = wake;
  std::optional<uint64_t> after;
  auto rel = [&](uint64_t v) {
    if (!after || v < *after) after = v;
  };
  for (uint64_t left : pending_remaining_ms(e)) rel(left);
  // While the underlay has been down for less than kUnderlayHoldMs, each timed wait reports the
  // hold's remainder instead of its own budget.
  bool held = !e.clk.underlay_up && e.clk.underlay_down_ms < kUnderlayHoldMs;
  uint64_t hold_left = held ? kUnderlayHoldMs - e.clk.underlay_down_ms : 0;
  if (e.phase == SessionPhase::Attempt && e.att().answer && e.att().step == 5) {
    if (e.att().pq_awaited) {
      if (!e.att().deadline_fired) {
        rel(held ? hold_left : (e.att().pq_wait >= kPqWaitMs ? 0 : kPqWaitMs - e.att().pq_wait));
      }
    } else if (plain_road() && !e.att().deadline_fired) {
      rel(held ? hold_left
               : (e.att().hs_wait >= kHandshakeWaitMs ? 0 : kHandshakeWaitMs - e.att().hs_wait));
    }
  }
  if (e.phase == SessionPhase::Up) {
    const UpData& u = e.up();
    // For example, a budget of 10000 with 4000 used leaves 6000; with 12000 used it leaves 0.
    auto left = [&](uint64_t budget, uint64_t used) {
      rel(held ? hold_left : (used >= budget ? 0 : budget - used));
    };
    if (u.roam != RoamState::None && !over_carrier()) left(kRoamWaitMs, u.roam_ms);
    if (silent_counts() && e.status.stage != SessionStatus::Blocked)
      left(kSilentWaitMs, u.silent_ms);
    if (u.hs_awaited) left(kHandshakeWaitMs, u.hs_wait);
    if (pq_counts()) left(kPqWaitMs, u.pq_wait);
    if (u.renewal && since_connected() < kSettleMs) left(kSettleMs, since_connected());
  }
  if (after) {
    // Clamped to the uint32 maximum instead of truncating.
    out.after = *after > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                              : static_cast<uint32_t>(*after);
  }
}

// Starts from the published snapshot and overwrites the state fields. Idle and Stopping return
// with nothing working or healthy and a path level of 0. The exception is a stopped hand-off,
// which shows level 3 with NeRenewGap. Otherwise the path level is the classification level plus
// one.
StatusSnapshot Step::derive() const {
  StatusSnapshot s = e.published;
  s.wake = e.wake;
  s.stop_cause = e.stop_cause;
  s.target = e.target;
  s.status = e.status;
  s.paused = e.paused;
  s.budget_notified = e.budget_notified;
  s.halted = e.halted;
  s.held = e.held;
  s.display_flag = e.display_flag;
  s.halt_display_code = e.display_code;
  s.connected_once = e.session_connected_once;
  s.refusal_code = e.refusal_code;
  s.refusal_holds_path = e.refusal_holds_path;
  // A reason is shown only for stages that carry a code.
  s.reason = carries_code(e.status.stage) ? e.status.code : ReasonCode::None;
  s.expiry =
      e.phase == SessionPhase::Up && e.up().renewal ? std::optional(e.up().expiry) : std::nullopt;
  s.switched = e.switched;
  s.pq_code = e.pq_code;
  s.healthy = false;
  s.working = false;
  s.path_level = 0;
  if (e.phase == SessionPhase::Idle || e.phase == SessionPhase::Stopping) {
    if (e.hand_off_stopped) {
      s.path_level = 3;
      s.reason = ReasonCode::NeRenewGap;
    }
    return s;
  }
  strategy::PathClass c = strategy::classify_path(observation());
  s.path_level = static_cast<uint8_t>(c.level + 1);
  s.working = c.level == 1;
  // Healthy needs an up session that is Connected or Degraded. The PQ gate must be open if PQ was
  // wanted, and the path must be working. Over the carrier, the carrier facts must also show one
  // of their four states.
  if (e.phase == SessionPhase::Up &&
      (e.status.stage == SessionStatus::Connected || e.status.stage == SessionStatus::Degraded)) {
    if (e.up().answer.pq_wanted && pq_state() != PqGate::Open) {
      s.healthy = false;
    } else {
      const CarrierFacts* f = facts();
      s.healthy = s.working && (!over_carrier() ||
                                (f && (f->carrying || f->exhausted || f->idle || f->recovered)));
    }
  }
  return s;
}

// What the engine knows of the path, as the shared classification reads it.
strategy::PathObservation Step::observation() const {
  strategy::PathObservation o;
  bool up = e.phase == SessionPhase::Up;
  const CarrierFacts* f = facts();
  o.present = e.clk.underlay_up;
  o.stalled = up && e.up().answer.pq_wanted && pq_state() != PqGate::Open;
  if (!o.stalled && up) {
    bool blocked = e.status.stage == SessionStatus::Blocked;
    o.flowing = over_carrier() ? !blocked && f && f->carrying : !blocked;
  }
  o.exit_fault = f && f->exhausted;
  o.handshake_done = e.session_connected_once ? 1 : 0;
  // The verdict is the index of display_code in kTellCodes, with the last match winning. With no
  // match, the verdict is left unset.
  for (uint8_t i = 0; i < 6; ++i) {
    if (e.display_code != ReasonCode::None && kTellCodes[i] == e.display_code) {
      o.verdict = i;
      o.verdict_extra = e.display_flag ? 1 : 0;
    }
  }
  return o;
}

// Tail: ten minutes of a working path while up give the episode's recovery moves back.
void Step::give_back() {
  if (e.phase != SessionPhase::Up || !e.ep) return;
  // Step time adds up only while the path classifies as level 1; any other level starts the count
  // over.
  if (strategy::classify_path(observation()).level == 1) {
    e.working_ms = sat_add(e.working_ms, e.clk.step);
    if (e.working_ms >= kGiveBackMs) {
      e.ep->moves = 0;
      e.working_ms = 0;
    }
  } else {
    e.working_ms = 0;
  }
}

void Step::snapshot() {
  StatusSnapshot s = derive();
  if (snapshot_equal(s, e.published)) return;
  // The version increases by one and saturates at the maximum. version is not among the fields
  // snapshot_equal compares.
  s.version = e.published.version == std::numeric_limits<uint64_t>::max() ? e.published.version
                                                                          : e.published.version + 1;
  e.published = s;
  out.status = std::move(s);
}

}  // namespace zq::session::detail

namespace zq::session {

using detail::Step;

strategy::PathObservation path_observation(const SessionEngine& engine) {
  SessionOutput unused;
  // The output object is a throwaway, and only the const observation is read.
  Step s{const_cast<SessionEngine&>(engine), unused};
  return s.observation();
}

std::vector<uint64_t> pending_remaining_ms(const SessionEngine& e) {
  std::vector<uint64_t> left;
  // One entry per open ask, main first and then side.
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

}  // namespace zq::session
