// The engine's view of places on sessions that a scenario brought up: the decider is called
// with and without a place document, called again when it asks for one, and its state is
// persisted when its text changed.
#include <gtest/gtest.h>

#include "base/json.h"
#include "session/engine.h"
#include "session_test_util.h"
#include "strategy/improve_doc.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

void bring_up(SessionHarness& h, std::optional<std::string> placement, bool route) {
  h.answer_at_once(AskKind::Connect, connected());
  h.answer_at_once(AskKind::StartDevice);
  h.step(catalog_event({"de-fra", "nl-ams", "fr-par"}, {}, placement));
  h.step(start_user(std::nullopt));  // an automatic choice
  h.advance(3000);
  ASSERT_EQ(h.engine().phase, SessionPhase::Up);
  TickEvent t;
  if (route) t.look.route = RouteSample{40, 1};
  t.look.demand = true;
  h.step(t);
}

TEST(ViewOfPlaces, AsksAgainWithAPlaceWhenTheDeciderNeedsOne) {
  struct Row {
    std::optional<std::string> placement;
    bool route;
    bool still_needed;  // the answer still asks for a place: none could be given
  };
  const Row rows[] = {{"DE", false, false}, {"DE", true, false}, {std::nullopt, false, true}};
  for (const auto& r : rows) {
    SessionHarness h{31, {}, gtest_sink()};
    bring_up(h, r.placement, r.route);
    SessionOutput out;
    DeciderDecision d = view_of_places(h.engine(), true, out);
    EXPECT_EQ(d.place_needed, r.still_needed) << r.placement.value_or("-") << r.route;
    EXPECT_NE(d.kind, DeciderDecision::Kind::Move);  // the current place is as good as any
    h.check_replay();
  }
}

TEST(ViewOfPlaces, StateIsPersistedWhenItsTextChanged) {
  SessionHarness h{32, {}, gtest_sink()};
  bring_up(h, "DE", true);
  SessionOutput out;
  view_of_places(h.engine(), false, out);
  std::string now = json::dump_line(strategy::improve_state_json(h.engine().improve_state));
  bool differs = now != h.engine().improve_written;
  EXPECT_TRUE(differs) << "a tick call looks and records when";
  size_t from = h.log().size();
  h.step(WakeEvent{});
  std::vector<std::string> persisted;
  for (const auto& fx : h.effects_since(from)) {
    if (fx.kind == EffectKind::Persist && fx.mode == kPersistDecider) persisted.push_back(fx.text);
  }
  EXPECT_EQ(persisted.size(), differs ? 1u : 0u);
  if (!persisted.empty()) {
    EXPECT_EQ(persisted[0], now);
  }
  EXPECT_EQ(h.engine().improve_written, now);
  // Unchanged: nothing more.
  from = h.log().size();
  h.step(WakeEvent{});
  for (const auto& fx : h.effects_since(from)) EXPECT_NE(fx.mode, kPersistDecider);
}

TEST(ViewOfPlaces, StartTakesTheGivenStateAsWritten) {
  SessionHarness h{33, {}, gtest_sink()};
  StartEvent s = start_user();
  s.improve =
      R"({"replans":2,"t1_done":true,"t2_done":false,"armed":null,"last_t1_look":5,)"
      R"("s2_last":7200,"s2_day":3,"s2_n":1,"s2_armed":null,"s2_fire":null,"s2_skip":false,)"
      R"("left":[]})";
  h.step(s);
  EXPECT_EQ(h.engine().improve_state.replans, 2);
  EXPECT_EQ(h.engine().improve_state.s2_n, 1);
  for (const auto& fx : h.effects_since(0)) EXPECT_NE(fx.mode, kPersistDecider);
  // An unreadable state is the fresh one.
  SessionHarness g{34, {}, gtest_sink()};
  s.improve = "{not json";
  g.step(s);
  EXPECT_EQ(g.engine().improve_state, strategy::ImproveState{});
}

}  // namespace
}  // namespace zq::session
