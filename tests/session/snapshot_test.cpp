// The status snapshot: published only on a change, the classified path with its level, working
// and healthy flags, and the reason and pq code shown with a blocked session.
#include <gtest/gtest.h>

#include "session/engine.h"
#include "session_test_util.h"
#include "strategy/path_class.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

class Snapshot : public ::testing::Test {
 protected:
  void TearDown() override { h.check_replay(); }
  void bring_up() {
    h.answer_at_once(AskKind::Connect, connected());
    h.answer_at_once(AskKind::StartDevice);
    h.answer_at_once(AskKind::Teardown);
    h.step(catalog_event());
    h.step(start_user("de-fra", false));
    h.advance(3000);
    ASSERT_EQ(h.engine().phase, SessionPhase::Up);
  }
  SessionHarness h{81, {}, gtest_sink()};
};

TEST_F(Snapshot, ConnectedSessionIsWorkingAndHealthy) {
  bring_up();
  EXPECT_EQ(h.status().path_level, 2);
  EXPECT_TRUE(h.status().working);
  EXPECT_TRUE(h.status().healthy);
  EXPECT_EQ(h.status().reason, ReasonCode::None);
  EXPECT_TRUE(h.status().expiry);
}

// A step that only moves the engine clock (and a tick that reports what the last one did)
// publishes nothing.
TEST_F(Snapshot, ClockOnlyStepPublishesNothing) {
  bring_up();
  h.advance(1500, false);
  EXPECT_FALSE(h.step(WakeEvent{}).status);
  h.advance(1500, false);
  EXPECT_FALSE(h.tick().status);
  EXPECT_FALSE(h.tick().status);
}

TEST(SnapshotEqual, ComparesCodesOnlyWhereTheStageCarriesOne) {
  struct Row {
    SessionStatus stage;
    bool equal;
  };
  for (Row r : {Row{SessionStatus::Connected, true}, Row{SessionStatus::Failed, false},
                Row{SessionStatus::Blocked, false}, Row{SessionStatus::Handshaking, true}}) {
    StatusSnapshot a, b;
    a.status = StatusValue{r.stage, ReasonCode::CpInternal};
    b.status = StatusValue{r.stage, ReasonCode::CpRateLimited};
    EXPECT_EQ(snapshot_equal(a, b), r.equal) << static_cast<int>(r.stage);
    b.version = 9;  // the version is never compared
    EXPECT_EQ(snapshot_equal(a, b), r.equal);
  }
}

// The uplink down: liveness failed (level 3, path level 4), not working, not healthy; back up,
// working again.
TEST_F(Snapshot, UnderlayDownIsPathLevelFour) {
  bring_up();
  h.step(UnderlayEvent{false});
  EXPECT_EQ(h.status().path_level, 4);
  EXPECT_FALSE(h.status().working);
  EXPECT_FALSE(h.status().healthy);
  h.step(UnderlayEvent{true});
  EXPECT_EQ(h.status().path_level, 2);
  EXPECT_TRUE(h.status().healthy);
}

TEST_F(Snapshot, AfterAStopThePathIsNotClassified) {
  bring_up();
  h.step(StopEvent{StopBy::User, std::nullopt});
  h.advance(1000);
  ASSERT_EQ(h.engine().phase, SessionPhase::Idle);
  EXPECT_EQ(h.status().path_level, 0);
  EXPECT_FALSE(h.status().working);
  EXPECT_FALSE(h.status().healthy);
}

// A forwarder edge: the post-quantum failure at once, shown as reason and pq code; not healthy.
TEST_F(Snapshot, PqFailureShowsItsCodeAndIsNotHealthy) {
  bring_up();
  CarrierFacts f;
  f.carrying = true;
  f.edge = CarrierFacts::Edge{true, false};
  h.tunnel().carrier = f;
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().reason, ReasonCode::NePqFailed);
  EXPECT_EQ(h.status().pq_code, ReasonCode::NePqFailed);
  EXPECT_FALSE(h.status().healthy);
  // The pq block stays while the pq state is not open, whatever the verdicts say.
  f.edge.reset();
  f.verdict = CarrierFacts::Verdict{ReasonCode::NetWorking, ReasonCode::NetWorking, false};
  f.pq = PqGate::Pending;
  h.tunnel().carrier = f;
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  f.pq = PqGate::Open;
  h.tunnel().carrier = f;
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  EXPECT_EQ(h.status().pq_code, ReasonCode::None);
}

// A session that wants the post-quantum exchange whose pq state stays pending after a swap
// stalls: after 300 s the pq deadline blocks it with ne.pq_failed.
TEST_F(Snapshot, PqStallAfterASwapBlocks) {
  AnswerOutcome c = connected();
  c.expires_at = h.wall() + 7'200'000;
  c.pq_wanted = true;
  h.answer_at_once(AskKind::Connect, c);
  h.answer_at_once(AskKind::StartDevice);
  h.answer_at_once(AskKind::MintSpare);
  h.tunnel().pq = PqGate::Open;
  h.step(catalog_event());
  h.step(start_user("de-fra", false));
  h.advance(3000);
  ASSERT_EQ(h.engine().phase, SessionPhase::Up);
  AnswerOutcome next = c;
  next.expires_at = c.expires_at + 7'200'000;
  h.answer_at_once(AskKind::Connect, next);
  int64_t renew_at = h.engine().up().renew_at;
  while (h.wall() < renew_at - 20'000) h.advance(60'000);
  h.tunnel().pq = PqGate::Pending;
  size_t from = h.log().size();
  for (int i = 0; i < 400 && h.status().status.stage != SessionStatus::Blocked; ++i) {
    h.advance(1000);
  }
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=pq_stall"), 1u);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().reason, ReasonCode::NePqFailed);
  EXPECT_EQ(h.status().pq_code, ReasonCode::NePqFailed);
  EXPECT_FALSE(h.status().healthy);
}

}  // namespace
}  // namespace zq::session
