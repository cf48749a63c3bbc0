// The connected session: coming up, the tick's facts while up (handshake, health, carrier verdict,
// dead report, post-quantum edge), the stage counters, the roam after a path change, the
// carrier's MTU asks and its halt. Inputs: ticks and path changes while up, the roam's answer.

#include "session/engine_step.h"
#include "strategy/decider.h"

namespace zq::session::detail {

PqGate Step::pq_state() const {
  if (!e.look) return PqGate::Off;
  return e.look->qlink ? e.look->qlink->pq : e.look->pq;
}

bool Step::blocked_code(ReasonCode c) {
  return c == ReasonCode::NetBlockedAtHandshake || c == ReasonCode::NetBlockedAfterHandshake ||
         c == ReasonCode::NetMtuBlackhole || c == ReasonCode::NePqUnsupported ||
         c == ReasonCode::NePqFailed;
}

bool Step::working_code(ReasonCode c) {
  return c == ReasonCode::NetWorking || c == ReasonCode::NetIdle;
}

// Silence is judged from the carrier's facts: without them a quiet plain road is no evidence of
// a block (a tunnel without traffic makes no handshakes), so the silent time counts only while
// facts are present and nothing is carried, no roam runs, and there is no verdict, a blocking
// one, or the session is being reasserted.
bool Step::silent_counts() const {
  if (e.phase != SessionPhase::Up || e.up().roam != RoamState::None) return false;
  const CarrierFacts* f = facts();
  if (!f || f->carrying) return false;
  return !f->verdict || blocked_code(f->verdict->latched) ||
         e.status.stage == SessionStatus::Reasserting;
}

bool Step::pq_counts() const {
  PqGate pq = pq_state();
  return e.phase == SessionPhase::Up && !e.up().pq_done && e.up().awaited_healthy &&
         e.up().answer.pq_wanted && e.up().hs_seen &&
         (pq == PqGate::Unknown || pq == PqGate::Pending);
}

void Step::up_counters(uint64_t step) {
  UpData& u = e.up();
  if (u.roam != RoamState::None) u.roam_ms = sat_add(u.roam_ms, step);
  if (u.hs_awaited) u.hs_wait = sat_add(u.hs_wait, step);
  if (pq_counts()) u.pq_wait = sat_add(u.pq_wait, step);
  if (silent_counts()) {
    u.silent_ms = sat_add(u.silent_ms, step);
  } else {
    u.silent_ms = 0;
  }
}

// The new session's first handshake, as the attempt judges it.
bool Step::handshake_seen(const Look& look) const {
  if (over_carrier()) return look.qlink && look.qlink->carrying;
  return look.handshake_age_ms && e.clk.now_mono >= e.up().device_start_mono &&
         e.clk.now_mono - e.up().device_start_mono >= *look.handshake_age_ms;
}

void Step::leave_blocked() {
  set_status(SessionStatus::Connected);
  e.display_code = ReasonCode::None;
  e.display_flag = false;
  e.pq_code = ReasonCode::None;
  e.up().fired = false;
  e.up().dead_done = false;
  e.up().pq_done = false;
}

void Step::tick_up(const TickEvent& t) {
  UpData& u = e.up();
  const CarrierFacts* f = t.look.qlink ? &*t.look.qlink : nullptr;
  if (f && f->verdict && f->verdict->probe) {
    SessionEffect fx;
    fx.kind = EffectKind::Probe;
    out.effects.push_back(std::move(fx));
  }
  // The first handshake of a new session, and its health.
  if (handshake_seen(t.look)) {
    u.hs_seen = true;
    u.hs_awaited = false;
  }
  PqGate pq = t.look.qlink ? t.look.qlink->pq : t.look.pq;
  if (u.awaited_healthy && u.hs_seen &&
      (!u.answer.pq_wanted || (pq != PqGate::Unknown && pq != PqGate::Pending))) {
    u.awaited_healthy = false;
  }
  using S = SessionStatus;
  S st = e.status.stage;
  if (st == S::Connected || st == S::Degraded || st == S::Blocked) {
    bool pq_block = st == S::Blocked && (e.status.code == ReasonCode::NePqUnsupported ||
                                         e.status.code == ReasonCode::NePqFailed);
    if (!pq_block || pq == PqGate::Open) {
      if (st == S::Blocked && ((f && f->recovered) || pq_block)) leave_blocked();
      if (f && f->verdict) {
        if (working_code(f->verdict->latched) && working_code(f->verdict->raw)) {
          if (e.status.stage == S::Blocked) {
            leave_blocked();
          } else {
            set_status(S::Connected);
          }
        } else if ((f->verdict->latched == ReasonCode::NetDegraded ||
                    f->verdict->latched == ReasonCode::NetExitUnreachable) &&
                   !over_carrier()) {
          set_status(S::Degraded, f->verdict->latched);
        }
      }
    }
  }
  carrier_failures(t.look, true);
  if (e.phase != SessionPhase::Up) return;
  // A finished roam, a new session that came up: reasserted.
  if (u.roam == RoamState::None && !u.awaited_healthy && e.status.stage == S::Reasserting) {
    e.display_code = ReasonCode::None;
    e.display_flag = false;
    set_status(S::Connected);
  }
  if (u.roam != RoamState::None) roam_tick(t.look);
  carrier_asks(t.look);
  if (e.phase == SessionPhase::Up && t.look.qlink) carrier_halt(t.look.qlink->halt);
  if (e.phase == SessionPhase::Up) improvement();
}

// The carrier's dead report and the post-quantum failure, in up and at the attempt's last rung.
void Step::carrier_failures(const Look& look, bool up) {
  const CarrierFacts* f = look.qlink ? &*look.qlink : nullptr;
  if (f && f->dead && !(up && e.up().dead_done)) {
    if (up) e.up().dead_done = true;
    ReasonCode code = f->dead->at_handshake ? ReasonCode::NetBlockedAtHandshake
                                            : ReasonCode::NetBlockedAfterHandshake;
    if (up) block_up(code);
    choose_recovery(!f->dead->at_handshake, false, code);
    if (e.phase != (up ? SessionPhase::Up : SessionPhase::Attempt)) return;
  }
  // A forwarder edge fails the post-quantum exchange at once; the stall waits for the tail.
  bool edge = f && f->edge && f->edge->forwarder;
  if (!edge) return;
  if (up) {
    if (e.up().pq_done) return;
    e.up().pq_done = true;
  } else if (e.att().deadline_fired) {
    return;
  }
  pq_failure(true, f->edge->unsupported ? ReasonCode::NePqUnsupported : ReasonCode::NePqFailed);
}

ReasonCode Step::pq_stall_code() const {
  const CarrierFacts* f = facts();
  return f && f->edge && f->edge->unsupported ? ReasonCode::NePqUnsupported
                                              : ReasonCode::NePqFailed;
}

void Step::roam_tick(const Look& look) {
  UpData& u = e.up();
  bool ended;
  if (over_carrier()) {
    ended = look.qlink && (look.qlink->carrying || look.qlink->recovered);
    if (!ended && (!look.qlink || !look.qlink->dead)) reassert();
  } else {
    uint64_t since = e.clk.now_mono >= u.roam_start_mono ? e.clk.now_mono - u.roam_start_mono : 0;
    ended = look.handshake_age_ms && *look.handshake_age_ms <= kRoamWaitMs &&
            *look.handshake_age_ms <= since;
    if (!ended && u.roam_ms < kRoamWaitMs) reassert();
  }
  if (ended) {
    u.roam = RoamState::None;
    u.roam_ms = 0;
  }
}

void Step::reassert() {
  SessionEffect fx;
  fx.kind = EffectKind::Reassert;
  out.effects.push_back(std::move(fx));
}

void Step::path_changed_up() {
  UpData& u = e.up();
  e.working_ms = 0;
  u.roam = RoamState::ToIssue;
  u.roam_ms = 0;
  u.roam_start_mono = e.clk.now_mono;
  u.silent_ms = 0;
  set_status(SessionStatus::Reasserting);
  issue_roam();
}

void Step::issue_roam() {
  if (e.phase != SessionPhase::Up || e.up().roam != RoamState::ToIssue || e.main_ask) return;
  e.up().roam = RoamState::Issued;
  new_ask(AskPurpose::Roam, AskKind::SetDevice, 0);
  out.effects.back().mode = kSetReapply;
}

void Step::carrier_asks(const Look& look) {
  if (e.main_ask || e.up().roam != RoamState::None || !look.mtu) return;
  if (look.mtu->ladder_high) {
    new_ask(AskPurpose::Carrier, AskKind::SetDevice, 0);
    out.effects.back().mode = kSetLadderHigh;
    out.effects.back().value = *look.mtu->ladder_high;
  } else if (look.mtu->limited_to && *look.mtu->limited_to != 0 &&
             *look.mtu->limited_to != e.up().last_mtu2) {
    e.up().last_mtu2 = *look.mtu->limited_to;
    new_ask(AskPurpose::Carrier, AskKind::SetDevice, 0);
    out.effects.back().mode = kSetLimitedTo;
    out.effects.back().value = *look.mtu->limited_to;
  }
}

void Step::carrier_halt(ReasonCode code) {
  if (code == ReasonCode::None || e.carrier_halt_seen) return;
  e.carrier_halt_seen = true;
  Command c;
  c.kind = CommandKind::Push;
  c.code = code;
  dispatch(c);
}

void Step::roam_answer(const AnswerOutcome& o) {
  if (e.phase != SessionPhase::Up || o.kind != OutcomeKind::Failed) return;
  e.up().roam = RoamState::None;
  e.up().roam_ms = 0;
  block_up(o.code);
  choose_recovery(true, false, o.code);
}

// A session came up or was swapped in: its carried and quiet times count from now, and the
// decider begins a new session.
void Step::session_clock_starts() {
  e.up_at = e.clk.clock;
  e.last_demand.reset();
  strategy::ImproveIn begin;
  begin.call = strategy::CallKind::Begin;
  begin.state = e.improve_state;
  e.improve_state = strategy::decide(begin).state;
  e.improve_changed = true;
}

void Step::come_up() {
  UpData u;
  u.request = e.att().request;
  u.answer = *e.att().answer;
  u.device_start_mono = e.att().device_start_mono;
  set_phase(SessionPhase::Up, std::move(u));
  set_status(SessionStatus::Connected);
  if (e.ep) e.ep->connected_once = true;
  e.session_connected_once = true;
  session_clock_starts();
  e.display_code = ReasonCode::None;
  e.display_flag = false;
  e.headless.n = 0;
  plan_renewal();
  // The handshake (and a settled post-quantum state) is what brought the attempt up: only a
  // swapped-in session still waits for its first one.
  e.up().hs_awaited = false;
  e.up().hs_seen = true;
  e.up().awaited_healthy = false;
}

}  // namespace zq::session::detail
