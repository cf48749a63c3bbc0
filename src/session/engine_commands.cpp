// Commands and their ends: start, move, recheck, stop and push run at once when the main slot is
// free and wait (defer) behind its ask otherwise; halts, holds and strikes end or pause the
// session. Inputs: the start, stop, set-choice, recheck and push events, a push the carrier
// raises, and the failures the attempt and the connected session count as strikes.

#include <algorithm>
#include <limits>
#include <vector>

#include "service/reason_code.h"
#include "session/engine_step.h"
#include "strategy/book_line.h"

namespace zq::session::detail {

bool Step::holds_or_halts(const SessionPolicy& p, ReasonCode code) {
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
void Step::offer(std::optional<Command>& slot, const Command& c) {
  bool replaces = c.kind == CommandKind::Move || c.kind == CommandKind::Recheck ||
                  (c.kind == CommandKind::Start && c.force) ||
                  (c.kind == CommandKind::Push && holds_or_halts(e.policy, c.code));
  if (replaces || !slot) slot = c;
}

void Step::defer(const Command& c) {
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

void Step::dispatch(const Command& c) {
  if (e.main_ask) {
    defer(c);
    return;
  }
  run(c);
}

void Step::log_command(const Command& c) {
  if (e.command_log.size() >= SessionEngine::kCommandLogSize) {
    e.command_log.erase(e.command_log.begin());
  }
  e.command_log.push_back(c);
}

void Step::run(const Command& c) {
  log_command(c);
  switch (c.kind) {
    case CommandKind::Start:
      run_start(c);
      break;
    case CommandKind::HandedStart:
      run_handed(c);
      break;
    case CommandKind::Move:
      // Decided when it runs: a move that waited behind a sign-out finds nothing to move.
      if (e.target) begin_from_choice(e.choice.chosen, false, RequestCause::User);
      break;
    case CommandKind::Recheck:
      run_recheck();
      break;
    case CommandKind::Stop:
      if (c.retarget && e.target) e.target = e.choice.chosen;
      run_stop(c.stop);
      break;
    case CommandKind::Push:
      run_push(c.code);
      break;
  }
}

bool Step::is_halt_code(ReasonCode code) const {
  const SessionPolicy& p = e.policy;
  if (p.halt_codes) {
    return std::find(p.halt_codes->begin(), p.halt_codes->end(), code) != p.halt_codes->end();
  }
  return service::is_account_stop(code) ||
         std::find(p.extra_halt_codes.begin(), p.extra_halt_codes.end(), code) !=
             p.extra_halt_codes.end();
}

bool Step::is_hold_code(ReasonCode code) const {
  return std::find(e.policy.hold_codes.begin(), e.policy.hold_codes.end(), code) !=
         e.policy.hold_codes.end();
}

// A halt or hold that keeps the idle timer and unforced starts from connecting.
bool Step::halt_stands() const {
  if (e.hold) return true;
  if (!e.halt) return false;
  return is_halt_code(e.halt->strike.code) || strike_limit(e.halt->strike);
}

void Step::teardown_end(bool keep) {
  if (e.main_ask) {
    e.deferred_teardown = true;
    e.deferred_teardown_keep = keep;
    return;
  }
  new_ask(AskPurpose::End, AskKind::Teardown, keep ? 1 : 0);
}

void Step::do_halt(const Strike& s, bool revoked) {
  e.halt = HaltRecord{s, e.clk.now_wall};
  e.strike.reset();
  e.hold.reset();
  e.write_now = true;
  SessionNote n = note_of(NoteKind::Halt, static_cast<uint8_t>(s.code), s.n);
  note(n);
  bool keep = is_halt_code(s.code) && !s.from && e.policy.kill_switch_decides_halt_block
                  ? e.settings.kill_switch
                  : true;
  teardown_end(keep);
  set_status(revoked ? SessionStatus::Revoked : SessionStatus::Failed, s.code);
  e.halted = true;
  e.wake.reset();
  e.headless.timer.reset();
  e.end_reason = EndReason::Halt;
  set_phase(SessionPhase::Ended);
  if (e.policy.notify && ((s.n == 1 && service::is_account_stop(s.code)) || s.n == 3)) {
    notify(s.code);
  }
}

void Step::do_hold(ReasonCode code) {
  note(note_of(NoteKind::Hold, static_cast<uint8_t>(code)));
  e.hold = HoldRecord{code, e.clk.now_wall};
  e.write_now = true;
  // The hold overrides whatever the main slot waits for; its answer will be stale.
  e.main_ask.reset();
  e.deferred_teardown = false;
  new_ask(AskPurpose::End, AskKind::Teardown, 1);
  set_status(SessionStatus::Revoked, code);
  e.held = true;
  e.wake.reset();
  e.headless.timer.reset();
  e.end_reason = EndReason::Hold;
  set_phase(SessionPhase::Ended);
}

void Step::notify(ReasonCode code) {
  for (const auto& fx : out.effects) {
    if (fx.kind == EffectKind::Notify && fx.code == code) return;
  }
  SessionEffect fx;
  fx.kind = EffectKind::Notify;
  fx.code = code;
  out.effects.push_back(std::move(fx));
}

void Step::do_strike(ReasonCode code, bool from, uint32_t floor, bool fresh_key) {
  Strike s = strike_update(e.strike, code, from);
  note(note_of(NoteKind::Strike, static_cast<uint8_t>(code), s.n));
  if (!fresh_key && !e.policy.halt_codes && strike_limit(s)) {
    do_halt(s, false);
    return;
  }
  e.strike = s;
  std::optional<LocationRequest> req;
  if (e.phase == SessionPhase::Attempt) req = e.att().request;
  if (e.phase == SessionPhase::Up) req = e.up().request;
  if (!req) return;
  if (fresh_key) req->fresh_key = true;
  enter_wait(code, s.n, RetryKind::Strike, floor, req);
}

// The outcome of a plan step that tells the user: a halt display with headless retries.
void Step::halt_display(ReasonCode code, bool flag) {
  e.display_code = code;
  e.display_flag = flag;
  e.wake.reset();
  if (e.policy.notify) notify(code);
  if (e.phase == SessionPhase::Up && e.status.stage == SessionStatus::Blocked) {
    e.up().fired = true;
  } else {
    set_status(SessionStatus::Failed, code);
    e.end_reason = EndReason::Halt;
    set_phase(SessionPhase::Ended);
  }
  if (!e.policy.headless_retries) return;
  HeadlessState& h = e.headless;
  uint32_t today = day_of_ms(e.clk.now_wall);
  if (today != h.day) {
    h.day = today;
    h.today = 0;
  }
  bool above_free = e.tier.value_or(Tier::Free) != Tier::Free;
  bool allowed = h.today < (above_free ? 6u : 1u);
  uint32_t prev = h.n;
  if (h.n != std::numeric_limits<uint32_t>::max()) ++h.n;
  int64_t at;
  if (allowed) {
    at = sat_add(e.clk.now_wall, kHeadlessBaseMs << std::min<uint32_t>(prev, 3));
  } else {
    at = static_cast<int64_t>(today + 1) * kDayMs;
  }
  h.timer = at;
  e.wake = at;
  SessionNote n = note_of(NoteKind::Headless, 0, h.n);
  n.v = at > e.clk.now_wall ? static_cast<uint64_t>(at - e.clk.now_wall) / 1000 : 0;
  note(n);
}

void Step::fresh_reset() {
  e.halt.reset();
  e.strike.reset();
  e.strike_from_device_start = false;
  e.hold.reset();
  e.push_times.clear();
  e.headless.n = 0;
  e.headless.timer.reset();
}

void Step::run_start(const Command& c) {
  if (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt) {
    if (!c.force && halt_stands()) return;
  } else if (e.phase != SessionPhase::Idle && !c.force) {
    return;
  }
  if (e.phase == SessionPhase::Up && !e.side_ask && e.status.stage == SessionStatus::Connected &&
      e.up().request.location == e.choice.chosen && e.up().request.hops == e.settings.hops) {
    return;  // connected where asked: the settings were stored with the event
  }
  start_or_adopt(c, c.force);
}

void Step::run_handed(const Command& c) {
  bool taken =
      e.phase == SessionPhase::Idle ||
      (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt && !halt_stands()) ||
      (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Hold && e.hold &&
       e.hold->code == ReasonCode::NeRenewGap);
  if (!taken || !c.handed) {
    note(note_of(NoteKind::HandedDropped));
    return;
  }
  e.write_now = true;
  e.want = true;
  e.smart_at.reset();
  retire_side();
  new_episode(!c.handed->location.has_value());
  if (e.chain) {
    // The carried counters go on in the new episode.
    e.ep->began_at = e.chain->at;
    e.ep->moves = e.chain->moves;
    e.ep->switches = e.chain->tickets;
    e.ep->backstops = e.chain->backstop;
  }
  e.target = c.handed->location;
  display_reset(c.handed->location, false);
  launch(*c.handed);
}

void Step::run_recheck() {
  if (!e.target) return;
  if (e.phase == SessionPhase::Up && e.up().request.location == e.target) {
    SessionEffect fx;
    fx.kind = EffectKind::Probe;
    out.effects.push_back(std::move(fx));
    return;
  }
  begin_from_choice(e.target, false, RequestCause::User);
}

void Step::run_stop(const StopEvent& s) {
  retire_side();
  bool keep = (e.policy.block_while_idle || s.by == StopBy::Mesh) && e.settings.kill_switch;
  new_ask(AskPurpose::Stop, AskKind::Teardown, keep ? 1 : 0);
  if (e.status.stage != SessionStatus::Idle) set_status(SessionStatus::Stopping);
  set_phase(SessionPhase::Stopping);
  e.ep.reset();
  e.write_now = true;
  e.stop_cause = StopCause{s.by, s.by == StopBy::Pause ? s.until : std::nullopt};
  e.paused = false;
  e.halted = false;
  e.held = false;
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
      e.strike.reset();
      e.halt.reset();
      e.hold.reset();
      e.push_times.clear();
      e.headless = HeadlessState{};
      e.chain.reset();
      e.tier.reset();
      e.me_seen = false;
      e.carrier_ok.reset();
      e.memory.clear();
      e.line = strategy::empty_book_line();
      e.improve.clear();
      e.smart_at.reset();
      e.rec_written.reset();
      e.rec_written_at.reset();
      e.rec_pending = false;
      break;
  }
  e.wake.reset();
}

// A push that neither holds nor halts replaces the session by a backstop attempt, or, with the
// policy's end-on-push, ends it.
void Step::push_ends_session(ReasonCode code) {
  if (!e.policy.end_on_push) {
    backstop(true, ReasonCode::None);
    return;
  }
  if (e.phase == SessionPhase::Up && e.up().renewal &&
      e.up().expiry - e.clk.now_wall < kPushNearExpiryMs) {
    end_of_session();
    return;
  }
  if (e.phase == SessionPhase::Up && e.up().spare == SparePlan::Asked) {
    backstop(true, ReasonCode::None);
    return;
  }
  teardown_end(false);
  set_status(SessionStatus::Revoked, code);
  e.wake.reset();
  e.end_reason = EndReason::Halt;
  set_phase(SessionPhase::Ended);
}

// A revocation pushed by the service.
void Step::run_push(ReasonCode code) {
  if (e.phase == SessionPhase::Attempt || e.phase == SessionPhase::Up) {
    retire_side();
    if (is_hold_code(code)) {
      do_hold(code);
    } else if (is_halt_code(code)) {
      do_halt(strike_update(std::nullopt, code, false), true);
    } else {
      if (e.policy.push_cut_on) {
        int64_t now = e.clk.now_wall;
        std::erase_if(e.push_times, [&](int64_t t) {
          return t > now || now - t >= static_cast<int64_t>(e.policy.push_cut_window_ms);
        });
        e.push_times.push_back(now);
        note(note_of(NoteKind::Cut, 0, static_cast<uint32_t>(e.push_times.size())));
        if (e.push_times.size() >= e.policy.push_cut_limit) {
          do_hold(code);
          return;
        }
      }
      push_ends_session(code);
    }
  } else if (e.phase == SessionPhase::Waiting) {
    // A waiting session shows failed: it passes through preparing to be revoked.
    if (is_hold_code(code)) {
      to_preparing();
      do_hold(code);
    } else if (is_halt_code(code)) {
      to_preparing();
      do_halt(strike_update(std::nullopt, code, false), true);
    }
  }
}

void Step::on_set_choice(const SetChoiceEvent& ev) {
  bool same = ev.choice.chosen == e.target && ev.settings.hops == e.settings.hops;
  e.choice = ev.choice;
  if (!e.target || same) {
    apply_settings(ev.settings);
    return;
  }
  Settings kept = ev.settings;
  kept.kill_switch = e.settings.kill_switch;
  e.settings = kept;
  apply_settings(ev.settings);
  Command c;
  c.kind = CommandKind::Move;
  dispatch(c);
}

// The kill switch the user sets stays set: the block ask carries the block state it asks
// for, and the stored setting is the user's latest value, never written back from an answer.
void Step::apply_settings(const Settings& s) {
  if (s.kill_switch == e.settings.kill_switch) {
    e.settings = s;
    return;
  }
  if (e.main_ask) {
    e.deferred_settings = s;
    return;
  }
  e.settings = s;
  if (s.kill_switch) {
    bool idle = e.phase == SessionPhase::Idle;
    if (!e.block_in_place && (!idle || e.policy.block_while_idle)) {
      new_ask(AskPurpose::KillSwitch, AskKind::Block, 1);
    }
  } else if (e.block_in_place) {
    new_ask(AskPurpose::KillSwitch, AskKind::Block, 0);
  }
}

void Step::on_push(const PushEvent& ev) {
  if (ev.budget_low) {
    if (!e.budget_notified) {
      e.budget_notified = true;
      if (e.policy.notify) notify(ReasonCode::SessionBudgetLow);
    }
    return;
  }
  Command c;
  c.kind = CommandKind::Push;
  c.code = ev.code;
  dispatch(c);
}

}  // namespace zq::session::detail
