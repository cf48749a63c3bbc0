// The engine's step in progress, shared by the engine's own sources (engine*.cpp) and by no
// one else: the engine and the output being filled, the small steps every phase uses, and the
// declarations of each phase's steps, grouped by the file that defines them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/saturating.h"
#include "service/access_edge.h"
#include "session/delays.h"
#include "session/durations.h"
#include "session/engine.h"
#include "session/helpers.h"
#include "session/note.h"

namespace zq::session::detail {

// Kinds whose underlying value is 5 or less. By the order of the names note.cpp gives AskKind,
// these are block through hand_off; connect, mint_spare and replan fall outside.
inline bool is_main_kind(AskKind k) { return static_cast<uint8_t>(k) <= 5; }

// The stages whose status value carries a reason code. This is the same test helpers.cpp uses in
// status_equal.
inline bool carries_code(SessionStatus s) {
  return s == SessionStatus::Degraded || s == SessionStatus::Blocked ||
         s == SessionStatus::Revoked || s == SessionStatus::Failed;
}

// One step in progress: the engine and the output being filled.
struct Step {
  // Held by reference, so a Step must not outlive the engine or the output it fills.
  SessionEngine& e;
  // Notes and effects are appended in order. issue_roam and carrier_asks set fields on
  // out.effects.back() right after new_ask, so the ask's effect must be the last one pushed.
  SessionOutput& out;

  struct Preflight {
    std::optional<std::string> target;
    ReasonCode code = ReasonCode::None;
    bool retryable = true;
  };

  void note(const SessionNote& n) { out.notes.push_back(n); }
  // Returns up().fired while Up. In any other phase it returns att().deadline_fired, which reads
  // the attempt's data.
  bool& fired_flag() { return e.phase == SessionPhase::Up ? e.up().fired : e.att().deadline_fired; }
  // Twice e.ep->m plus one; with m = 3 this gives 7. e.ep must be set.
  uint32_t move_budget() const { return 2u * e.ep->m + 1u; }
  // e.ep->m plus one: 4 for m = 3.
  uint32_t switch_budget() const { return e.ep->m + 1u; }
  // Null when there is no look or the look has no qlink facts; silent_counts and pq_stall_code
  // both start from it.
  const CarrierFacts* facts() const { return e.look && e.look->qlink ? &*e.look->qlink : nullptr; }
  // Reads the up data's answer, so it only has meaning in Up. When it is set, handshake_seen and
  // roam_tick judge from the carrier facts instead of handshake ages.
  bool over_carrier() const { return e.up().answer.qlink; }
  // Uses floor_div rather than the built-in division, which truncates toward zero (-1500 / 1000 is
  // -1).
  static int64_t to_s(int64_t ms) { return floor_div(ms, 1000); }
  static bool is_live(const service::Location& l) { return service::is_live(l.status); }

  // engine.cpp: phases, status, asks and answers, the clock and the dispatch of one input
  void set_phase(SessionPhase p, PhaseData data = {});
  // carrier_failures and roam_answer call this with the blocking code just before choose_recovery.
  void block_up(ReasonCode code);
  void set_status(SessionStatus stage, ReasonCode code = ReasonCode::None);
  void to_preparing();
  uint32_t new_ask(AskPurpose purpose, AskKind kind, uint8_t flag);
  void retire_side();
  static bool accepted(AskKind kind, OutcomeKind o);
  static AnswerOutcome made_up_outcome(AskKind kind, ReasonCode code);
  static ReasonCode timeout_code(AskKind kind);
  void take_outcome(const Ask& ask, AnswerOutcome o);
  void answer(const AnswerEvent& ev);
  void time_out_slot(std::optional<Ask>& slot);
  void rebase(uint64_t gap, int64_t prev_wall);
  void apply(const SessionEvent& event);
  void clock(const SessionInput& in);
  void idle_timer();
  void deferred();

  // engine_commands.cpp: commands, halts, holds and strikes
  static bool holds_or_halts(const SessionPolicy& p, ReasonCode code);
  void offer(std::optional<Command>& slot, const Command& c);
  void defer(const Command& c);
  // carrier_halt sends its Push command through here.
  void dispatch(const Command& c);
  void log_command(const Command& c);
  void run(const Command& c);
  bool is_halt_code(ReasonCode code) const;
  bool is_hold_code(ReasonCode code) const;
  bool halt_stands() const;
  void teardown_end(bool keep);
  void do_halt(const Strike& s, bool revoked);
  void do_hold(ReasonCode code);
  void notify(ReasonCode code);
  void do_strike(ReasonCode code, bool from, uint32_t floor, bool fresh_key);
  void halt_display(ReasonCode code, bool flag);
  void fresh_reset();
  void run_start(const Command& c);
  void run_handed(const Command& c);
  void run_recheck();
  void run_stop(const StopEvent& s);
  void push_ends_session(ReasonCode code);
  void run_push(ReasonCode code);
  void on_set_choice(const SetChoiceEvent& ev);
  void apply_settings(const Settings& s);
  void on_push(const PushEvent& ev);

  // engine_start.cpp: start, resume, adoption, preflight and episodes
  static const service::Location* find_location(const service::Catalog& c, std::string_view id);
  bool avoided_country(const std::string& cc) const;
  Preflight preflight(const std::optional<std::string>& target);
  void display_reset(const std::optional<std::string>& target, bool connected_once);
  LocationRequest build_request(const std::optional<std::string>& target, RequestCause cause);
  void new_episode(bool automatic);
  void begin_from_choice(const std::optional<std::string>& target, bool fresh, RequestCause cause);
  void on_start(const StartEvent& ev);
  std::optional<LocationRequest> carry_chain(const StartEvent& ev);
  void reach(SessionStatus stage, ReasonCode code);
  void reestablish_hold(ReasonCode code, int64_t at);
  void reestablish_halt(const HaltRecord& h);
  bool halt_record_stands(const Strike& s) const;
  bool standing_check(const StartEvent& ev, bool handed);
  static int64_t next_midnight(int64_t wall);
  void resume(const SessionRecord& r, const std::optional<Adoptable>& adoptable);
  bool may_adopt(const Adoptable& a) const;
  void adopt(const Adoptable& a);
  void start_or_adopt(const Command& c, bool fresh);
  void on_catalog(const CatalogEvent& ev);

  // engine_attempt.cpp: launch, the ladder, refusals, deadlines and waits
  void fail_open(const TickEvent& t);
  bool reasserting_case() const;
  void launch(const LocationRequest& req, std::optional<AnswerOutcome> adopted = std::nullopt);
  void ladder();
  bool connectable();
  void ladder_next();
  void ladder_answer(const Ask& ask, const AnswerOutcome& o);
  void refused(const AnswerOutcome& o);
  void tick(const TickEvent& t);
  bool plain_road() const;
  void stage_counters();
  void attempt_deadlines();
  void enter_wait(ReasonCode reason, uint32_t n, RetryKind kind, uint32_t floor,
                  std::optional<LocationRequest> req);
  void end_wait_now();
  void wait_end();
  void headless_retry();

  // engine_up.cpp: the connected session
  PqGate pq_state() const;
  // The two handshake blocks, the MTU blackhole and the two post-quantum failures. silent_counts
  // keeps counting silence while the latched verdict is one of these.
  static bool blocked_code(ReasonCode c);
  // tick_up returns to Connected only when both the latched and the raw verdict are one of these
  // two codes.
  static bool working_code(ReasonCode c);
  bool silent_counts() const;
  // Counts only in Up, before pq_done is set, while health is awaited, post-quantum was wanted and
  // the handshake was seen, and only while the gate is Unknown or Pending.
  bool pq_counts() const;
  // Adds step with saturating adds to each wait that applies. silent_ms falls back to 0 whenever
  // silent_counts is false, so it measures one unbroken stretch of silence.
  void up_counters(uint64_t step);
  bool handshake_seen(const Look& look) const;
  void leave_blocked();
  // Order matters: carrier_failures may leave Up, so everything after it first checks that the
  // phase is still Up before roam, MTU asks, halt and improvement run.
  void tick_up(const TickEvent& t);
  // In Up, dead_done and pq_done make each failure act once per session. In the attempt, only
  // deadline_fired stops the edge failure.
  void carrier_failures(const Look& look, bool up);
  ReasonCode pq_stall_code() const;
  void roam_tick(const Look& look);
  void reassert();
  // Acts only in Up, with the roam still ToIssue and no main ask outstanding. Otherwise the roam
  // stays ToIssue for a later call.
  void path_changed_up();
  void issue_roam();
  // Sends at most one SetDevice ask per call, and ladder_high takes precedence. A limited_to value
  // is asked for once until it changes (tracked in last_mtu2), and 0 is never asked for.
  void carrier_asks(const Look& look);
  // Pushes at most one code: once carrier_halt_seen is set, every later call returns at once.
  void carrier_halt(ReasonCode code);
  void roam_answer(const AnswerOutcome& o);
  void session_clock_starts();
  // Builds the up data from the attempt's request, answer and device start, so the attempt must
  // already hold an answer.
  void come_up();

  // engine_recovery.cpp: recovery plans, backstops, the hand-off and the view of places
  const LocationRequest* current_request() const;
  std::optional<std::string> current_target() const;
  bool offers_transit(const std::optional<std::string>& id) const;
  static void grow(uint32_t& v);
  static PlanStep step_of(PlanStepKind kind);
  static PlanStep tell_of(uint8_t index);
  static uint8_t tell_index(ReasonCode code);
  void choose_recovery(bool after, bool missing, ReasonCode code);
  void pq_failure(bool edge_case, ReasonCode code);
  void mark_place();
  void persist_line();
  void run_plan(const std::vector<PlanStep>& steps, bool value, ReasonCode code);
  void record_block_verdict();
  void switch_location(const PlanStep& st, const LocationRequest& req_now, bool automatic_running);
  void plan_attempt(const LocationRequest& r, ReasonCode code, bool home);
  void backstop(bool fresh, ReasonCode code);
  void backstop_failed(ReasonCode code);
  void hand_off(ReasonCode code);
  void issue_hand_off();
  void hand_off_answer(const AnswerOutcome& o);
  void improvement();
  std::optional<PlaceInput> place_input(bool force) const;
  DeciderDecision view(bool second_stage, bool rotation_time = false, bool may_replan = true);

  // engine_renewal.cpp: renewal, rotation, swap and the end of a session
  static int64_t to_ms(int64_t s);
  void plan_renewal();
  uint64_t since_connected() const;
  void rotate(const std::optional<std::string>& target, bool place_change);
  void renewal_retry();
  void deferred_halt(ReasonCode code);
  void end_of_session();
  void session_answer(const Ask& ask, const AnswerOutcome& o);
  void swap_done();
  void up_checks();

  // engine_status.cpp: the record, the wake and the status snapshot
  SessionRecord current_record() const;
  void persist_improve();
  void persist_record();
  void wake_and_after();
  StatusSnapshot derive() const;
  strategy::PathObservation observation() const;
  void give_back();
  void snapshot();
};

}  // namespace zq::session::detail
