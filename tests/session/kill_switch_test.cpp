// The kill switch the user sets stays set: whatever the order of changes, asks and answers, the
// stored setting ends as the user's latest choice and every teardown after turning it on keeps
// the block.
#include <gtest/gtest.h>

#include "session/engine.h"
#include "session_test_util.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

// Each step a row can take maps to one case in the switch below.
enum class Op { On, Off, Start, Up, AnswerMain, Stop, Move };

struct Row {
  const char* name;
  std::vector<Op> ops;

  // Lets gtest print a failing row by its name instead of its raw bytes.
  friend void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }
};

class KillSwitch : public ::testing::TestWithParam<Row> {};

TEST_P(KillSwitch, StaysAsTheUserSetIt) {
  SessionHarness h{17, {}, gtest_sink()};
  h.step(catalog_event());
  // The user's most recent choice. It starts off, and every check below compares against it.
  bool latest = false;
  std::optional<std::string> place;
  // Updates latest before sending the move, so a later Stop checks teardowns against the new
  // value.
  auto choose = [&](bool ks, std::string where) {
    latest = ks;
    h.step(move_to(where, ks));
  };
  for (Op op : GetParam().ops) {
    switch (op) {
      case Op::On:
        // Until a start or a move sets a place, On, Off and Start all use "de-fra".
        choose(true, place.value_or("de-fra"));
        break;
      case Op::Off:
        choose(false, place.value_or("de-fra"));
        break;
      case Op::Move:
        // Alternates between the two places, going to "nl-ams" first when none is set, then sends
        // the current kill switch choice again with the new place.
        place = place == "nl-ams" ? "de-fra" : "nl-ams";
        choose(latest, *place);
        break;
      case Op::Start:
        h.step(start_user(place.value_or("de-fra"), latest));
        // Fixes the place after a start, so a later Move toggles away from it.
        place = place.value_or("de-fra");
        break;
      case Op::Up:
        // Answers the pending side ask with connected() first, then the main ask, then advances
        // the harness by 3000.
        if (auto c = h.engine().side_ask) h.answer(c->id, connected());
        if (auto m = h.engine().main_ask) h.answer(m->id);
        h.advance(3000);
        break;
      case Op::AnswerMain:
        if (auto m = h.engine().main_ask) h.answer(m->id);
        break;
      case Op::Stop: {
        // Marks the log length so that only effects produced by this stop are examined.
        size_t from = h.log().size();
        h.step(StopEvent{StopBy::Os, {}});
        // Answers at most four main asks, so the loop ends even if the engine keeps asking.
        for (int i = 0; i < 4 && h.engine().main_ask; ++i) h.answer(h.engine().main_ask->id);
        for (const auto& fx : h.effects_since(from)) {
          // The block is required only while the switch is on. Teardowns with it off are not
          // checked here.
          if (fx.kind == EffectKind::Teardown && latest) {
            EXPECT_TRUE(fx.flag) << "teardown";
          }
        }
        break;
      }
    }
  }
  // Drains up to six pending main asks before comparing the stored setting.
  for (int i = 0; i < 6 && h.engine().main_ask; ++i) h.answer(h.engine().main_ask->id);
  EXPECT_EQ(h.engine().settings.kill_switch, latest);
  // The block is where the setting says once nothing is pending.
  if (latest && h.engine().phase != SessionPhase::Idle) {
    EXPECT_TRUE(h.engine().block_in_place);
  }
  size_t from = h.log().size();
  // On the final user stop, the check runs both ways: each teardown's flag must equal latest,
  // whether on or off.
  h.step(StopEvent{StopBy::User, {}});
  for (const auto& fx : h.effects_since(from)) {
    if (fx.kind == EffectKind::Teardown) {
      EXPECT_EQ(fx.flag, latest);
    }
  }
  h.check_replay();
}

// The lambda uses each row's name as the test's name suffix.
INSTANTIATE_TEST_SUITE_P(
    Orders, KillSwitch,
    ::testing::Values(
        Row{"on_while_idle", {Op::On}}, Row{"on_then_off_while_idle", {Op::On, Op::Off}},
        Row{"on_while_a_block_is_pending", {Op::Start, Op::On, Op::Off, Op::On}},
        Row{"on_during_an_attempt", {Op::Start, Op::AnswerMain, Op::On}},
        Row{"on_while_connected", {Op::Start, Op::Up, Op::On, Op::AnswerMain}},
        Row{"on_while_connected_then_stop", {Op::Start, Op::Up, Op::On, Op::Stop}},
        Row{"on_then_move_then_stop", {Op::Start, Op::Up, Op::On, Op::Move, Op::Stop}},
        Row{"off_while_connected", {Op::On, Op::Start, Op::Up, Op::Off, Op::AnswerMain}},
        Row{"off_then_on_unanswered", {Op::On, Op::Start, Op::Up, Op::Off, Op::On, Op::Stop}},
        Row{"toggles_across_stops",
            {Op::Start, Op::On, Op::Stop, Op::Start, Op::Off, Op::Up, Op::On, Op::Stop}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zq::session
