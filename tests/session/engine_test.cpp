/*
 * Drives the session engine one input at a time through the harness and checks what it holds and
 * emits. Each test steps events, moves or sets the wall and monotonic clocks, and answers the
 * engine's asks. It then checks the phase, the published status, the notes, the persisted records
 * and the command log. The fixture steps the catalog in first and runs the harness's check_replay
 * when each test ends. The deferral rows run the same inputs twice, once with the teardown answer
 * held back and once with teardowns answered at once, and compare the results.
 */
#include "session/engine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "session/note.h"
#include "session/record.h"
#include "session_test_util.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

// Every test starts with the catalog stepped in, and its inputs must pass the replay check on
// tear-down.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { h.step(catalog_event()); }
  void TearDown() override { h.check_replay(); }
  SessionHarness h{7, {}, gtest_sink()};
};

TEST_F(Engine, ClockAddsOnlyClampedMonotonicSteps) {
  auto& e = h.engine();
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.clock, 0u);  // the first reading has nothing before it
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.clock, 0u);  // same monotonic time
  h.set_clocks(h.wall() + 1000, h.mono() + 1000);
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.clock, 1000u);
  h.set_clocks(h.wall(), h.mono() - 500);  // backwards (a restart of the clock)
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.clock, 1000u);
  h.set_clocks(h.wall() + 60'000, h.mono() + 60'000);
  h.step(WakeEvent{});
  // The 60 s jump is kept in last_elapsed, but only 5 s of it reach the engine clock: 1,000 +
  // 5,000 = 6,000.
  EXPECT_EQ(e.clk.clock, 6000u);  // 60 s count as 5 s
  EXPECT_EQ(e.clk.last_elapsed, 60'000u);
  h.suspend_for(4000);  // the wake after a suspend adds nothing
  EXPECT_EQ(e.clk.clock, 6000u);
  h.set_clocks(h.wall() + 2000, h.mono() + 2000);
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.clock, 8000u);
  // A wall clock stepped back is measured, never added.
  h.set_clocks(h.wall() - 70'000, h.mono() + 1000);
  // The wall goes back 70 s while monotonic time moves 1 s. The gap lands in last_gap, and the
  // clock gains only the 1 s, going from 8,000 to 9,000.
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.last_gap, 70'000u);
  EXPECT_EQ(e.clk.clock, 9000u);
  // A wall reading at the int64 minimum makes a gap too large for int64. last_gap must stop at the
  // int64 maximum.
  h.set_clocks(std::numeric_limits<int64_t>::min(), h.mono());
  h.step(WakeEvent{});
  EXPECT_EQ(e.clk.last_gap, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

TEST_F(Engine, WallStepBackOfAMinuteClearsTheStrike) {
  struct Row {
    int64_t back_ms;
    bool from_device_start;
    bool kept;
  };
  // A step back of 59,999 ms keeps the strike and one of 60,000 ms clears it. A strike set from
  // device start survives even a ten-minute step back.
  const Row rows[] = {{59'999, false, true}, {60'000, false, false}, {600'000, true, true}};
  for (const auto& r : rows) {
    SessionHarness s{5, {}, gtest_sink()};
    s.step(WakeEvent{});
    s.engine().strike = Strike{2, ReasonCode::CpUnreachable, false};
    s.engine().strike_from_device_start = r.from_device_start;
    s.set_clocks(s.wall() - r.back_ms, s.mono() + 1000);
    s.step(WakeEvent{});
    EXPECT_EQ(s.engine().strike.has_value(), r.kept) << r.back_ms;
    s.check_replay();
  }
}

TEST_F(Engine, UnderlayHoldNoteOncePerDownPeriod) {
  const std::string note = "session: deadline kind=underlay_hold";
  h.step(UnderlayEvent{false});
  size_t from = h.log().size();
  // There is no hold note 119 s into the down period and exactly one by 419 s, with none added
  // while the underlay stays down.
  h.advance(119'000);
  EXPECT_EQ(count(h.notes_since(from), note), 0u);
  h.advance(300'000);
  EXPECT_EQ(count(h.notes_since(from), note), 1u);
  EXPECT_GE(h.engine().clk.underlay_down_ms, 300'000u);
  // Coming up zeroes the down time, so the next down period counts afresh and earns its own note.
  h.step(UnderlayEvent{true});
  EXPECT_EQ(h.engine().clk.underlay_down_ms, 0u);
  h.advance(200'000);
  EXPECT_EQ(count(h.notes_since(from), note), 1u);
  h.step(UnderlayEvent{false});
  h.advance(200'000);
  EXPECT_EQ(count(h.notes_since(from), note), 2u);
}

TEST_F(Engine, StopTearsDownAndEndsIdleOnTheAnswer) {
  h.step(start_user());
  EXPECT_EQ(h.status().status.stage, SessionStatus::Authorizing);  // connect pending
  size_t from = h.log().size();
  h.step(StopEvent{StopBy::User, {}});
  auto td = h.last_ask(AskKind::Teardown);
  ASSERT_TRUE(td);
  EXPECT_TRUE(td->flag);  // block while idle, and the kill switch is on
  EXPECT_EQ(h.engine().phase, SessionPhase::Stopping);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Stopping);
  h.answer(td->id);
  EXPECT_EQ(h.engine().phase, SessionPhase::Idle);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Idle);
  EXPECT_FALSE(h.engine().want);
  EXPECT_TRUE(h.engine().block_in_place);
  auto notes = h.notes_since(from);
  // The connect still pending is retired before the teardown is asked. Teardown id 3 follows the
  // asks the start made.
  std::vector<std::string> want = {
      "session: retired kind=connect", "session: ask kind=teardown id=3",
      "session: phase from=attempt to=stopping",
      "session: answered kind=teardown ok=true code=none", "session: phase from=stopping to=idle"};
  EXPECT_EQ(notes, want);
}

TEST_F(Engine, UnansweredTeardownTimesOut) {
  h.step(start_user());
  h.step(StopEvent{StopBy::Os, {}});
  auto td = h.last_ask(AskKind::Teardown);
  ASSERT_TRUE(td);
  size_t from = h.log().size();
  // The engine is still stopping 9 s after the teardown ask. 6 s later the ask has timed out, the
  // teardown is given up and the engine is idle.
  h.advance(9'000);
  EXPECT_EQ(h.engine().phase, SessionPhase::Stopping);
  h.advance(6'000);
  auto notes = h.notes_since(from);
  auto at = std::find(notes.begin(), notes.end(), "session: ask_timeout kind=teardown");
  ASSERT_NE(at, notes.end());
  ASSERT_NE(at + 1, notes.end());
  EXPECT_EQ(*(at + 1), "session: teardown_timeout");
  EXPECT_EQ(h.engine().phase, SessionPhase::Idle);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Idle);
  EXPECT_TRUE(h.engine().want);  // an os stop keeps the session wanted
  // Its answer, now late, is stale and changes nothing.
  from = h.log().size();
  h.answer(td->id);
  // The id no longer matches a pending ask, so the answer is only noted as stale.
  EXPECT_EQ(h.notes_since(from), std::vector<std::string>{"session: stale_answer kind=none"});
}

TEST_F(Engine, AnswersOfTheWrongKindAreReplaced) {
  h.step(start_user());
  h.step(StopEvent{StopBy::User, {}});
  auto td = h.last_ask(AskKind::Teardown);
  bool block_before = h.engine().block_in_place;
  size_t from = h.log().size();
  // A Connected outcome is not a teardown answer. It is noted as bad and the teardown counts as
  // failed with cp.internal, yet the engine still leaves stopping for idle.
  AnswerOutcome c = outcome(OutcomeKind::Connected);
  c.expires_at = 5;
  h.answer(td->id, c);
  std::vector<std::string> want = {"session: bad_answer kind=teardown",
                                   "session: answered kind=teardown ok=false code=cp.internal",
                                   "session: phase from=stopping to=idle"};
  EXPECT_EQ(h.notes_since(from), want);
  EXPECT_EQ(h.engine().phase, SessionPhase::Idle);
  // The failed teardown did not take the device down or change the block.
  EXPECT_EQ(h.engine().block_in_place, block_before);
}

TEST_F(Engine, SignOutForgetsTheAccount) {
  h.step(start_user());
  h.step(MeEvent{Tier::Pro, true});
  // A strike and the Pro tier are set first, so the checks below show that sign-out clears them.
  h.engine().strike = Strike{2, ReasonCode::CpUnreachable, false};
  h.step(StopEvent{StopBy::Signout, {}});
  auto& e = h.engine();
  EXPECT_FALSE(e.target);
  EXPECT_FALSE(e.tier);
  EXPECT_FALSE(e.carrier_ok);
  EXPECT_FALSE(e.strike);
  EXPECT_TRUE(e.memory.empty());
  EXPECT_FALSE(e.want);
  // The record written at the stop holds none of it.
  auto persist = h.log().back().out.effects;
  auto it = std::find_if(persist.begin(), persist.end(),
                         [](const SessionEffect& f) { return f.kind == EffectKind::Persist; });
  ASSERT_NE(it, persist.end());
  auto rec = parse_session_record(it->text);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->strike);
  EXPECT_FALSE(rec->tier);
  EXPECT_FALSE(rec->want);
}

TEST_F(Engine, PauseTimerRestartsTheRememberedTarget) {
  h.step(start_user("nl-ams"));
  // This is a ten-minute pause. After the teardown answer, the step asks to be woken at the
  // pause's end.
  h.step(StopEvent{StopBy::Pause, h.wall() + 600'000});
  h.answer(h.last_ask(AskKind::Teardown)->id);
  EXPECT_TRUE(h.status().paused);
  EXPECT_EQ(h.log().back().out.wake, h.wall() + 600'000 - 0);
  h.advance(599'000);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Idle);
  // One second short of the deadline the engine is still idle. A second past it, the start has
  // been remade with the remembered nl-ams target.
  h.advance(2'000);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Authorizing);
  EXPECT_EQ(h.status().target, "nl-ams");
  EXPECT_FALSE(h.status().paused);
  EXPECT_TRUE(h.engine().want);
}

TEST_F(Engine, SnapshotOnlyWhenTheStatusChanges) {
  // A wake that changes nothing publishes no status, even after the clocks move 3 s.
  const auto& first = h.step(WakeEvent{});
  EXPECT_FALSE(first.status);
  h.set_clocks(h.wall() + 3000, h.mono() + 3000);
  EXPECT_FALSE(h.step(WakeEvent{}).status);
  const auto& started = h.step(start_user());
  ASSERT_TRUE(started.status);
  EXPECT_EQ(started.status->version, 1u);
  EXPECT_EQ(started.status->status.stage, SessionStatus::Preparing);
  // The block is answered at once and the connect is asked: authorizing, version 2.
  EXPECT_EQ(h.status().version, 2u);
  // A tick with nothing to change publishes nothing. Each published status raises the version by
  // one.
  EXPECT_FALSE(h.step(TickEvent{}).status);
  const auto& stopped = h.step(StopEvent{StopBy::User, {}});
  ASSERT_TRUE(stopped.status);
  EXPECT_EQ(stopped.status->version, 3u);
  EXPECT_EQ(stopped.status->path_level, 0);
}

TEST_F(Engine, RecordWritesAreImmediateOrDebounced) {
  // Collects the record texts, meaning Persist effects in record mode, from the log entries since
  // from.
  auto persisted = [&](size_t from) {
    std::vector<std::string> texts;
    for (const auto& fx : h.effects_since(from)) {
      if (fx.kind == EffectKind::Persist && fx.mode == kPersistRecord) texts.push_back(fx.text);
    }
    return texts;
  };
  // Nothing before a session was started.
  h.step(MeEvent{Tier::Pro, false});
  EXPECT_TRUE(persisted(0).empty());
  size_t from = h.log().size();
  h.step(start_user());
  ASSERT_EQ(persisted(from).size(), 1u);
  // The start writes at once, carrying the Pro tier learnt before the session began.
  EXPECT_NE(persisted(from)[0].find(R"("want":true,"choice":"de-fra","tier":"pro")"),
            std::string::npos);
  int64_t written = h.wall();
  // A change that is not marked waits for the 30 s debounce, with a wake for it.
  h.set_clocks(h.wall() + 1000, h.mono() + 1000);
  from = h.log().size();
  const auto& out = h.step(MeEvent{Tier::Premium, false});
  EXPECT_TRUE(persisted(from).empty());
  // The wake is timed from the last write, not from this change. The change comes 1 s after the
  // write, so nothing is written at 29 s and the record is written by 31 s.
  EXPECT_EQ(out.wake, written + 30'000);
  h.advance(28'000, false);
  EXPECT_TRUE(persisted(from).empty());
  h.advance(2'000, false);
  ASSERT_EQ(persisted(from).size(), 1u);
  EXPECT_NE(persisted(from)[0].find(R"("tier":"premium")"), std::string::npos);
  // Unchanged: nothing more.
  from = h.log().size();
  h.advance(60'000, false);
  EXPECT_TRUE(persisted(from).empty());
  // A wall clock earlier than the last write writes at once.
  h.set_clocks(h.wall() - 100'000, h.mono() + 1000);
  // Free differs from the Premium already written, so there is something to write. from still
  // marks the start of the quiet minute, which wrote nothing.
  h.step(MeEvent{Tier::Free, false});
  EXPECT_EQ(persisted(from).size(), 1u);
}

TEST_F(Engine, BudgetLowNotifiesOnceWhenThePolicyAsks) {
  SessionPolicy p;
  p.notify = true;
  SessionHarness n{3, p, gtest_sink()};
  n.step(start_user());
  // With notify set, the first budget-low push yields a single Notify effect and the repeat yields
  // none.
  const auto& first = n.step(PushEvent{true, ReasonCode::None});
  ASSERT_EQ(first.effects.size(), 1u);
  EXPECT_EQ(first.effects[0].kind, EffectKind::Notify);
  EXPECT_EQ(first.effects[0].code, ReasonCode::SessionBudgetLow);
  EXPECT_TRUE(n.status().budget_notified);
  EXPECT_TRUE(n.step(PushEvent{true, ReasonCode::None}).effects.empty());
  n.check_replay();
  // The program's own profile emits no notify.
  h.step(start_user());
  EXPECT_TRUE(h.step(PushEvent{true, ReasonCode::None}).effects.empty());
  EXPECT_TRUE(h.status().budget_notified);
}

// ---- commands deferred behind a pending ask ---------------------------------------------------

struct Shown {
  // What the engine shows of the session. The deferred and undeferred runs must agree on all of
  // it.
  bool want;
  bool paused;
  std::optional<int64_t> idle_timer;
  std::optional<std::string> target;
  std::optional<Tier> tier;
  std::string memory;
  SessionPhase phase;
  SessionStatus stage;
  bool operator==(const Shown&) const = default;
};

Shown shown(const SessionEngine& e) {
  return {e.want, e.paused, e.idle_timer, e.target, e.tier, e.memory, e.phase, e.status.stage};
}

using CK = CommandKind;

// Only the rows where a push replaced a queued move or start set same_as_undeferred to false, so
// for them only the command order is checked.
struct DeferRow {
  const char* name;
  std::vector<SessionEvent> events;  // stepped while the first stop's teardown is pending
  std::vector<CK> runs;              // the commands run after the first stop, in order
  bool same_as_undeferred;           // the end equals what the same inputs give undeferred
};

// A start with system intent to se-sto, used as the deferred start in the rows.
StartEvent start_system() {
  StartEvent s = start_user("se-sto");
  s.intent = StartIntent::System;
  return s;
}

// Fixed wall time until which the rows' pauses last.
const int64_t kUntil = 1'800'000'900'000;

std::vector<DeferRow> defer_rows() {
  // These pushes differ only in reason code. The code decides whether a push replaces the queued
  // command, waits behind it or is dropped.
  PushEvent hold{false, ReasonCode::SessionQuotaExceeded};
  PushEvent halt{false, ReasonCode::CpQuotaExceeded};
  PushEvent other{false, ReasonCode::SessionRevoked};
  StopEvent pause{StopBy::Pause, kUntil};
  StopEvent user{StopBy::User, {}};
  StopEvent signout{StopBy::Signout, {}};
  // A later stop drops queued moves, while a sign-out still runs ahead of a later stop. Of two
  // moves only the last runs, and of two starts only the first.
  return {
      {"pause then move", {pause, move_to("nl-ams")}, {CK::Stop, CK::Move}, true},
      {"pause then recheck", {pause, RecheckEvent{}}, {CK::Stop, CK::Recheck}, true},
      {"signout then move", {signout, move_to("nl-ams")}, {CK::Stop, CK::Move}, true},
      {"user stop then start", {user, start_system()}, {CK::Stop, CK::Start}, true},
      {"pause then two moves: the latest waits",
       {pause, move_to("nl-ams"), move_to("fr-par")},
       {CK::Stop, CK::Move},
       true},
      {"pause then user stop: the later stop wins", {pause, user}, {CK::Stop}, true},
      {"pause, move, user stop: the stop clears what waited",
       {pause, move_to("x"), user},
       {CK::Stop},
       true},
      {"signout then pause: the sign-out is kept", {signout, pause}, {CK::Stop, CK::Stop}, true},
      {"signout, move, user stop", {signout, move_to("x"), user}, {CK::Stop, CK::Stop}, true},
      {"move then pause: the stop replaces", {move_to("nl-ams"), pause}, {CK::Stop}, true},
      {"two moves: only the second runs", {move_to("nl-ams"), move_to("fr-par")}, {CK::Move}, true},
      {"start then start: the second is dropped",
       {start_system(), start_system()},
       {CK::Start},
       true},
      {"hold push replaces a move", {move_to("nl-ams"), hold}, {CK::Push}, false},
      {"halt push replaces a start", {start_system(), halt}, {CK::Push}, false},
      {"other push behind a move is dropped", {move_to("nl-ams"), other}, {CK::Move}, true},
      {"hold push waits behind a stop", {pause, hold}, {CK::Stop, CK::Push}, true},
      {"move after a hold push replaces it", {hold, move_to("nl-ams")}, {CK::Move}, true},
  };
}

// Lets gtest print a row by its name in failure messages.
void PrintTo(const DeferRow& row, std::ostream* os) { *os << row.name; }

class Deferral : public ::testing::TestWithParam<DeferRow> {};

TEST_P(Deferral, KeepsWhatWasAsked) {
  const DeferRow& row = GetParam();
  // Leaves the session stopping with a user-stop teardown pending, unless the harness answers
  // teardowns at once.
  auto begin = [](SessionHarness& h) {
    h.step(catalog_event());
    h.step(start_user());
    h.step(MeEvent{Tier::Pro, true});
    h.step(StopEvent{StopBy::User, {}});
  };
  // Deferred: every teardown waits until all the events are in.
  SessionHarness d{11, {}, gtest_sink()};
  begin(d);
  size_t logged = d.engine().command_log.size();
  for (const auto& ev : row.events) d.step(ev);
  EXPECT_EQ(d.engine().command_log.size(), logged) << "nothing runs while the teardown waits";
  // Each answer can run a waiting command that asks again. Answers are given until no main ask
  // remains, up to ten times.
  for (int i = 0; i < 10 && d.engine().main_ask; ++i) d.answer(d.engine().main_ask->id);
  ASSERT_FALSE(d.engine().main_ask);
  std::vector<CK> ran;
  for (size_t i = logged; i < d.engine().command_log.size(); ++i) {
    ran.push_back(d.engine().command_log[i].kind);
  }
  std::vector<CK> want = row.runs;
  want.insert(want.begin(), CK::Stop);  // the first stop ran before the pending ask
  // Both lists begin with the first stop, logged at logged - 1 just before the wait began.
  ran.insert(ran.begin(), d.engine().command_log[logged - 1].kind);
  EXPECT_EQ(ran, want);
  d.check_replay();
  if (!row.same_as_undeferred) return;
  // Undeferred: the same inputs with every teardown answered at once.
  SessionHarness u{11, {}, gtest_sink()};
  // Set before begin, so the first stop's teardown is answered at once too.
  u.answer_at_once(AskKind::Teardown);
  begin(u);
  for (const auto& ev : row.events) u.step(ev);
  EXPECT_EQ(shown(d.engine()), shown(u.engine()));
  u.check_replay();
}

// gtest names allow only letters, digits and underscores, so every other character in a row name
// becomes an underscore.
INSTANTIATE_TEST_SUITE_P(Rows, Deferral, ::testing::ValuesIn(defer_rows()), [](const auto& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
});

TEST_F(Engine, ManyStepsKeepTheInvariants) {
  // Teardowns are answered 3 s after they are asked. Each round's move lands while a teardown is
  // pending, and later steps land after it is answered.
  h.answer_after(AskKind::Teardown, 3000);
  h.step(start_user());
  for (int round = 0; round < 20; ++round) {
    // round % 5 cycles through the StopBy values by number, each with a deadline 20 s ahead. The
    // only check is the fixture's replay check on tear-down.
    h.step(StopEvent{static_cast<StopBy>(round % 5), h.wall() + 20'000});
    h.step(move_to(round % 2 ? "nl-ams" : "de-fra"));
    h.advance(7'000);
    if (round % 3 == 0) h.step(UnderlayEvent{round % 2 == 0});
    if (round % 4 == 0) h.suspend_for(60'000);
    h.step(RecheckEvent{});
    h.advance(25'000);
  }
}

}  // namespace
}  // namespace zq::session
