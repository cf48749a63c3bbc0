// Attempts in simulated time: the preflight, the ladder of asks, coming up, the handshake
// deadline, waits and what ends them, strikes, halts and headless retries.
#include <gtest/gtest.h>

#include <random>

#include "session/delays.h"
#include "session/engine.h"
#include "session/note.h"
#include "session/record.h"
#include "session_test_util.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

// Every test on this fixture ends with h.check_replay() in TearDown. Tests that build their own
// harness, such as those looping over rows, call check_replay on it themselves.
class Attempt : public ::testing::Test {
 protected:
  void TearDown() override { h.check_replay(); }

  // The kinds of the ask effects since a log index, in order.
  std::vector<AskKind> asks_since(size_t from) {
    std::vector<AskKind> kinds;
    for (const auto& fx : h.effects_since(from)) {
      // Effect kinds valued 0 to 8 are read as ask kinds by their number, and any higher kind is
      // skipped. This holds only while the two enums share those first values in the same order.
      if (static_cast<uint8_t>(fx.kind) <= 8) kinds.push_back(static_cast<AskKind>(fx.kind));
    }
    return kinds;
  }
  // Brings a session up at de-fra: connect and start_device answered, a handshake seen.
  void bring_up(bool kill_switch = true) {
    h.answer_at_once(AskKind::Connect, connected());
    h.answer_at_once(AskKind::StartDevice);
    h.step(catalog_event());
    h.step(start_user("de-fra", kill_switch));
    // Three simulated seconds let the harness tunnel report a handshake. The ASSERT below leaves
    // only this helper on failure, not the calling test.
    h.advance(3000);
    ASSERT_EQ(h.engine().phase, SessionPhase::Up);
  }

  // The arguments are the seed, a SessionPolicy (the hand-off tests pass one with wait_for_voucher
  // set) and the log sink.
  SessionHarness h{21, {}, gtest_sink()};
};

TEST_F(Attempt, AutomaticChoiceWithoutCatalogWaitsWithCountOne) {
  size_t from = h.log().size();
  // No catalog has been loaded, so the automatic choice has nothing to pick from and preflight
  // fails before any connect is asked.
  h.step(start_user(std::nullopt));
  EXPECT_EQ(count(h.notes_since(from), "session: preflight code=cp.no_candidate"), 1u);
  EXPECT_EQ(h.engine().phase, SessionPhase::Waiting);
  EXPECT_EQ(h.engine().wait().n, 1u);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Failed);
  EXPECT_EQ(h.status().reason, ReasonCode::CpNoCandidate);
  // The kill switch is on: the block goes in while it waits.
  EXPECT_TRUE(h.engine().block_in_place);
  // The wait ends within its schedule, fails again and counts on.
  h.advance(10'000, false);
  EXPECT_EQ(h.engine().wait().n, 2u);
}

TEST_F(Attempt, ExplicitTargetAbsentEndsFailedAndDownOneWaits) {
  // The catalog lists de-fra and nl-ams, with nl-ams marked down.
  h.step(catalog_event({"de-fra", "nl-ams"}, {"nl-ams"}));
  // A target the catalog does not list at all ends the session as failed with no wake. A listed
  // target that is down waits instead and asks no connect.
  h.step(start_user("xx-nowhere"));
  EXPECT_EQ(h.engine().phase, SessionPhase::Ended);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Failed);
  EXPECT_FALSE(h.status().wake);
  h.step(start_user("nl-ams"));
  EXPECT_EQ(h.engine().phase, SessionPhase::Waiting);
  EXPECT_FALSE(h.last_ask(AskKind::Connect));
}

TEST_F(Attempt, UnreadableCatalogFailsWithBadRequestAndWaits) {
  CatalogEvent c;
  c.ok = true;
  // The document is cut off mid-object, so it cannot be parsed, and the next preflight reports
  // cp.bad_request.
  c.doc = "{\"generated_at\":";
  h.step(c);
  size_t from = h.log().size();
  h.step(start_user());
  EXPECT_EQ(count(h.notes_since(from), "session: preflight code=cp.bad_request"), 1u);
  EXPECT_EQ(h.engine().phase, SessionPhase::Waiting);
  CatalogEvent err;
  err.err = ReasonCode::CpCatalogUnsigned;
  h.step(err);
  h.advance(12'000, false);
  // At least one, because within 12 s the waits may end and run preflight more than once, each
  // time against the unsigned-catalog error.
  EXPECT_GE(count(h.notes_since(from), "session: preflight code=cp.catalog_unsigned"), 1u);
}

TEST_F(Attempt, KillSwitchOffAndNoDeviceAsksConnectFirst) {
  h.step(catalog_event());
  size_t from = h.log().size();
  // With the kill switch off there is no block to put in first, so the first ask is the connect.
  // Compare LadderAndComingUp, where the default start puts Block ahead of it.
  h.step(start_user("de-fra", false));
  auto kinds = asks_since(from);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], AskKind::Connect);
  auto c = h.last_ask(AskKind::Connect);
  ASSERT_TRUE(c->request);
  EXPECT_EQ(c->request->location, "de-fra");
  EXPECT_EQ(c->request->hops, "1");
  // This is the first connect of a fresh harness, so its counter is 1 and its hop count goes out
  // as the text "1".
  EXPECT_EQ(c->counter, 1u);
  EXPECT_TRUE(c->text.empty());  // a connect carries where, never a credential
}

TEST_F(Attempt, LadderAndComingUp) {
  h.step(catalog_event());
  size_t from = h.log().size();
  h.step(start_user());
  h.answer(h.last_ask(AskKind::Connect)->id, connected());
  auto sd = h.last_ask(AskKind::StartDevice);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->mode, kStartPlain);
  // The ladder asks one step at a time: Block, then Connect; ApplyTun and StartDevice follow only
  // once the connect is answered.
  std::vector<AskKind> want = {AskKind::Block, AskKind::Connect, AskKind::ApplyTun,
                               AskKind::StartDevice};
  EXPECT_EQ(asks_since(from), want);
  h.answer(sd->id);
  // Answering StartDevice moves the status to handshaking, and Up comes only after the tunnel
  // reports a handshake within the next 3 s.
  EXPECT_EQ(h.status().status.stage, SessionStatus::Handshaking);
  h.advance(3000);
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  EXPECT_TRUE(h.status().connected_once);
  EXPECT_EQ(h.status().target, "de-fra");
}

TEST_F(Attempt, CarrierRoadStartsInItsMode) {
  h.step(catalog_event());
  h.step(start_user());
  AnswerOutcome c = connected();
  // A connect answer flagged as on the carrier makes the device start in the carrier-road mode
  // instead of plain.
  c.on_carrier = true;
  h.answer(h.last_ask(AskKind::Connect)->id, c);
  EXPECT_EQ(h.last_ask(AskKind::StartDevice)->mode, kStartCarrierRoad);
}

TEST_F(Attempt, HandshakeOlderThanTheDeviceStartDoesNotCount) {
  h.step(catalog_event());
  h.step(start_user());
  h.answer(h.last_ask(AskKind::Connect)->id, connected());
  // The clocks move 2 s forward before StartDevice is answered, so the device start is stamped at
  // the new time.
  h.set_clocks(h.wall() + 2000, h.mono() + 2000);
  h.answer(h.last_ask(AskKind::StartDevice)->id);
  TickEvent old;
  // A handshake 2500 ms old happened before that start, so it does not count and the phase stays
  // Attempt.
  old.look.handshake_age_ms = 2500;  // before the device started
  h.step(old);
  EXPECT_EQ(h.engine().phase, SessionPhase::Attempt);
  h.set_clocks(h.wall() + 1000, h.mono() + 1000);
  TickEvent fresh;
  // One second later, a 500 ms old handshake happened 500 ms after the device started, so it
  // counts and the session comes up.
  fresh.look.handshake_age_ms = 500;
  h.step(fresh);
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
}

TEST_F(Attempt, HandshakeDeadlineFiresOnceAndNotDuringTheUnderlayHold) {
  h.tunnel().handshake_after_ms.reset();  // the tunnel never completes a handshake
  h.answer_at_once(AskKind::Connect, connected());
  h.answer_at_once(AskKind::StartDevice);
  h.step(catalog_event());
  // The underlay is down, and in the test that hold keeps the handshake deadline from firing for
  // the first 100 s.
  h.step(UnderlayEvent{false});
  size_t from = h.log().size();
  h.step(start_user());
  ASSERT_EQ(h.status().status.stage, SessionStatus::Handshaking);
  h.advance(100'000);
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=handshake"), 0u);
  // In the next 40 s the deadline fires exactly once. The session ends failed, shows
  // NetBlockedAtHandshake, and plans the first headless retry 1800 s away.
  h.advance(40'000);
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=handshake"), 1u);
  // Blocked at the handshake: the halt display tells, and a headless retry is planned.
  EXPECT_EQ(h.engine().phase, SessionPhase::Ended);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Failed);
  EXPECT_EQ(h.status().halt_display_code, ReasonCode::NetBlockedAtHandshake);
  EXPECT_EQ(count(h.notes_since(from), "session: headless n=1 in_s=1800"), 1u);
  // A further minute brings no second deadline: the ended session does not re-arm it.
  h.advance(60'000);
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=handshake"), 1u);
}

TEST_F(Attempt, TransitAnswerRelaunchesOnceAfterTheDeadline) {
  h.tunnel().handshake_after_ms.reset();
  AnswerOutcome c = connected(Install::Sent);
  // A connect that went through a transit hop and sent its country code is what lets the deadline
  // relaunch the same request once.
  c.had_transit_hop = true;
  c.sent_transit_cc = true;
  h.answer_at_once(AskKind::Connect, c);
  h.answer_at_once(AskKind::StartDevice);
  h.answer_at_once(AskKind::Teardown);
  h.step(catalog_event());
  size_t from = h.log().size();
  h.step(start_user());
  ASSERT_EQ(h.engine().phase, SessionPhase::Attempt);
  const LocationRequest first = h.engine().att().request;
  const uint32_t number = h.engine().att().number;
  ASSERT_TRUE(first.location);
  // Within 17 s the first deadline fires, and a new attempt with a higher number reuses the
  // identical request.
  h.advance(17'000);
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=handshake"), 1u);
  ASSERT_EQ(h.engine().phase, SessionPhase::Attempt);  // the same request again
  EXPECT_GT(h.engine().att().number, number);
  EXPECT_EQ(h.engine().att().request, first);
  // The relaunch happens only once: the second deadline ends the session.
  h.advance(20'000);
  EXPECT_EQ(count(h.notes_since(from), "session: deadline kind=handshake"), 2u);
  EXPECT_EQ(h.engine().phase, SessionPhase::Ended);
}

TEST_F(Attempt, WaitsEndOnNameResolutionOnlyForReachabilityCodes) {
  struct Row {
    ReasonCode code;
    bool ends;
  };
  // DNS blocked, unreachable and access blocked are reachability codes, so a DnsBackEvent ends
  // their wait. A rate limit is not, so its wait stands.
  for (Row r : {Row{ReasonCode::CpDnsBlocked, true}, Row{ReasonCode::CpUnreachable, true},
                Row{ReasonCode::CpAccessBlocked, true}, Row{ReasonCode::CpRateLimited, false}}) {
    SessionHarness w{4, {}, gtest_sink()};
    w.step(catalog_event());
    w.step(start_user());
    // The refusal carries a 300 s retry-after, and the wait deadline must not come before it.
    w.answer(w.last_ask(AskKind::Connect)->id, refused(r.code, 300'000));
    ASSERT_EQ(w.engine().phase, SessionPhase::Waiting) << int(r.code);
    EXPECT_GE(w.engine().wait().deadline, w.wall() + 300'000);  // the floor holds
    uint32_t before = w.last_ask(AskKind::Connect)->id;
    w.step(DnsBackEvent{});
    EXPECT_EQ(w.engine().phase == SessionPhase::Attempt, r.ends) << int(r.code);
    // A wait ended by DnsBack starts a new attempt, which asks a new connect with a new id.
    EXPECT_EQ(w.last_ask(AskKind::Connect)->id != before, r.ends);
    w.check_replay();
  }
}

TEST_F(Attempt, PathChangeEndsAnyWait) {
  h.step(catalog_event());
  h.step(start_user());
  h.answer(h.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpRateLimited));
  ASSERT_EQ(h.engine().phase, SessionPhase::Waiting);
  // A path change ends even a rate-limit wait, which DnsBack leaves alone in the test above.
  h.step(PathChangedEvent{});
  EXPECT_EQ(h.engine().phase, SessionPhase::Attempt);
}

TEST_F(Attempt, StrikesCount) {
  h.step(catalog_event());
  h.step(start_user());
  size_t from = h.log().size();
  auto refuse = [&](ReasonCode code) {
    h.answer(h.last_ask(AskKind::Connect)->id, refused(code));
    // A path change ends each wait at once, so the next refusal lands on a fresh connect.
    h.step(PathChangedEvent{});  // end the wait at once
  };
  refuse(ReasonCode::CpRateLimited);
  refuse(ReasonCode::CpRateLimited);
  refuse(ReasonCode::CpInternal);
  std::vector<std::string> strikes;
  for (const auto& n : h.notes_since(from)) {
    if (n.rfind("session: strike", 0) == 0) strikes.push_back(n);
  }
  // The same code twice counts 1 then 2. A different code starts its own count at 1.
  std::vector<std::string> want = {"session: strike code=cp.rate_limited n=1",
                                   "session: strike code=cp.rate_limited n=2",
                                   "session: strike code=cp.internal n=1"};
  EXPECT_EQ(strikes, want);
  // Failed device set-ups of the one family count on.
  h.answer(h.last_ask(AskKind::Connect)->id, connected());
  h.answer(h.last_ask(AskKind::StartDevice)->id,
           outcome(OutcomeKind::Failed, ReasonCode::NeSettingsTimeout));
  h.step(PathChangedEvent{});
  h.answer(h.last_ask(AskKind::Connect)->id, connected());
  from = h.log().size();
  // One failure with ne.settings_timeout already counted, so ne.quantum_start continues the count
  // at n=2 instead of starting at 1.
  h.answer(h.last_ask(AskKind::StartDevice)->id,
           outcome(OutcomeKind::Failed, ReasonCode::NeQuantumStart));
  EXPECT_EQ(count(h.notes_since(from), "session: strike code=ne.quantum_start n=2"), 1u);
}

TEST_F(Attempt, DataCapHaltKeepsTheBlockOnlyWithTheKillSwitch) {
  for (bool ks : {true, false}) {
    SessionHarness w{8, {}, gtest_sink()};
    w.step(catalog_event());
    w.step(start_user("de-fra", ks));
    size_t from = w.log().size();
    // A data-cap refusal halts at once, with no wait and no strike.
    w.answer(w.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpDataCapReached));
    EXPECT_EQ(count(w.notes_since(from), "session: halt code=cp.data_cap_reached n=1"), 1u);
    auto td = w.last_ask(AskKind::Teardown);
    ASSERT_TRUE(td);
    // The teardown's flag follows the kill switch, keeping the block in place only when it is on.
    EXPECT_EQ(td->flag, ks);
    EXPECT_EQ(w.status().status.stage, SessionStatus::Failed);
    EXPECT_TRUE(w.status().halted);
    EXPECT_EQ(w.engine().phase, SessionPhase::Ended);
    // A halt stands: an unforced start is dropped, a user start connects afresh.
    StartEvent sys = start_user();
    sys.intent = StartIntent::System;
    w.answer(td->id);
    uint32_t connects = w.last_ask(AskKind::Connect)->id;
    // A System-intent start is dropped while halted: no new connect id appears.
    w.step(sys);
    EXPECT_EQ(w.last_ask(AskKind::Connect)->id, connects);
    // It was set again: its teardown is asked once more.
    ASSERT_TRUE(w.engine().main_ask);
    // The dropped start still set the teardown ask again, so it is answered before the user start.
    w.answer(w.engine().main_ask->id);
    w.step(start_user("de-fra", ks));
    // A user start overrides the halt, asks a new connect and clears the halt.
    EXPECT_NE(w.last_ask(AskKind::Connect)->id, connects);
    EXPECT_FALSE(w.engine().halt);
    w.check_replay();
  }
}

// The halt display schedules headless retries: on free one a day, 30 minutes after the first;
// above it 30, 60, 120 and then 240 minutes apart, six a day.
TEST_F(Attempt, HeadlessRetrySchedule) {
  // The notes are prefixes compared with rfind(prefix, 0) == 0, so a bare "in_s=" accepts any
  // delay, the one to the next midnight.
  struct Row {
    Tier tier;
    std::vector<std::string> notes;
  };
  const Row rows[] = {
      {Tier::Free, {"session: headless n=1 in_s=1800", "session: headless n=2 in_s="}},
      {Tier::Pro,
       {"session: headless n=1 in_s=1800", "session: headless n=2 in_s=3600",
        "session: headless n=3 in_s=7200", "session: headless n=4 in_s=14400",
        "session: headless n=5 in_s=14400", "session: headless n=6 in_s=14400",
        "session: headless n=7 in_s="}},
  };
  for (const auto& r : rows) {
    SessionHarness w{9, {}, gtest_sink()};
    w.tunnel().handshake_after_ms.reset();
    w.answer_at_once(AskKind::Connect, connected());
    w.answer_at_once(AskKind::StartDevice);
    w.answer_at_once(AskKind::Teardown);
    // Just after a UTC midnight, so that all six fit in the day.
    w.set_clocks(int64_t{20'800} * 86'400'000 + 1000, 5'000'000);
    w.step(catalog_event());
    w.step(MeEvent{r.tier, false});
    w.step(start_user());
    std::vector<std::string> seen;
    // Each round lets 20 s pass, then jumps both clocks to the pending headless timer and wakes
    // the engine, so each retry fires without simulating hours. The loop is capped at 40 rounds.
    for (int i = 0; i < 40 && seen.size() < r.notes.size(); ++i) {
      size_t from = w.log().size();
      w.advance(20'000);
      for (const auto& n : w.notes_since(from)) {
        if (n.rfind("session: headless", 0) == 0) seen.push_back(n);
      }
      if (w.engine().headless.timer) {
        int64_t at = *w.engine().headless.timer;
        // A timer on an exact multiple of a day is the next midnight, meaning today's quota is
        // spent.
        if (at % 86'400'000 == 0) break;  // the next midnight: the day's retries are used up
        w.set_clocks(at, w.mono() + 1000);
        w.step(WakeEvent{});
      }
    }
    ASSERT_EQ(seen.size(), r.notes.size()) << int(r.tier);
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].rfind(r.notes[i], 0), 0u) << seen[i];
    }
    // The last one waits for the next UTC midnight.
    ASSERT_TRUE(w.engine().headless.timer);
    EXPECT_EQ(*w.engine().headless.timer, int64_t{20'801} * 86'400'000);
    EXPECT_LE(w.engine().headless.today, r.tier == Tier::Free ? 1u : 6u);
    w.check_replay();
  }
}

TEST_F(Attempt, WallStepBackKeepsOrEndsTheWait) {
  // The two rows sit on either side of 60,000 ms, the step back at which a wait stops holding.
  for (int64_t back : {int64_t{59'999}, int64_t{60'000}}) {
    SessionHarness w{12, {}, gtest_sink()};
    w.step(catalog_event());
    w.step(start_user());
    w.answer(w.last_ask(AskKind::Connect)->id, refused(ReasonCode::CpRateLimited, 100'000));
    ASSERT_EQ(w.engine().phase, SessionPhase::Waiting);
    int64_t left = w.engine().wait().deadline - w.wall();
    // The wall goes back while the monotonic clock moves 1 s forward.
    w.set_clocks(w.wall() - back, w.mono() + 1000);
    w.step(WakeEvent{});
    if (back < 60'000) {
      EXPECT_EQ(w.engine().phase, SessionPhase::Waiting);
      // Below the limit the time left shrinks by exactly the 1 s of monotonic time, not by the
      // wall step, and the strike is kept.
      EXPECT_EQ(w.engine().wait().deadline - w.wall(), left - 1000);
      EXPECT_TRUE(w.engine().strike);
    } else {
      // At 60 s or more the wait ends at once, a new attempt starts and the strike is cleared.
      EXPECT_EQ(w.engine().phase, SessionPhase::Attempt);
      EXPECT_FALSE(w.engine().strike);
    }
    w.check_replay();
  }
}

TEST_F(Attempt, StopDuringAnAttemptRetiresTheConnect) {
  h.step(catalog_event());
  h.step(start_user());
  auto c = h.last_ask(AskKind::Connect);
  size_t from = h.log().size();
  // Stopping mid-attempt retires the pending connect, so its late answer is logged only as a stale
  // answer of kind none and changes nothing else.
  h.step(StopEvent{StopBy::User, {}});
  EXPECT_EQ(count(h.notes_since(from), "session: retired kind=connect"), 1u);
  from = h.log().size();
  h.answer(c->id, connected());
  EXPECT_EQ(h.notes_since(from), std::vector<std::string>{"session: stale_answer kind=none"});
}

// Seeded walks: catalogs, starts, choices, stops, refusals with random codes, unanswered asks
// and clock steps keep the invariants, and nothing connects to a place the catalog does not list
// as live.
TEST(AttemptWalk, RandomWalksKeepTheInvariants) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    std::mt19937_64 rng(seed);
    SessionHarness w{seed, {}, gtest_sink()};
    // Each seed gets a tunnel that completes a handshake after 500 to 20,499 ms.
    w.tunnel().handshake_after_ms = 500 + rng() % 20'000;
    // Live changes only on catalog steps. Until the first one it is empty, so the check below also
    // demands that no connect is asked before a catalog is loaded.
    std::vector<std::string> live;
    // The list includes "x" as one more location id.
    const std::vector<std::string> all = {"de-fra", "nl-ams", "fr-par", "se-sto", "x"};
    for (int i = 0; i < 120; ++i) {
      size_t from = w.log().size();
      // Cases 10 and 11 fall to the default, so advancing time is chosen 3 times in 12.
      switch (rng() % 12) {
        case 0: {
          std::vector<std::string> down;
          for (const auto& id : all) {
            // Each location is marked down with chance one in three, and live is rebuilt as the
            // complement.
            if (rng() % 3 == 0) down.push_back(id);
          }
          live.clear();
          for (const auto& id : all) {
            if (std::find(down.begin(), down.end(), id) == down.end()) live.push_back(id);
          }
          w.step(catalog_event(all, down,
                               rng() % 2 ? std::optional<std::string>("DE") : std::nullopt));
          break;
        }
        case 1: {
          // An explicit target is given two times in three, otherwise the choice is automatic, and
          // the kill switch is on half the time.
          StartEvent s = start_user(
              rng() % 3 ? std::optional<std::string>(all[rng() % 5]) : std::nullopt, rng() % 2);
          s.intent = static_cast<StartIntent>(rng() % 3);
          w.step(s);
          break;
        }
        case 2:
          w.step(move_to(all[rng() % 5], rng() % 2));
          break;
        case 3:
          // One of the five stop sources, with a deadline one minute ahead.
          w.step(StopEvent{static_cast<StopBy>(rng() % 5), w.wall() + 60'000});
          break;
        case 4:
          if (auto c = w.engine().side_ask) {
            auto code = static_cast<ReasonCode>(rng() % service::kReasonCodeCount);
            // Half the answers connect. The rest refuse with any reason code and a retry-after
            // below 90 s, which bounds the wait check below.
            w.answer(c->id, rng() % 2 ? connected() : refused(code, rng() % 90'000));
          }
          break;
        case 5:
          if (auto m = w.engine().main_ask) w.answer(m->id);
          break;
        case 6:
          // The wall steps by anything from -100,000 to +99,999 ms, on either side of the 60 s
          // step-back limit.
          w.set_wall(w.wall() + static_cast<int64_t>(rng() % 200'000) - 100'000);
          break;
        case 7:
          w.step(UnderlayEvent{rng() % 2 == 0});
          break;
        case 8:
          w.step(rng() % 2 ? SessionEvent{PathChangedEvent{}} : SessionEvent{DnsBackEvent{}});
          break;
        case 9:
          // Suspends last up to ten minutes.
          w.suspend_for(rng() % 600'000);
          break;
        default:
          w.advance(rng() % 60'000);
          break;
      }
      // Every connect of this step names a place the loaded catalog lists as live.
      const auto effects = w.effects_since(from);
      for (const auto& fx : effects) {
        if (fx.kind != EffectKind::Connect || !fx.request || !fx.request->location) continue;
        EXPECT_NE(std::find(live.begin(), live.end(), *fx.request->location), live.end())
            << "seed " << seed << " connects to " << *fx.request->location;
      }
      // The record persisted reads back as written.
      for (const auto& fx : effects) {
        if (fx.kind == EffectKind::Persist && fx.mode == kPersistRecord) {
          auto rec = parse_session_record(fx.text);
          ASSERT_TRUE(rec) << fx.text;
          // Writing the parsed record at its own time must give back the exact persisted text.
          EXPECT_EQ(write_session_record(*rec, rec->at), fx.text);
        }
      }
      // Whatever the walk does, at most six headless retries are counted in a day.
      EXPECT_LE(w.engine().headless.today, 6u);
      // A wait ends no later than its schedule's maximum or the refusal's retry-after (below
      // 90 s here), a headless retry's wait no later than four hours away.
      if (w.engine().phase == SessionPhase::Waiting) {
        const WaitData& wt = w.engine().wait();
        // A refusal wait may run to its schedule's maximum for count n or the 90 s retry-after
        // cap, whichever is larger. A headless wait may run to four hours, 14,400,000 ms, the
        // longest gap in HeadlessRetrySchedule.
        int64_t bound = std::max<int64_t>(max_backoff_ms(wt.n), 90'000);
        if (wt.reason == ReasonCode::NetBlockedAtHandshake) bound = 14'400'000;
        EXPECT_LE(wt.deadline, w.engine().clk.now_wall + bound) << "seed " << seed << " n " << wt.n;
      }
    }
    w.check_replay();
  }
}

}  // namespace
}  // namespace zq::session
