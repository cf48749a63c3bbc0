// Backstops in simulated time: a push that neither holds nor halts replaces the session by a
// backstop attempt; failed backstop attempts back off (retry kind 3) up to their count (1 on
// free, 3 above), then tell; with the wait-for-voucher policy a hand-off takes over instead.
#include <gtest/gtest.h>

#include <functional>

#include "session/engine.h"
#include "session/note.h"
#include "session_test_util.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

void connect_everything(SessionHarness& h) {
  h.answer_at_once(AskKind::Connect, connected());
  h.answer_at_once(AskKind::StartDevice);
  h.answer_at_once(AskKind::Teardown);
  h.answer_at_once(AskKind::MintSpare);
}

bool advance_until(SessionHarness& h, const std::function<bool()>& done, uint64_t limit_ms) {
  for (uint64_t t = 0; t < limit_ms; t += 250) {
    if (done()) return true;
    h.advance(250);
  }
  return done();
}

struct BackstopRow {
  const char* name;
  Tier tier;
  uint32_t backstops;
};

TEST(Backstop, FailedBackstopsBackOffThenTell) {
  for (const BackstopRow& row :
       {BackstopRow{"free", Tier::Free, 1}, BackstopRow{"pro", Tier::Pro, 3}}) {
    SessionHarness h{91, {}, gtest_sink()};
    connect_everything(h);
    h.step(MeEvent{row.tier, false});
    h.step(catalog_event());
    h.step(start_user("de-fra", false));
    h.advance(3000);
    ASSERT_EQ(h.engine().phase, SessionPhase::Up) << row.name;
    h.answer_at_once(AskKind::Connect, refused(ReasonCode::CpRateLimited));
    size_t from = h.log().size();
    h.step(PushEvent{false, ReasonCode::CpInternal});
    EXPECT_EQ(count(h.notes_since(from), "session: backstop n=1"), 1u) << row.name;
    ASSERT_TRUE(advance_until(
        h, [&] { return h.engine().phase == SessionPhase::Ended; }, 300'000))
        << row.name;
    auto notes = h.notes_since(from);
    for (uint32_t n = 2; n <= row.backstops; ++n) {
      EXPECT_EQ(count(notes, "session: backstop n=" + std::to_string(n)), 1u) << row.name;
    }
    EXPECT_EQ(count(notes, "session: backstop n=" + std::to_string(row.backstops + 1)), 0u)
        << row.name;
    EXPECT_EQ(count(notes, "session: deadline_end outcome=tell"), 1u) << row.name;
    EXPECT_EQ(h.status().halt_display_code, ReasonCode::CpRateLimited) << row.name;
    EXPECT_EQ(h.status().status.stage, SessionStatus::Failed) << row.name;
    // Every backstop's connect asked for the same place with the backstop cause.
    size_t backstop_connects = 0;
    for (const auto& fx : h.effects_since(from)) {
      if (fx.kind == EffectKind::Connect) {
        ASSERT_TRUE(fx.request);
        EXPECT_EQ(fx.request->cause, RequestCause::Backstop) << row.name;
        EXPECT_EQ(fx.request->location, "de-fra") << row.name;
        ++backstop_connects;
      }
    }
    EXPECT_EQ(backstop_connects, row.backstops) << row.name;
    h.check_replay();
  }
}

struct HandOffRow {
  const char* name;
  OutcomeKind answer;
  SessionPhase phase_after;
  ReasonCode display;
  uint8_t path_level;
};

// With the wait-for-voucher policy a free account's failed backstop hands the session off: an
// answer of handed_off shows ne.renew_gap; a declined one stops, and the stopped status shows
// ne.renew_gap at path level 3.
TEST(HandOff, RenewGapAfterAFailedBackstop) {
  const HandOffRow rows[] = {
      {"handed_off", OutcomeKind::HandedOff, SessionPhase::Ended, ReasonCode::NeRenewGap, 0},
      {"declined", OutcomeKind::Declined, SessionPhase::Idle, ReasonCode::None, 3}};
  for (const auto& row : rows) {
    SessionPolicy p;
    p.wait_for_voucher = true;
    SessionHarness h{93, p, gtest_sink()};
    connect_everything(h);
    h.step(catalog_event());
    h.step(start_user("de-fra", false));
    h.advance(3000);
    ASSERT_EQ(h.engine().phase, SessionPhase::Up) << row.name;
    h.answer_at_once(AskKind::Connect, refused(ReasonCode::CpRateLimited));
    AnswerOutcome a;
    a.kind = row.answer;
    h.answer_at_once(AskKind::HandOff, a);
    size_t from = h.log().size();
    h.step(PushEvent{false, ReasonCode::CpInternal});
    h.advance(5000);
    auto ho = h.last_ask(AskKind::HandOff);
    ASSERT_TRUE(ho) << row.name;
    EXPECT_EQ(ho->code, ReasonCode::NeRenewGap) << row.name;
    EXPECT_EQ(ho->target, "de-fra") << row.name;
    EXPECT_EQ(h.engine().phase, row.phase_after) << row.name;
    if (row.display != ReasonCode::None) {
      EXPECT_EQ(h.status().halt_display_code, row.display) << row.name;
      EXPECT_EQ(count(h.notes_since(from), "session: deadline_end outcome=tell"), 1u) << row.name;
    } else {
      EXPECT_EQ(h.status().reason, ReasonCode::NeRenewGap) << row.name;
    }
    if (row.path_level) {
      EXPECT_EQ(h.status().path_level, row.path_level) << row.name;
    }
    h.check_replay();
  }
}

}  // namespace
}  // namespace zq::session
