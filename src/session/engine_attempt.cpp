// The attempt: its launch, the ladder of asks (teardown, block, connect, tun, device start), the
// connect's refusals, the handshake and post-quantum waits and their deadlines, the waits between
// attempts and the headless retries, and fail-open. Inputs: the answers to ladder asks, ticks
// while the attempt waits for its handshake, the clock that ends a wait.

#include <algorithm>
#include <limits>

#include "session/engine_step.h"

namespace zq::session::detail {

// Counts consecutive failing ticks in phases attempt, up and waiting; a failing tick is one whose
// control plane failed or that followed a refusal. Outside those phases only the refusal flag is
// cleared, so the count neither grows nor resets there.
void Step::fail_open(const TickEvent& t) {
  SessionPhase p = e.phase;
  if (p != SessionPhase::Attempt && p != SessionPhase::Up && p != SessionPhase::Waiting) {
    e.refused_since_tick = false;
    return;
  }
  // The count saturates at 255, and any clean tick sets it back to zero, so only an unbroken run
  // of failing ticks can reach policy.fail_open_ticks.
  if (t.cp_failed || e.refused_since_tick) {
    if (e.fail_open_count != std::numeric_limits<uint8_t>::max()) ++e.fail_open_count;
  } else {
    e.fail_open_count = 0;
  }
  // Cleared on every tick, so one refusal counts for one tick only.
  e.refused_since_tick = false;
  // Only the stored kill switch, always the user's latest setting, lets the session fail open.
  if (!e.policy.fail_open_on || e.fail_open_count < e.policy.fail_open_ticks || e.failed_open ||
      e.settings.kill_switch || !e.device_running || e.main_ask) {
    return;
  }
  // This latch keeps later ticks from repeating the teardown; a Connected answer to the connect
  // ask clears it, together with the count.
  e.failed_open = true;
  note(note_of(NoteKind::FailOpen));
  new_ask(AskPurpose::End, AskKind::Teardown, 0);
  // A wait already holds its deadline and request, so only the teardown is added.
  if (p == SessionPhase::Waiting) return;
  // The request is copied first, because retire_side and enter_wait replace the phase data it
  // points into.
  std::optional<LocationRequest> req;
  if (const auto* r = current_request()) req = *r;
  retire_side();
  // The failing-tick count becomes the wait's n. For example, with fail_open_ticks 3, n is 3 and
  // the backoff uses index 2.
  enter_wait(ReasonCode::CpUnreachable, e.fail_open_count, RetryKind::Strike, 0, req);
}

// True only when the episode has connected before and the shown stage is a live one; a relaunch
// then shows Reasserting rather than going back through preparing or failed.
bool Step::reasserting_case() const {
  using S = SessionStatus;
  S s = e.status.stage;
  return e.ep && e.ep->connected_once &&
         (s == S::Connected || s == S::Reasserting || s == S::Degraded || s == S::Blocked);
}

// An adopted answer gives the attempt number 0: the attempt counter is not advanced, and the
// ladder later skips the connect and tun steps. Episode attempts saturate, and each location is
// added to `tried` only once.
void Step::launch(const LocationRequest& req, std::optional<AnswerOutcome> adopted) {
  if (reasserting_case()) {
    set_status(SessionStatus::Reasserting);
  } else {
    to_preparing();
  }
  uint32_t number = 0;
  if (!adopted) {
    if (e.attempt_counter != std::numeric_limits<uint32_t>::max()) ++e.attempt_counter;
    number = e.attempt_counter;
  }
  e.wake.reset();
  if (e.ep) {
    if (e.ep->attempts != std::numeric_limits<uint32_t>::max()) ++e.ep->attempts;
    if (req.location &&
        std::find(e.ep->tried.begin(), e.ep->tried.end(), *req.location) == e.ep->tried.end()) {
      e.ep->tried.push_back(*req.location);
    }
  }
  // The request is copied before the phase changes: it may be the ending attempt's own.
  AttemptData a;
  a.request = req;
  a.answer = std::move(adopted);
  a.number = number;
  // The new variant starts at step 0 with nothing issued and both waits at zero.
  set_phase(SessionPhase::Attempt, std::move(a));
}

// Issues at most one ask per call. A step whose condition fails is skipped by advancing; an issued
// step sets `issued` and returns until ladder_answer clears it.
void Step::ladder() {
  while (e.phase == SessionPhase::Attempt && !e.att().issued) {
    AttemptData& a = e.att();
    // Asks of the main slot wait for it to be free (a kill-switch block, a deferred teardown).
    if (a.step != 2 && a.step != 5 && e.main_ask) return;
    switch (a.step) {
      case 0:
        // Teardown asks to keep the block when the episode has connected, when the device was
        // running at the start of the episode, or when the kill switch is on.
        if (!e.device_running) break;
        a.issued = true;
        new_ask(AskPurpose::Ladder, AskKind::Teardown,
                (e.ep && (e.ep->connected_once || e.ep->device_running_at_begin)) ||
                        e.settings.kill_switch
                    ? 1
                    : 0);
        return;
      case 1:
        if (!e.settings.kill_switch || e.block_in_place) break;
        a.issued = true;
        new_ask(AskPurpose::Ladder, AskKind::Block, 1);
        return;
      case 2: {
        if (a.number == 0) break;
        // Connect ignores a busy main slot but waits for a free side slot.
        if (e.side_ask) return;  // the ladder waits for the side slot
        if (!connectable()) return;
        if (e.status.stage != SessionStatus::Reasserting) set_status(SessionStatus::Authorizing);
        a.issued = true;
        new_ask(AskPurpose::Ladder, AskKind::Connect, 0);
        // new_ask appends the ask's effect last, so back() is that effect; it carries the attempt
        // number and the request.
        SessionEffect& fx = out.effects.back();
        fx.counter = a.number;
        fx.request = a.request;
        return;
      }
      case 3:
        if (a.number == 0) break;
        a.issued = true;
        new_ask(AskPurpose::Ladder, AskKind::ApplyTun, 0);
        out.effects.back().counter = a.number;
        return;
      case 4: {
        a.issued = true;
        a.device_start_mono = e.clk.now_mono;
        // Carrier mode is chosen when the connect answer reports on_carrier; otherwise via-transit
        // when the request asks for it; otherwise plain.
        uint8_t mode = a.answer && a.answer->on_carrier ? kStartCarrierRoad
                       : a.request.via_transit          ? kStartViaTransit
                                                        : kStartPlain;
        new_ask(AskPurpose::Ladder, AskKind::StartDevice, 0);
        out.effects.back().mode = mode;
        out.effects.back().counter = a.number;
        return;
      }
      // Step 5 issues no ask. Setting `issued` only stops the loop, and tick calls come_up once
      // the handshake is seen.
      default:
        // An adopted session asks no connect, so it passes through authorizing here.
        if (e.status.stage == SessionStatus::Preparing) set_status(SessionStatus::Authorizing);
        if (e.status.stage != SessionStatus::Reasserting) set_status(SessionStatus::Handshaking);
        a.issued = true;
        return;
    }
    a.step = static_cast<uint8_t>(std::min(a.step + 1, 5));
  }
}

// A relaunched request skips the preflight, and the catalog may have changed since: the
// engine never asks to connect to a location the loaded catalog does not list as live.
bool Step::connectable() {
  // With no catalog or no named location the connect goes ahead. A location missing from the
  // catalog ends the session as a halt; a listed but non-live location waits with strike backoff
  // n=1, then begins again from the target.
  const auto& loc = e.att().request.location;
  if (!e.catalog || !loc) return true;
  const service::Location* l = find_location(*e.catalog, *loc);
  if (l && is_live(*l)) return true;
  note(note_of(NoteKind::Preflight, static_cast<uint8_t>(ReasonCode::CpNoCandidate)));
  if (!l) {
    set_status(SessionStatus::Failed, ReasonCode::CpNoCandidate);
    e.wake.reset();
    e.end_reason = EndReason::Halt;
    set_phase(SessionPhase::Ended);
  } else {
    enter_wait(ReasonCode::CpNoCandidate, 1, RetryKind::Strike, 0, std::nullopt);
  }
  return false;
}

void Step::ladder_next() {
  e.att().issued = false;
  e.att().step = static_cast<uint8_t>(std::min(e.att().step + 1, 5));
}

// Done advances the ladder. Every failed ladder ask, not only a device start, marks the strike as
// coming from a device start.
void Step::ladder_answer(const Ask& ask, const AnswerOutcome& o) {
  AttemptData& a = e.att();
  bool adopted = a.number == 0;
  switch (o.kind) {
    case OutcomeKind::Done:
      if (ask.kind == AskKind::StartDevice) {
        e.strike.reset();
        e.strike_from_device_start = false;
        if (adopted) note(note_of(NoteKind::Adopted, 1));
      }
      ladder_next();
      return;
    case OutcomeKind::Failed:
    case OutcomeKind::SwappedBroken:
      if (ask.kind == AskKind::StartDevice && adopted) note(note_of(NoteKind::Adopted, 0));
      if (a.request.cause == RequestCause::Backstop) {
        backstop_failed(o.code);
        return;
      }
      e.strike_from_device_start = true;
      do_strike(o.code, false, 0, false);
      return;
    // This skips straight to tun. A strike that came from a device start survives a successful
    // connect and is cleared only when a device start succeeds.
    case OutcomeKind::Connected:
      a.answer = o;
      a.issued = false;
      a.step = 3;
      e.fail_open_count = 0;
      e.failed_open = false;
      if (!e.strike_from_device_start) e.strike.reset();
      return;
    case OutcomeKind::Refused:
      refused(o);
      return;
    default:
      return;
  }
}

// The order matters. A backstop request first sends non-control-plane codes to a hand-off or to
// backstop_failed, and only halt codes fall through. `from` marks a refusal given at issue.
void Step::refused(const AnswerOutcome& o) {
  e.refusal_code = o.code;
  e.refusal_holds_path = o.holds_path;
  bool from = o.from == RefusedFrom::Issue;
  if (e.att().request.cause == RequestCause::Backstop && o.code != ReasonCode::CpUnreachable &&
      o.code != ReasonCode::CpUnauthorized && o.code != ReasonCode::CpInternal) {
    if (o.code == ReasonCode::NeNoVoucher && e.policy.wait_for_voucher) {
      hand_off(ReasonCode::NeNoVoucher);
      return;
    }
    if (!is_halt_code(o.code)) {
      backstop_failed(o.code);
      return;
    }
  }
  if (o.code == ReasonCode::NeNoVoucher && o.holds_path && e.policy.wait_for_voucher) {
    hand_off(ReasonCode::NeNoVoucher);
    return;
  }
  if (is_halt_code(o.code)) {
    do_halt(strike_update(e.strike, o.code, from), false);
    return;
  }
  // Every other refusal counts as a failure of the control plane for the fail-open rule.
  e.refused_since_tick = true;
  if (o.code == ReasonCode::CpClientTooOld && !o.holds_path) {
    // A fresh key makes do_strike skip the strike-limit halt; the retry then asks for a new key.
    do_strike(o.code, from, 0, true);
  } else if (o.code == ReasonCode::CpNoCandidate) {
    choose_recovery(false, true, ReasonCode::CpNoCandidate);
  } else {
    // The service's retry_after becomes the floor of the wait's backoff.
    do_strike(o.code, from, o.retry_after_ms.value_or(0), false);
  }
}

// In an attempt, ticks count only at step 5 with a connect answer. The carrier checks may move the
// phase elsewhere, which is why the phase is checked again after each of them.
void Step::tick(const TickEvent& t) {
  e.look = t.look;
  if (t.look.demand) e.last_demand = e.clk.clock;
  fail_open(t);
  if (e.phase == SessionPhase::Up) {
    tick_up(t);
    return;
  }
  if (e.phase != SessionPhase::Attempt) return;
  AttemptData& a = e.att();
  if (a.step != 5 || !a.answer) return;
  carrier_failures(t.look, false);
  if (e.phase != SessionPhase::Attempt) return;
  if (t.look.qlink) carrier_halt(t.look.qlink->halt);
  if (e.phase != SessionPhase::Attempt) return;
  bool seen;
  if (a.answer->qlink) {
    seen = t.look.qlink && t.look.qlink->carrying;
  } else {
    // A handshake counts only if it is no older than the device start. For example, with the
    // device started at mono 10000 and now at 12000, an age of 1500 is seen, but an age of 3000
    // predates the start and is not.
    seen = t.look.handshake_age_ms && e.clk.now_mono >= a.device_start_mono &&
           e.clk.now_mono - a.device_start_mono >= *t.look.handshake_age_ms;
  }
  // Once the post-quantum wait has begun, later ticks skip the handshake test.
  if (!seen && !a.pq_awaited) return;
  PqGate pq = t.look.qlink ? t.look.qlink->pq : t.look.pq;
  bool settled =
      pq == PqGate::Open || pq == PqGate::Off || pq == PqGate::Failed || pq == PqGate::Unsupported;
  // Failed and Unsupported count as settled, so the session still comes up.
  if (a.answer->pq_wanted && !settled) {
    a.pq_awaited = true;
    return;
  }
  come_up();
}

bool Step::plain_road() const {
  return e.att().answer && !e.att().answer->on_carrier && !e.att().answer->qlink;
}

// The time-in-stage counters of the phase, by the counted step.
void Step::stage_counters() {
  uint64_t step = e.clk.step;
  // Time while the underlay has been down for less than kUnderlayHoldMs is not counted. The pq and
  // handshake waits never grow in the same step.
  if (!e.clk.underlay_up && e.clk.underlay_down_ms < kUnderlayHoldMs) step = 0;
  if (e.phase == SessionPhase::Up) {
    up_counters(step);
    return;
  }
  if (e.phase != SessionPhase::Attempt) return;
  AttemptData& a = e.att();
  if (a.pq_awaited) {
    a.pq_wait = sat_add(a.pq_wait, step);
  } else if (a.step == 5 && a.answer) {
    a.hs_wait = sat_add(a.hs_wait, step);
  }
}

void Step::attempt_deadlines() {
  if (e.phase != SessionPhase::Attempt) return;
  AttemptData& a = e.att();
  if (a.step != 5 || !a.answer || a.deadline_fired) return;
  if (a.pq_awaited) {
    if (a.pq_wait < kPqWaitMs) return;
    note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::PqStall)));
    pq_failure(false, pq_stall_code());
    return;
  }
  if (!plain_road() || a.hs_wait < kHandshakeWaitMs) return;
  note(note_of(NoteKind::Deadline, static_cast<uint8_t>(DeadlineKind::Handshake)));
  // For an adopted session, or one whose install was sent, the code is a handshake block;
  // otherwise the install was not acknowledged.
  ReasonCode code = a.number == 0 || a.answer->install == Install::Sent
                        ? ReasonCode::NetBlockedAtHandshake
                        : ReasonCode::CpInstallNotAcked;
  const AnswerOutcome& ans = *a.answer;
  // Once per episode, a first connection through a transit hop that timed out is relaunched
  // unchanged before recovery is chosen.
  if (e.ep && !e.ep->connected_once && ans.had_transit_hop && ans.sent_transit_cc &&
      !ans.on_carrier && !e.ep->retried) {
    e.ep->retried = true;
    launch(a.request);
    return;
  }
  choose_recovery(false, false, code);
}

void Step::enter_wait(ReasonCode reason, uint32_t n, RetryKind kind, uint32_t floor,
                      std::optional<LocationRequest> req) {
  // Each wait consumes the next draw of the step. A backoff index of n-1 (0 when n is 0) is raised
  // to at least `floor`; for example, n 3 with floor 5000 gives max(backoff(2), 5000).
  uint64_t r = step_draw(e.clk.entropy, e.clk.draws++);
  uint32_t delay = std::max(retry_backoff_ms(kind, n > 0 ? n - 1 : 0, r), floor);
  int64_t deadline = sat_add(e.clk.now_wall, static_cast<int64_t>(delay));
  e.wake = deadline;
  // A running, blocked device keeps its Blocked status during the wait.
  bool keep = e.device_running && e.status.stage == SessionStatus::Blocked;
  if (!keep) {
    if (reasserting_case()) {
      set_status(SessionStatus::Reasserting);
    } else {
      set_status(SessionStatus::Failed, reason);
    }
  }
  set_phase(SessionPhase::Waiting, WaitData{reason, n, deadline, std::move(req)});
}

void Step::end_wait_now() {
  if (e.phase != SessionPhase::Waiting) return;
  // Moving the deadline to now lets wait_end launch within this step's run, or at the next wake.
  e.wait().deadline = e.clk.now_wall;
  e.wake = e.clk.now_wall;
}

void Step::wait_end() {
  if (e.phase != SessionPhase::Waiting || e.clk.now_wall < e.wait().deadline) return;
  if (e.wait().request) {
    // The request is copied because launch replaces the wait data that holds it.
    LocationRequest req = *e.wait().request;
    launch(req);
  } else {
    begin_from_choice(e.target, false, RequestCause::User);
  }
}

void Step::headless_retry() {
  HeadlessState& h = e.headless;
  // Fires only when the timer is due, the engine is not halted, and the phase is up or ended by a
  // halt.
  if (!h.timer || e.halted || e.clk.now_wall < *h.timer) return;
  bool ok_phase = e.phase == SessionPhase::Up ||
                  (e.phase == SessionPhase::Ended && e.end_reason == EndReason::Halt);
  if (!ok_phase) return;
  // Retries are counted per UTC day. halt_display reads this count to allow six retries a day
  // above the free tier, and one on the free tier.
  uint32_t today = day_of_ms(e.clk.now_wall);
  if (today == h.day) {
    if (h.today != std::numeric_limits<uint32_t>::max()) ++h.today;
  } else {
    h.day = today;
    h.today = 1;
  }
  h.timer.reset();
  // The wake is cleared only if it is already due, so a later wake survives.
  if (e.wake && e.wake <= e.clk.now_wall) e.wake.reset();
  // Without a target the retry is still counted and its timer spent.
  if (!e.target) return;
  begin_from_choice(e.target, false, RequestCause::Headless);
}

}  // namespace zq::session::detail
