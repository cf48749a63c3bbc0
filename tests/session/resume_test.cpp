// Start, resume and adoption in simulated time: a restarted agent hands the last persisted
// record back in a resume start, and the engine takes up where it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "session/delays.h"
#include "session/engine.h"
#include "session/record.h"
#include "session_test_util.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

// Keeps the text of the last Persist effect with mode kPersistRecord found from the start of the
// log, so each later write replaces the earlier one; it stays empty when the run persisted no
// record.
std::optional<std::string> last_record(const SessionHarness& h) {
  std::optional<std::string> text;
  for (const auto& fx : h.effects_since(0)) {
    if (fx.kind == EffectKind::Persist && fx.mode == kPersistRecord) text = fx.text;
  }
  return text;
}

// The default boot matches the one start_user sets, so a record written by a harness run keeps its
// dwell; a text that does not parse fails the test, but the start is still returned with the empty
// record.
StartEvent resume_with(const std::string& record_text, std::string boot = "0123456789abcdef") {
  StartEvent s = start_user(std::nullopt);
  s.intent = StartIntent::Resume;
  s.boot = std::move(boot);
  auto rec = parse_session_record(record_text);
  EXPECT_TRUE(rec) << record_text;
  s.record = rec;
  return s;
}

// The adoptable session expires 9 or 11 minutes after the harness wall, and only the 11-minute
// case is adopted: it asks for a Block and then StartDevice with no Connect and is Up after 3 s,
// while the 9-minute case asks for a Connect second.
TEST(Adoption, OnlyMoreThanTenMinutesBeforeExpiry) {
  for (int minutes : {9, 11}) {
    SessionHarness h{2, {}, gtest_sink()};
    h.answer_at_once(AskKind::StartDevice);
    h.step(catalog_event());
    StartEvent s = start_user("de-fra");
    s.adoptable = Adoptable{h.wall() + int64_t{minutes} * 60'000, "de-fra", false, false};
    size_t from = h.log().size();
    h.step(s);
    bool adopted = minutes == 11;
    std::vector<EffectKind> asks;
    for (const auto& fx : h.effects_since(from)) {
      if (static_cast<uint8_t>(fx.kind) <= 8) asks.push_back(fx.kind);
    }
    if (adopted) {
      std::vector<EffectKind> want = {EffectKind::Block, EffectKind::StartDevice};
      EXPECT_EQ(asks, want);
      EXPECT_EQ(count(h.notes_since(from), "session: adopted ok=true"), 1u);
      h.advance(3000);
      EXPECT_EQ(h.engine().phase, SessionPhase::Up);
    } else {
      ASSERT_GE(asks.size(), 2u);
      EXPECT_EQ(asks[1], EffectKind::Connect);
    }
    h.check_replay();
  }
}

// The Block is never answered, so the move's block stays in the main slot while the connect holds
// the side slot; a resume arriving then loads no record and is deferred as a Start command instead
// of entering the record's wait.
TEST(Resume, WhileAConnectIsPendingTheRecordIsDroppedAndAStartWaits) {
  SessionHarness h{3, {}, gtest_sink()};
  h.never_answer(AskKind::Block);
  h.step(catalog_event());
  h.step(start_user("de-fra", false));
  ASSERT_TRUE(h.engine().side_ask);  // the connect
  h.step(move_to("de-fra", true));   // the kill switch's block now waits in the main slot
  ASSERT_TRUE(h.engine().main_ask);
  size_t from = h.log().size();
  h.step(
      resume_with(R"({"v":1,"at":5,"want":true,"wait":{"code":"cp.unreachable","n":2,"at":9}})"));
  EXPECT_EQ(count(h.notes_since(from), "session: resume_loaded dwell_kept=true"), 0u);
  ASSERT_TRUE(h.engine().deferred);
  EXPECT_EQ(h.engine().deferred->kind, CommandKind::Start);
  EXPECT_NE(h.engine().phase, SessionPhase::Waiting);
  h.check_replay();
}

// A system start whose record holds a halt tears the device down and ends Failed with the halt's
// reason, without a Connect; answering that teardown and then making a user start clears the halt
// and connects again.
TEST(Resume, SystemStartUnderAHaltReestablishesItWithoutConnecting) {
  SessionHarness h{4, {}, gtest_sink()};
  h.step(catalog_event());
  StartEvent s = start_user("de-fra");
  s.intent = StartIntent::System;
  s.record = parse_session_record(
      R"({"v":1,"at":5,"want":true,"choice":"de-fra","halt":{"code":"cp.data_cap_reached","n":1,"at":5}})");
  h.step(s);
  EXPECT_FALSE(h.last_ask(AskKind::Connect));
  EXPECT_TRUE(h.last_ask(AskKind::Teardown));
  EXPECT_EQ(h.engine().phase, SessionPhase::Ended);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Failed);
  EXPECT_EQ(h.status().reason, ReasonCode::CpDataCapReached);
  EXPECT_TRUE(h.status().halted);
  h.answer(h.last_ask(AskKind::Teardown)->id);
  // The user's own start connects afresh.
  h.step(start_user("de-fra"));
  EXPECT_TRUE(h.last_ask(AskKind::Connect));
  EXPECT_FALSE(h.engine().halt);
  h.check_replay();
}

// A run brought to some state; the last persisted record is fed to a fresh engine.
struct RestartRow {
  const char* name;
  void (*run)(SessionHarness&);
  void (*check)(SessionHarness& before, SessionHarness& after);

  friend void PrintTo(const RestartRow& r, std::ostream* os) { *os << r.name; }
};

void run_waiting(SessionHarness& h) {
  h.step(catalog_event());
  h.step(start_user("de-fra"));
  // The refusal asks for 90 s, more than the schedule allows for this n, which check_waiting
  // depends on.
  h.answer(h.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpRateLimited, 90'000));
  h.advance(31'000, false);  // a wait is written after the 30 s debounce
}
void check_waiting(SessionHarness& b, SessionHarness& a) {
  EXPECT_EQ(a.engine().phase, SessionPhase::Waiting);
  EXPECT_EQ(a.engine().wait().reason, ReasonCode::CpRateLimited);
  // The attempt count carries over, so the backoff cap after the restart uses the same n as
  // before.
  EXPECT_EQ(a.engine().wait().n, b.engine().wait().n);
  // The refusal's floor is above the schedule: the restored wait is cut to the schedule.
  EXPECT_EQ(a.engine().wait().deadline,
            std::min(b.engine().wait().deadline,
                     a.wall() + static_cast<int64_t>(max_backoff_ms(b.engine().wait().n))));
  EXPECT_EQ(a.status().target, "de-fra");
  EXPECT_FALSE(a.last_ask(AskKind::Connect));
}

void run_halted(SessionHarness& h) {
  h.step(catalog_event());
  h.step(start_user("de-fra"));
  // A quota refusal halts the session, so the restored engine ends Failed and tears down instead
  // of connecting.
  h.answer(h.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpQuotaExceeded));
}
void check_halted(SessionHarness&, SessionHarness& a) {
  EXPECT_EQ(a.engine().phase, SessionPhase::Ended);
  EXPECT_EQ(a.status().status.stage, SessionStatus::Failed);
  EXPECT_EQ(a.status().reason, ReasonCode::CpQuotaExceeded);
  EXPECT_FALSE(a.last_ask(AskKind::Connect));
  EXPECT_TRUE(a.last_ask(AskKind::Teardown));
}

void run_held(SessionHarness& h) {
  h.answer_at_once(AskKind::Connect, connected());
  h.answer_at_once(AskKind::StartDevice);
  h.step(catalog_event());
  h.step(start_user("de-fra"));
  h.advance(3000);
  // A push carrying SessionQuotaExceeded on an Up session revokes it and holds it; after the
  // restart the teardown's flag is set.
  h.step(PushEvent{false, ReasonCode::SessionQuotaExceeded});
}
void check_held(SessionHarness&, SessionHarness& a) {
  EXPECT_EQ(a.engine().phase, SessionPhase::Ended);
  EXPECT_EQ(a.status().status.stage, SessionStatus::Revoked);
  EXPECT_TRUE(a.status().held);
  EXPECT_TRUE(a.last_ask(AskKind::Teardown)->flag);
  EXPECT_FALSE(a.last_ask(AskKind::Connect));
}

void run_headless(SessionHarness& h) {
  // With no handshake time the tunnel never completes its handshake, so after 50 s the engine has
  // a headless retry timer, which the restored wait must take over as its deadline together with
  // the headless count.
  h.tunnel().handshake_after_ms.reset();
  h.answer_at_once(AskKind::Connect, connected());
  h.answer_at_once(AskKind::StartDevice);
  h.answer_at_once(AskKind::Teardown);
  h.step(catalog_event());
  h.step(start_user("de-fra"));
  h.advance(50'000);
}
void check_headless(SessionHarness& b, SessionHarness& a) {
  ASSERT_TRUE(b.engine().headless.timer);
  EXPECT_EQ(a.engine().phase, SessionPhase::Waiting);
  EXPECT_EQ(a.engine().wait().reason, ReasonCode::NetBlockedAtHandshake);
  EXPECT_EQ(a.engine().wait().deadline, *b.engine().headless.timer);
  EXPECT_EQ(a.engine().headless.n, b.engine().headless.n);
}

// Nothing answers the connect, so after 60 s the state to restore is the episode's chain, whose
// time must equal the time the episode began.
void run_chain(SessionHarness& h) {
  h.step(catalog_event());
  h.step(start_user("de-fra"));
  h.advance(60'000);
}
void check_chain(SessionHarness& b, SessionHarness& a) {
  ASSERT_TRUE(a.engine().chain);
  EXPECT_EQ(a.engine().chain->at, b.engine().ep->began_at);
  // The session was wanted and no wait stood: it starts again.
  EXPECT_TRUE(a.last_ask(AskKind::Connect));
}

class Restart : public ::testing::TestWithParam<RestartRow> {};

TEST_P(Restart, TheLastRecordRestoresTheState) {
  SessionHarness before{5, {}, gtest_sink()};
  GetParam().run(before);
  auto text = last_record(before);
  ASSERT_TRUE(text);
  SessionHarness after{6, {}, gtest_sink()};
  // The fresh engine's wall is 1 s after the old one's, with its monotonic clock at 9,000,000 ms;
  // the catalog goes in before the resume.
  after.set_clocks(before.wall() + 1000, 9'000'000);
  after.step(catalog_event());
  size_t from = after.log().size();
  after.step(resume_with(*text));
  // Both harnesses use the same boot, so the dwell is kept and the load is noted exactly once.
  EXPECT_EQ(count(after.notes_since(from), "session: resume_loaded dwell_kept=true"), 1u);
  GetParam().check(before, after);
  // Nothing changed: the restored record is not written again.
  after.step(WakeEvent{});
  before.check_replay();
  after.check_replay();
}

INSTANTIATE_TEST_SUITE_P(Runs, Restart,
                         ::testing::Values(RestartRow{"waiting", run_waiting, check_waiting},
                                           RestartRow{"halted", run_halted, check_halted},
                                           RestartRow{"held", run_held, check_held},
                                           RestartRow{"headless", run_headless, check_headless},
                                           RestartRow{"chain", run_chain, check_chain}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Resume, RestoredTimesAreCapped) {
  SessionHarness h{7, {}, gtest_sink()};
  // now is day 20800 plus 5 h, that is 1,797,120,000,000 + 18,000,000 = 1,797,138,000,000 ms.
  int64_t now = int64_t{20'800} * 86'400'000 + 5 * 3'600'000;
  h.set_clocks(now, 9'000'000);
  h.step(catalog_event());
  // A wait a day away is cut to the largest backoff of its n.
  h.step(resume_with(fmt::format(R"({{"v":1,"at":{},"want":true,"choice":"de-fra",)"
                                 R"("wait":{{"code":"cp.unreachable","n":3,"at":{}}}}})",
                                 now, now + 86'400'000)));
  EXPECT_EQ(h.engine().phase, SessionPhase::Waiting);
  // For n=3 the expected cap is 40 s, far below the day the record asked for.
  EXPECT_EQ(h.engine().wait().deadline, now + 40'000);
  h.check_replay();
  // A headless retry at a midnight a month away waits for the next midnight only.
  SessionHarness m{8, {}, gtest_sink()};
  m.set_clocks(now, 9'000'000);
  m.step(catalog_event());
  m.step(resume_with(fmt::format(R"({{"v":1,"at":{},"want":true,"choice":"de-fra",)"
                                 R"("headless":{{"n":2,"today":1,"day":20800,"at":{}}}}})",
                                 now, int64_t{20'830} * 86'400'000)));
  EXPECT_EQ(m.engine().phase, SessionPhase::Waiting);
  // The record's midnight is 30 days out, but the wait ends at the next midnight, day 20801, 19 h
  // after now.
  EXPECT_EQ(m.engine().wait().deadline, int64_t{20'801} * 86'400'000);
  // Another time, a day away, is cut to four hours.
  SessionHarness f{9, {}, gtest_sink()};
  f.set_clocks(now, 9'000'000);
  f.step(catalog_event());
  f.step(resume_with(fmt::format(R"({{"v":1,"at":{},"want":true,"choice":"de-fra",)"
                                 R"("headless":{{"n":2,"today":1,"day":20800,"at":{}}}}})",
                                 now, now + 86'400'000 + 7)));
  // A headless time that is not a midnight is capped at 4 h, 14,400,000 ms after now.
  EXPECT_EQ(f.engine().wait().deadline, now + 14'400'000);
  m.check_replay();
  f.check_replay();
}

// The record carries boot "0123456789abcdef", so its dwell survives only a resume with that boot;
// a different or empty boot loses it, and every case notes one resume_dropped.
TEST(Resume, DwellOnlyUnderTheSameBoot) {
  const std::string rec =
      R"({"v":1,"boot":"0123456789abcdef","at":5,"want":false,"dwell":{"carry_ms":7,"refill_ms":8}})";
  for (auto [boot, kept] : {std::pair<std::string, bool>{"0123456789abcdef", true},
                            {"fedcba9876543210", false},
                            {"", false}}) {
    SessionHarness h{10, {}, gtest_sink()};
    size_t from = h.log().size();
    h.step(resume_with(rec, boot));
    EXPECT_EQ(h.engine().dwell.has_value(), kept) << boot;
    EXPECT_EQ(count(h.notes_since(from), "session: resume_dropped"), 1u);
    h.check_replay();
  }
}

}  // namespace
}  // namespace zq::session
