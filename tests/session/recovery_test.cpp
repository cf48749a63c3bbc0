// Recovery in simulated time: the engine's choice of one plan step per attempt and per session
// within the episode's budget, the executor of plan steps, and the budget given back after ten
// minutes of a working path.
#include <gtest/gtest.h>

#include <functional>

#include "session/engine.h"
#include "session/note.h"
#include "session_test_util.h"
#include "strategy/book_line.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

// de-fra offers a transit path; the others do not.
CatalogEvent transit_catalog() {
  CatalogEvent c;
  c.ok = true;
  c.doc = R"({"generated_at":1,"expires_at":4000000000,"locations":[)"
          R"({"id":"de-fra","min_tier":"free","status":"live","country":"DE","load":0.2,)"
          R"("transports":["transit"]},)"
          R"({"id":"nl-ams","min_tier":"free","status":"live","country":"NL","load":0.3}]})";
  return c;
}

class Recovery : public ::testing::Test {
 protected:
  void TearDown() override { h.check_replay(); }

  bool advance_until(const std::function<bool()>& done, uint64_t limit_ms, uint64_t by = 250) {
    for (uint64_t t = 0; t < limit_ms; t += by) {
      if (done()) return true;
      h.advance(by);
    }
    return done();
  }
  // The plan steps noted since a log index, by name.
  std::vector<std::string> steps_since(size_t from) {
    std::vector<std::string> v;
    for (const auto& t : h.notes_since(from)) {
      if (t.rfind("session: step kind=", 0) == 0) v.push_back(t.substr(19));
    }
    return v;
  }
  void answer_everything() {
    h.answer_at_once(AskKind::Connect, connected(Install::Sent));
    h.answer_at_once(AskKind::StartDevice);
    h.answer_at_once(AskKind::Teardown);
    h.answer_at_once(AskKind::SetDevice);
    h.answer_at_once(AskKind::MintSpare);
  }

  SessionHarness h{61, {}, gtest_sink()};
};

// A free account's explicit choice blocked at the handshake at a location with a transit path:
// first the retry via transit, then (the move budget of 1 spent) the tell.
TEST_F(Recovery, FreeExplicitChoiceRetriesViaTransitThenTells) {
  answer_everything();
  h.tunnel().handshake_after_ms.reset();
  h.step(transit_catalog());
  h.step(start_user("de-fra", false));
  size_t from = h.log().size();
  h.advance(17'000);
  EXPECT_EQ(steps_since(from), std::vector<std::string>{"retry_same_location_via_transit"});
  auto c = h.last_ask(AskKind::Connect);
  ASSERT_TRUE(c && c->request);
  EXPECT_TRUE(c->request->via_transit);
  EXPECT_EQ(c->request->cause, RequestCause::Fallback);
  EXPECT_EQ(c->request->location, "de-fra");
  EXPECT_EQ(h.last_ask(AskKind::StartDevice)->mode, kStartViaTransit);
  h.advance(17'000);
  EXPECT_EQ(steps_since(from),
            (std::vector<std::string>{"retry_same_location_via_transit", "tell"}));
  EXPECT_EQ(h.engine().phase, SessionPhase::Ended);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Failed);
  EXPECT_EQ(h.status().halt_display_code, ReasonCode::NetBlockedAtHandshake);
  EXPECT_TRUE(h.status().display_flag);  // an explicit choice's tell
  EXPECT_EQ(h.engine().ep->moves, 1u);
  EXPECT_TRUE(h.engine().ep->exhausted);
}

// A tier above free with an automatic choice blocked after the handshake: three retries home,
// then the tell with net.blocked_after_handshake; the session stays up, blocked.
TEST_F(Recovery, AutomaticChoiceRetriesHomeThreeTimesThenTells) {
  answer_everything();
  h.step(MeEvent{Tier::Pro, false});
  h.step(catalog_event());
  h.step(start_user(std::nullopt, false));
  size_t from = h.log().size();
  for (int block = 0; block < 4; ++block) {
    ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Up; }, 200'000))
        << "block " << block;
    std::string home = *h.engine().up().request.location;
    size_t before = steps_since(from).size();
    CarrierFacts f;
    f.dead = CarrierFacts::Dead{false};
    h.tunnel().carrier = f;
    ASSERT_TRUE(advance_until([&] { return steps_since(from).size() > before; }, 10'000));
    h.tunnel().carrier.reset();
    if (block < 3) {
      EXPECT_EQ(h.engine().wait().request->location, home);
      EXPECT_EQ(h.engine().wait().request->cause, RequestCause::Fallback);
    }
  }
  EXPECT_EQ(steps_since(from),
            (std::vector<std::string>{"retry_home", "retry_home", "retry_home", "tell"}));
  EXPECT_EQ(h.engine().ep->retries_home, 3u);
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().halt_display_code, ReasonCode::NetBlockedAfterHandshake);
  EXPECT_FALSE(h.status().display_flag);
  // The automatic choice's tell marked the place as failed today in the memory line.
  bool persisted = false;
  for (const auto& fx : h.effects_since(from)) {
    persisted |= fx.kind == EffectKind::Persist && fx.mode == kPersistMemory;
  }
  EXPECT_TRUE(persisted);
  EXPECT_FALSE(h.engine().line.samples.empty());
  EXPECT_TRUE(h.engine().line.samples.front().failed);
}

// An explicit choice above free without a transit path, with carrier roads allowed: the
// retry at the same place over a carrier road, unless the network's memory line holds a "b"
// verdict dated in the coming week.
TEST(RecoveryCarrier, RequireCarrierUnlessTheMemoryLineBarsIt) {
  struct Row {
    const char* name;
    std::string memory;
    const char* step;
  };
  // Day 20833 is the harness's first day (wall 1,800,000,000,000 ms).
  const Row rows[] = {{"allowed", "e2;c:g@20000", "retry_same_location_require_carrier"},
                      {"barred", "e2;c:b@20836#1", "tell"}};
  for (const auto& row : rows) {
    SessionHarness h{63, {}, gtest_sink()};
    h.answer_at_once(AskKind::Connect, connected(Install::Sent));
    h.answer_at_once(AskKind::StartDevice);
    h.answer_at_once(AskKind::Teardown);
    h.tunnel().handshake_after_ms.reset();
    h.step(MeEvent{Tier::Pro, true});
    h.step(catalog_event());
    StartEvent s = start_user("nl-ams", false);
    s.memory = row.memory;
    h.step(s);
    size_t from = h.log().size();
    h.advance(17'000);
    EXPECT_EQ(count(h.notes_since(from), std::string("session: step kind=") + row.step), 1u)
        << row.name;
    if (std::string(row.step) == "tell") continue;
    auto c = h.last_ask(AskKind::Connect);
    ASSERT_TRUE(c && c->request) << row.name;
    EXPECT_TRUE(c->request->require_carrier) << row.name;
    EXPECT_TRUE(c->request->fresh_key) << row.name;
    EXPECT_FALSE(c->request->follow_alt) << row.name;
    EXPECT_EQ(c->request->cause, RequestCause::Fallback) << row.name;
    h.check_replay();
  }
}

// Once per session: a second block after the first recovery chooses nothing.
TEST_F(Recovery, SecondBlockInTheSameSessionChoosesNothing) {
  answer_everything();
  h.step(catalog_event());
  h.step(start_user("de-fra", false));
  ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Up; }, 20'000));
  size_t from = h.log().size();
  CarrierFacts f;
  f.dead = CarrierFacts::Dead{false};
  h.tunnel().carrier = f;
  h.advance(6000);
  h.tunnel().carrier.reset();
  EXPECT_EQ(steps_since(from), std::vector<std::string>{"tell"});
  h.tunnel().handshake_after_ms.reset();
  h.step(PathChangedEvent{});
  h.advance(17'000);
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=roam"), 1u);
  EXPECT_EQ(steps_since(from), std::vector<std::string>{"tell"});
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
}

// Outside attempt and up a plan runs no step and notes nothing.
TEST_F(Recovery, PlanWhileWaitingOrEndedRunsNothing) {
  std::vector<PlanStep> all;
  for (int k = 0; k < kPlanStepKindCount; ++k) {
    PlanStep s;
    s.kind = static_cast<PlanStepKind>(k);
    s.record = 3;
    all.push_back(s);
  }
  // Waiting: an automatic choice without a catalog.
  h.step(start_user(std::nullopt, false));
  ASSERT_EQ(h.engine().phase, SessionPhase::Waiting);
  SessionOutput out;
  run_plan(h.engine(), all, false, ReasonCode::NetBlockedAtHandshake, out);
  EXPECT_TRUE(out.notes.empty());
  EXPECT_TRUE(out.effects.empty());
  EXPECT_EQ(h.engine().phase, SessionPhase::Waiting);
  // Ended: an explicit target the catalog does not hold.
  h.step(catalog_event({"nl-ams"}));
  h.step(start_user("de-fra", false));
  ASSERT_EQ(h.engine().phase, SessionPhase::Ended);
  SessionOutput out2;
  run_plan(h.engine(), all, false, ReasonCode::NetBlockedAtHandshake, out2);
  EXPECT_TRUE(out2.notes.empty());
  EXPECT_TRUE(out2.effects.empty());
  EXPECT_EQ(h.engine().phase, SessionPhase::Ended);
}

// A switch whose candidates were all tried in this episode ends with the halt display
// cp.no_candidate: a named target already tried, and a catalog with no other place.
TEST_F(Recovery, SwitchWithEveryCandidateTriedShowsNoCandidate) {
  struct Row {
    const char* name;
    std::optional<std::string> target;
  };
  for (const Row& row : {Row{"named", std::string("de-fra")}, Row{"ranked", std::nullopt}}) {
    SessionHarness w{71, {}, gtest_sink()};
    w.step(catalog_event({"de-fra"}));
    w.step(start_user("de-fra", false));
    ASSERT_EQ(w.engine().phase, SessionPhase::Attempt) << row.name;
    SessionOutput out;
    PlanStep s;
    s.kind = PlanStepKind::SwitchLocation;
    s.target = row.target;
    run_plan(w.engine(), {s}, false, ReasonCode::NetBlockedAtHandshake, out);
    std::vector<std::string> notes;
    for (const auto& n : out.notes) notes.push_back(note_text(n));
    EXPECT_EQ(count(notes, "session: step kind=switch_location"), 1u) << row.name;
    EXPECT_EQ(w.engine().display_code, ReasonCode::CpNoCandidate) << row.name;
    EXPECT_EQ(w.engine().status.stage, SessionStatus::Failed) << row.name;
    EXPECT_EQ(w.engine().status.code, ReasonCode::CpNoCandidate) << row.name;
    EXPECT_EQ(w.engine().phase, SessionPhase::Ended) << row.name;
  }
}

// The executor's table: road steps are only noted, record kind 3 dates the network's "b" verdict
// a day ahead and then a week ahead and persists the line, stay does nothing.
TEST_F(Recovery, PlanStepTable) {
  answer_everything();
  h.step(catalog_event());
  h.step(start_user("de-fra", false));
  ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Up; }, 20'000));
  auto run = [&](PlanStep s) {
    SessionOutput out;
    run_plan(h.engine(), {s}, false, ReasonCode::NetBlockedAfterHandshake, out);
    std::vector<std::string> notes;
    for (const auto& n : out.notes) notes.push_back(note_text(n));
    return std::make_pair(notes, out.effects);
  };
  for (int k = 0; k <= 4; ++k) {
    PlanStep s;
    s.kind = static_cast<PlanStepKind>(k);
    auto [notes, fx] = run(s);
    std::string name = plan_step_name(s.kind);
    EXPECT_EQ(notes, (std::vector<std::string>{"session: step kind=" + name,
                                               "session: road_step_ignored kind=" + name}));
    EXPECT_TRUE(fx.empty()) << name;
  }
  uint32_t today = day_of_ms(h.wall());
  PlanStep rec;
  rec.kind = PlanStepKind::Record;
  rec.record = 3;
  auto [n1, fx1] = run(rec);
  EXPECT_EQ(h.engine().line.verdict, (strategy::Verdict{strategy::VerdictKind::B, today + 1, 1}));
  ASSERT_EQ(fx1.size(), 1u);
  EXPECT_EQ(fx1[0].kind, EffectKind::Persist);
  EXPECT_EQ(fx1[0].mode, kPersistMemory);
  EXPECT_EQ(fx1[0].text, strategy::book_line_text(h.engine().line));
  run(rec);
  EXPECT_EQ(h.engine().line.verdict, (strategy::Verdict{strategy::VerdictKind::B, today + 7, 2}));
  PlanStep other;
  other.kind = PlanStepKind::Record;
  other.record = 1;
  auto [n3, fx3] = run(other);
  EXPECT_EQ(h.engine().line.verdict.second, 2u);  // other kinds only persist
  EXPECT_EQ(fx3.size(), 1u);
  PlanStep stay;
  stay.kind = PlanStepKind::Stay;
  auto [n4, fx4] = run(stay);
  EXPECT_EQ(n4, std::vector<std::string>{"session: step kind=stay"});
  EXPECT_TRUE(fx4.empty());
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
}

// A refusal for lack of a candidate with an automatic choice switches to another place at once.
TEST_F(Recovery, MissingCandidateSwitchesLocation) {
  h.answer_at_once(AskKind::StartDevice);
  h.step(MeEvent{Tier::Pro, false});
  h.step(catalog_event());
  h.step(start_user(std::nullopt, false));
  auto first = h.last_ask(AskKind::Connect);
  ASSERT_TRUE(first && first->request && first->request->location);
  size_t from = h.log().size();
  h.answer(first->id, refused(ReasonCode::CpNoCandidate));
  EXPECT_EQ(count(h.notes_since(from), "session: step kind=switch_location"), 1u);
  auto second = h.last_ask(AskKind::Connect);
  ASSERT_TRUE(second && second->request && second->request->location);
  EXPECT_NE(*second->request->location, *first->request->location);
  EXPECT_EQ(second->request->cause, RequestCause::Fallback);
  EXPECT_TRUE(h.status().switched);
  EXPECT_EQ(h.status().target, second->request->location);
  EXPECT_EQ(h.engine().ep->switches, 1u);
}

// Ten minutes of a working path give the episode's moves back.
TEST_F(Recovery, WorkingPathGivesTheMovesBack) {
  answer_everything();
  h.step(MeEvent{Tier::Pro, false});
  h.step(catalog_event());
  h.step(start_user(std::nullopt, false));
  ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Up; }, 20'000));
  CarrierFacts f;
  f.dead = CarrierFacts::Dead{false};
  h.tunnel().carrier = f;
  h.advance(6000);
  h.tunnel().carrier.reset();
  ASSERT_EQ(h.engine().ep->moves, 1u);
  ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Up; }, 100'000));
  h.advance(590'000);
  EXPECT_EQ(h.engine().ep->moves, 1u);
  h.advance(15'000);
  EXPECT_EQ(h.engine().ep->moves, 0u);
}

}  // namespace
}  // namespace zq::session
