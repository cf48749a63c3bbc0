// Renewal: the session's renewal and spare-ticket times, the rotation that asks a new session
// beside the running one and swaps it in, the retry of a failed renewal, a halt deferred to the
// session's end, and the end at expiry. Inputs: the clock (tail step e while up) and the answers
// to the session's own asks.

#include <algorithm>
#include <limits>

#include "session/engine_step.h"
#include "strategy/decider.h"

namespace zq::session::detail {

int64_t Step::to_ms(int64_t s) {
  if (s > std::numeric_limits<int64_t>::max() / 1000) return std::numeric_limits<int64_t>::max();
  if (s < std::numeric_limits<int64_t>::min() / 1000) return std::numeric_limits<int64_t>::min();
  return s * 1000;
}

void Step::plan_renewal() {
  UpData& u = e.up();
  int64_t n = to_s(e.clk.now_wall);
  uint64_t r1 = step_draw(e.clk.entropy, e.clk.draws++);
  uint64_t r2 = step_draw(e.clk.entropy, e.clk.draws++);
  RenewalTimes t = renewal_times(to_s(u.answer.expires_at), n, r1, r2);
  u.renewal = true;
  u.expiry = u.answer.expires_at;
  u.renew_at = to_ms(t.renew_s);
  if (e.policy.early_spare) {
    u.spare = SparePlan::Planned;
    u.spare_at = to_ms(t.spare_s);
  } else {
    u.spare = SparePlan::None;
  }
  u.connected_clock = e.clk.clock;
  u.hs_awaited = !u.answer.qlink;
  u.hs_wait = 0;
  u.awaited_healthy = true;
}

uint64_t Step::since_connected() const {
  return e.clk.clock >= e.up().connected_clock ? e.clk.clock - e.up().connected_clock : 0;
}

void Step::rotate(const std::optional<std::string>& target, bool place_change) {
  UpData& u = e.up();
  LocationRequest r = build_request(target, RequestCause::Rotation);
  grow(e.attempt_counter);
  if (!place_change) grow(u.rotations);
  note(note_of(NoteKind::Rotate, 0, u.rotations));
  u.rotation = Rotation{RotationState::Requested, r, std::nullopt, e.attempt_counter, place_change};
  new_ask(AskPurpose::Session, AskKind::Connect, 0);
  out.effects.back().counter = e.attempt_counter;
  out.effects.back().request = r;
}

// A renewal that failed is tried again after the rotation backoff, or given up when that would
// fall at or after the expiry.
void Step::renewal_retry() {
  UpData& u = e.up();
  bool place_change = u.rotation.place_change;
  u.rotation = Rotation{};
  if (place_change) return;
  uint64_t r = step_draw(e.clk.entropy, e.clk.draws++);
  uint32_t delay = retry_backoff_ms(RetryKind::Strike, u.rotations > 0 ? u.rotations - 1 : 0, r);
  int64_t next_s = sat_add(to_s(e.clk.now_wall), static_cast<int64_t>(delay / 1000));
  int64_t expiry_s = to_s(u.expiry);
  next_s = std::min(next_s, expiry_s);
  u.renew_at = to_ms(next_s);
  if (next_s >= expiry_s) {
    u.given_up = true;
    if (e.policy.notify) notify(ReasonCode::NeSessionEndsSoon);
  }
}

void Step::deferred_halt(ReasonCode code) {
  UpData& u = e.up();
  note(note_of(NoteKind::DeferredHalt, static_cast<uint8_t>(code)));
  std::optional<Strike> prev;
  if (e.halt) prev = e.halt->strike;
  u.deferred_halt = strike_update(prev, code, false);
  if (e.policy.notify && !u.deferred_halt_notified) {
    u.deferred_halt_notified = true;
    notify(code);
  }
}

// The session's end at its expiry (or on a push near it): a halt that waited for it, else a
// fresh backstop.
void Step::end_of_session() {
  if (e.main_ask) return;
  UpData& u = e.up();
  u.renewal = false;
  u.spare = SparePlan::None;
  retire_side();
  if (u.deferred_halt) {
    note(note_of(NoteKind::DeadlineEnd, 0));
    do_halt(*u.deferred_halt, false);
    return;
  }
  note(note_of(NoteKind::DeadlineEnd, 1));
  if (e.policy.notify) notify(ReasonCode::NeRenewGap);
  if (e.phase == SessionPhase::Up) backstop(true, ReasonCode::None);
}

void Step::session_answer(const Ask& ask, const AnswerOutcome& o) {
  if (e.phase != SessionPhase::Up) return;
  UpData& u = e.up();
  switch (ask.kind) {
    case AskKind::MintSpare:
      if (o.kind == OutcomeKind::Refused && (is_halt_code(o.code) || is_hold_code(o.code))) {
        deferred_halt(o.code);
      }
      return;
    case AskKind::Connect:
      if (u.rotation.state != RotationState::Requested) return;
      if (o.kind == OutcomeKind::Connected) {
        u.rotation.answer = o;
        return;  // the swap follows in the tail once the main slot is free
      }
      if (is_halt_code(o.code) || is_hold_code(o.code)) deferred_halt(o.code);
      renewal_retry();
      return;
    case AskKind::StartDevice:
      if (u.rotation.state != RotationState::Swapping) return;
      if (o.kind == OutcomeKind::Done) {
        swap_done();
      } else if (o.kind == OutcomeKind::SwappedBroken) {
        u.rotation = Rotation{};
        backstop(true, ReasonCode::None);
      } else {
        renewal_retry();
      }
      return;
    default:
      return;
  }
}

// The rotation's session replaces the running one.
void Step::swap_done() {
  UpData old = std::move(e.up());
  e.data = UpData{};
  UpData& u = e.up();
  u.request = old.rotation.request;
  u.answer = *old.rotation.answer;
  // A rotation to another place (the improvement's move, or a renewal that the view of places
  // sent elsewhere) moves the session there: the status names the place it now runs at, the
  // next look at the places starts from it, and its recovery knows whether it has a transit path.
  if (u.request.location && u.request.location != e.target) {
    e.target = u.request.location;
    if (e.ep) e.ep->transit = offers_transit(e.target);
  }
  u.device_start_mono = old.device_start_mono;
  u.rotations = old.rotations;
  u.deferred_halt_notified = old.deferred_halt_notified;
  session_clock_starts();
  plan_renewal();
  if (e.status.stage != SessionStatus::Reasserting) {
    if (e.status.stage == SessionStatus::Blocked || e.status.stage == SessionStatus::Degraded ||
        e.status.stage == SessionStatus::Connected) {
      set_status(SessionStatus::Reasserting);
    }
  }
  // A push that waited for the swap spoke of the old session, except a stop of the account
  // (a hold or halt code), which the new session must obey too.
  if (e.deferred && e.deferred->kind == CommandKind::Push &&
      !holds_or_halts(e.policy, e.deferred->code)) {
    e.deferred.reset();
  }
}

// Tail step e while up: the deadlines, the spare ticket, the swap and the renewal.
void Step::up_checks() {
  if (e.phase != SessionPhase::Up) return;
  UpData& u = e.up();
  issue_roam();
  if (u.roam != RoamState::None && !over_carrier() && u.roam_ms >= kRoamWaitMs) {
    note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::Roam)));
    u.roam = RoamState::None;
    u.roam_ms = 0;
    block_up(ReasonCode::NetBlockedAfterHandshake);
    choose_recovery(true, false, ReasonCode::NetBlockedAfterHandshake);
    if (e.phase != SessionPhase::Up) return;
  }
  if (u.silent_ms >= kSilentWaitMs && e.status.stage != SessionStatus::Blocked) {
    note(note_of(NoteKind::SilentDeadline));
    u.silent_ms = 0;
    const CarrierFacts* f = facts();
    ReasonCode code = f && f->verdict && f->verdict->latched != ReasonCode::None
                          ? f->verdict->latched
                          : ReasonCode::NetBlockedAfterHandshake;
    block_up(code);
    choose_recovery(true, false, code);
    if (e.phase != SessionPhase::Up) return;
  }
  if (!u.pq_done && u.pq_wait >= kPqWaitMs) {
    u.pq_done = true;
    note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::PqStall)));
    pq_failure(false, pq_stall_code());
    if (e.phase != SessionPhase::Up) return;
  }
  if (u.hs_awaited && u.hs_wait >= kHandshakeWaitMs) {
    note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::Handshake)));
    u.hs_awaited = false;
    backstop(true, ReasonCode::None);
    return;
  }
  if (!u.renewal) return;
  int64_t now = e.clk.now_wall;
  if (u.spare == SparePlan::Planned && u.rotation.state == RotationState::None && !e.side_ask &&
      now < u.expiry && now >= u.spare_at) {
    new_ask(AskPurpose::Session, AskKind::MintSpare, 0);
    u.spare = SparePlan::Asked;
  }
  if (u.rotation.state == RotationState::Requested && u.rotation.answer && !e.main_ask) {
    const AnswerOutcome& a = *u.rotation.answer;
    uint8_t mode = a.on_carrier                     ? kStartCarrierRoad
                   : u.rotation.request.via_transit ? kStartViaTransit
                                                    : kStartPlain;
    new_ask(AskPurpose::Session, AskKind::StartDevice, 0);
    out.effects.back().mode = mode;
    out.effects.back().counter = u.rotation.number;
    u.rotation.state = RotationState::Swapping;
    u.device_start_mono = e.clk.now_mono;
    e.carrier_halt_seen = false;
  }
  if (since_connected() < kSettleMs) return;
  if (now >= u.expiry) {
    end_of_session();
    return;
  }
  if (!e.side_ask && u.rotation.state == RotationState::None && !u.given_up && now >= u.renew_at) {
    std::optional<std::string> target = u.request.location;
    if (e.ep && e.ep->automatic) {
      DeciderDecision d = view(true, false, false);
      if (d.kind == DeciderDecision::Kind::Move && d.target) target = d.target;
    }
    rotate(target, false);
  }
}

}  // namespace zq::session::detail

namespace zq::session {

using detail::Step;

RenewalTimes renewal_times(int64_t expiry_s, int64_t now_s, uint64_t draw_r, uint64_t draw_s) {
  RenewalTimes t;
  // N < E - 180 without overflow; then L <= E - 181 and the span E - L - 179 is at least 2.
  bool early = expiry_s > std::numeric_limits<int64_t>::min() + 180 && now_s < expiry_s - 180;
  if (early) {
    int64_t low = std::max(expiry_s - 600, now_s);
    auto span = static_cast<uint64_t>(expiry_s - low - 179);
    t.renew_s = low + static_cast<int64_t>(draw_r % span);
  } else {
    t.renew_s = now_s;
  }
  int64_t r = t.renew_s;
  int64_t f = sat_add(r, int64_t{-60});
  int64_t g = std::min(f, std::max(sat_add(r, int64_t{-7200}), sat_add(now_s, int64_t{60})));
  uint64_t width = static_cast<uint64_t>(f) - static_cast<uint64_t>(g);  // f >= g
  t.spare_s = width < 2 ? g : g + static_cast<int64_t>(draw_s % width);
  return t;
}

}  // namespace zq::session
