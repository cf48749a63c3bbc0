// The connected session in simulated time: the renewal with its spare ticket, rotation and swap,
// the end at expiry, roaming, silence, fail-open, and what a deferred push does across a swap.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "session/engine.h"
#include "session/note.h"
#include "session_test_util.h"
#include "support/session_harness.h"

namespace zq::session {
namespace {

using testing::SessionHarness;

class Connected : public ::testing::Test {
 protected:
  void TearDown() override { h.check_replay(); }

  // Brings a session up at the chosen place with every ask answered at once.
  void bring_up(AnswerOutcome c, std::optional<std::string> chosen = std::string("de-fra"),
                bool kill_switch = true) {
    h.answer_at_once(AskKind::Connect, c);
    h.answer_at_once(AskKind::StartDevice);
    h.answer_at_once(AskKind::Teardown);
    h.answer_at_once(AskKind::SetDevice);
    h.answer_at_once(AskKind::MintSpare);
    h.step(catalog_event());
    h.step(start_user(std::move(chosen), kill_switch));
    h.advance(3000);
    ASSERT_EQ(h.engine().phase, SessionPhase::Up);
    up_wall = h.engine().clk.now_wall;
  }
  AnswerOutcome expiring_in(int64_t ms) {
    AnswerOutcome c = connected();
    c.expires_at = h.wall() + ms;
    return c;
  }
  // Advances in small steps until the predicate holds; false when the limit passed first.
  bool advance_until(const std::function<bool()>& done, uint64_t limit_ms, uint64_t by = 250) {
    for (uint64_t t = 0; t < limit_ms; t += by) {
      if (done()) return true;
      h.advance(by);
    }
    return done();
  }
  bool noted_since(size_t from, const std::string& text) {
    return count(h.notes_since(from), text) > 0;
  }
  // The log index of the first step since `from` whose notes hold the text.
  std::optional<size_t> step_noting(size_t from, const std::string& text) {
    for (size_t i = from; i < h.log().size(); ++i) {
      for (const auto& n : h.log()[i].out.notes) {
        if (note_text(n) == text) return i;
      }
    }
    return std::nullopt;
  }
  std::vector<SessionEffect> connects_since(size_t from, RequestCause cause) {
    std::vector<SessionEffect> v;
    for (const auto& fx : h.effects_since(from)) {
      if (fx.kind == EffectKind::Connect && fx.request && fx.request->cause == cause) {
        v.push_back(fx);
      }
    }
    return v;
  }

  SessionHarness h{31, {}, gtest_sink()};
  int64_t up_wall = 0;
};

CarrierFacts carrying(bool on) {
  CarrierFacts f;
  f.carrying = on;
  return f;
}

struct RenewalRow {
  const char* name;
  int64_t expiry_s;
  int64_t now_s;
  uint64_t draw_r;
  uint64_t draw_s;
  int64_t renew_s;
  int64_t spare_s;
};

// The renewal and spare times follow their formula, at the edges of both spans and at the ends
// of the number range (nothing divides by zero or wraps).
TEST(RenewalTimes, FollowTheFormula) {
  constexpr int64_t N = 1'800'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const RenewalRow rows[] = {
      // Two minutes left: renew now; the spare window is empty, so the spare is its start.
      {"two_minutes_left", N + 120, N, 5, 5, N, N - 60},
      {"exactly_180_s_left", N + 180, N, 5, 5, N, N - 60},
      {"expired", N - 1000, N, 5, 5, N, N - 60},
      // 181 s left: a span of 2, R is N or N + 1 = E - 180.
      {"181_s_left_low", N + 181, N, 0, 9, N, N - 60},
      {"181_s_left_high", N + 181, N, 1, 9, N + 1, N - 59},
      // Two hours left: R in [E - 600, E - 180]; S from N + 60 up to R - 61.
      {"two_hours_low", N + 7200, N, 0, 0, N + 6600, N + 60},
      {"two_hours_high", N + 7200, N, 420, 6479, N + 7020, N + 6539},
      {"two_hours_wraps", N + 7200, N, 421, 6480, N + 6600, N + 60},
      // A day left: the spare is asked within two hours before R.
      {"a_day_left", N + 86'400, N, 0, 0, N + 85'800, N + 85'800 - 7200},
      {"huge_expiry", kMax, N, 0, 0, kMax - 600, kMax - 7800},
      {"huge_now", kMin, kMax, 3, 3, kMax, kMax - 60},
      {"lowest_now", 0, kMin, 0, 0, -600, -7800},
  };
  for (const auto& r : rows) {
    RenewalTimes t = renewal_times(r.expiry_s, r.now_s, r.draw_r, r.draw_s);
    EXPECT_EQ(t.renew_s, r.renew_s) << r.name;
    EXPECT_EQ(t.spare_s, r.spare_s) << r.name;
  }
}

// An expiry two minutes away is not renewed: the session runs on and ends (with a backstop) on
// the first step more than 180 s after connecting.
TEST_F(Connected, ExpiryTwoMinutesAwayIsNotRenewedAndEndsAfterThreeMinutes) {
  bring_up(expiring_in(120'000));
  uint64_t up_clock = h.engine().up().connected_clock;
  size_t from = h.log().size();
  ASSERT_TRUE(advance_until(
      [&] { return noted_since(from, "session: deadline_end outcome=backstop"); }, 200'000));
  EXPECT_TRUE(connects_since(from, RequestCause::Rotation).empty());
  size_t at = *step_noting(from, "session: deadline_end outcome=backstop");
  // The end's step is the first more than 180 s after connecting (within one tick of it).
  uint64_t up_mono = h.log()[*step_noting(0, "session: phase from=attempt to=up")].in.mono_ms;
  EXPECT_GE(h.log()[at].in.mono_ms - up_mono, 180'000u);
  EXPECT_LE(h.log()[at - 1].in.mono_ms - up_mono, 180'000u + 3000u);
  (void)up_clock;
  EXPECT_TRUE(noted_since(from, "session: backstop n=1"));
  EXPECT_EQ(connects_since(from, RequestCause::Backstop).size(), 1u);
  // Nothing but the end happened before it: no rotation and no status change from connected.
  for (size_t i = from; i < at; ++i) {
    if (h.log()[i].out.status) {
      EXPECT_EQ(h.log()[i].out.status->status.stage, SessionStatus::Connected);
    }
  }
}

// Two hours left: R in [E - 600, E - 180] s, the spare ticket at S (at least a minute after
// connecting, more than a minute before R), then the rotation at R, its connect answer and the
// swap, and the new session's expiry in the status.
TEST_F(Connected, RenewalWithSpareRotationAndSwap) {
  bring_up(expiring_in(7'200'000));
  const UpData& u = h.engine().up();
  int64_t e_s = u.expiry / 1000, n_s = up_wall / 1000;
  int64_t r_s = u.renew_at / 1000, s_s = u.spare_at / 1000;
  EXPECT_GE(r_s, e_s - 600);
  EXPECT_LE(r_s, e_s - 180);
  EXPECT_GE(s_s, n_s + 60);
  EXPECT_LT(s_s, r_s - 60);
  EXPECT_EQ(h.status().expiry, u.expiry);
  int64_t spare_at = u.spare_at, renew_at = u.renew_at, old_expiry = u.expiry;

  size_t from = h.log().size();
  AnswerOutcome next = connected();
  next.expires_at = old_expiry + 7'200'000;
  h.answer_at_once(AskKind::Connect, next);
  h.never_answer(AskKind::StartDevice);
  ASSERT_TRUE(advance_until([&] { return h.wall() >= renew_at - 30'000; }, 7'300'000, 60'000));
  ASSERT_TRUE(advance_until([&] { return noted_since(from, "session: rotate n=1"); }, 40'000));
  // The spare was asked once, on the first step at or after S (the engine's wake).
  size_t spare_steps = 0;
  for (size_t i = from; i < h.log().size(); ++i) {
    for (const auto& fx : h.log()[i].out.effects) {
      if (fx.kind != EffectKind::MintSpare) continue;
      ++spare_steps;
      EXPECT_GE(h.log()[i].in.wall_ms, spare_at);
      EXPECT_LE(h.log()[i].in.wall_ms, spare_at + 5000);
    }
  }
  EXPECT_EQ(spare_steps, 1u);
  size_t rot = *step_noting(from, "session: rotate n=1");
  EXPECT_GE(h.log()[rot].in.wall_ms, renew_at);
  EXPECT_LE(h.log()[rot].in.wall_ms, renew_at + 5000);
  auto rotations = connects_since(from, RequestCause::Rotation);
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].request->location, "de-fra");
  // The swap: start_device with the rotation's attempt number; the session goes on reasserting
  // and comes back connected on the new session's handshake.
  ASSERT_EQ(h.engine().up().rotation.state, RotationState::Swapping);
  auto sd = h.last_ask(AskKind::StartDevice);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->counter, rotations[0].counter);
  EXPECT_EQ(sd->mode, kStartPlain);
  h.answer(sd->id);
  EXPECT_EQ(h.engine().up().expiry, next.expires_at);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Reasserting);
  ASSERT_TRUE(advance_until([&] { return h.status().status.stage == SessionStatus::Connected; },
                            10'000, 500));
  EXPECT_EQ(h.status().expiry, next.expires_at);
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
  // The new session is renewed in its turn, before its own expiry.
  EXPECT_LE(h.engine().up().renew_at, next.expires_at - 180'000);
  EXPECT_GE(h.engine().up().renew_at, next.expires_at - 600'000);
}

// A rotation refused with cp.data_cap_reached: the session stays connected until its expiry,
// its renewal retries and gives up, and at the expiry it halts with the code.
TEST_F(Connected, RotationRefusedWithDataCapHaltsAtExpiry) {
  bring_up(expiring_in(7'200'000));
  int64_t expiry = h.engine().up().expiry;
  h.answer_at_once(AskKind::Connect, refused(ReasonCode::CpDataCapReached));
  size_t from = h.log().size();
  ASSERT_TRUE(advance_until([&] { return h.wall() >= expiry - 120'000; }, 7'300'000, 60'000));
  ASSERT_TRUE(advance_until([&] { return h.wall() >= expiry - 5000; }, 120'000, 1000));
  EXPECT_TRUE(noted_since(from, "session: deferred_halt code=cp.data_cap_reached"));
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  EXPECT_TRUE(h.engine().up().given_up);
  ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Ended; }, 10'000, 100));
  EXPECT_TRUE(noted_since(from, "session: deadline_end outcome=halt"));
  EXPECT_TRUE(noted_since(from, "session: halt code=cp.data_cap_reached n=1"));
  EXPECT_GE(h.engine().clk.now_wall, expiry);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Failed);
  EXPECT_EQ(h.status().reason, ReasonCode::CpDataCapReached);
  EXPECT_TRUE(h.status().halted);
}

// A spare ticket refused with a halt code: the session keeps running, and the halt waits for the
// expiry (the renewal, refused for a passing reason, is given up before it).
TEST_F(Connected, SpareRefusedWithAHaltCodeHaltsAtExpiry) {
  bring_up(expiring_in(7'200'000));
  int64_t expiry = h.engine().up().expiry;
  h.answer_at_once(AskKind::MintSpare,
                   refused(ReasonCode::CpQuotaExceeded, std::nullopt, RefusedFrom::Issue));
  h.answer_at_once(AskKind::Connect, refused(ReasonCode::CpRateLimited));
  size_t from = h.log().size();
  ASSERT_TRUE(advance_until([&] { return h.wall() >= expiry - 120'000; }, 7'300'000, 60'000));
  EXPECT_TRUE(noted_since(from, "session: deferred_halt code=cp.quota_exceeded"));
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  ASSERT_TRUE(advance_until([&] { return h.engine().phase == SessionPhase::Ended; }, 200'000));
  EXPECT_TRUE(noted_since(from, "session: deadline_end outcome=halt"));
  EXPECT_TRUE(noted_since(from, "session: halt code=cp.quota_exceeded n=1"));
  EXPECT_EQ(h.status().reason, ReasonCode::CpQuotaExceeded);
}

// A roam over the carrier runtime has no 15 s deadline: reassert effects while the carrier has
// no facts of a dead path, and the roam ends when the carrier carries again.
TEST_F(Connected, RoamOverTheCarrierRuntimeEndsWhenItCarries) {
  AnswerOutcome c = connected();
  c.qlink = true;
  h.tunnel().carrier = carrying(true);
  bring_up(c);
  h.tunnel().carrier = carrying(false);
  size_t from = h.log().size();
  h.step(PathChangedEvent{});
  size_t reasserts = 0;
  for (int s = 0; s < 20; ++s) {
    h.advance(1000, false);
    for (const auto& fx : h.tick().effects) reasserts += fx.kind == EffectKind::Reassert;
  }
  EXPECT_EQ(reasserts, 20u);
  EXPECT_EQ(h.engine().up().roam, RoamState::Issued);
  EXPECT_FALSE(noted_since(from, "session: deadline kind=roam"));
  CarrierFacts dead = carrying(false);
  dead.dead = CarrierFacts::Dead{false};
  h.tunnel().carrier = dead;
  h.advance(1000, false);
  for (const auto& fx : h.tick().effects) EXPECT_NE(fx.kind, EffectKind::Reassert);
  h.tunnel().carrier = carrying(true);
  h.advance(1000, false);
  h.tick();
  EXPECT_EQ(h.engine().up().roam, RoamState::None);
}

struct PushRow {
  const char* name;
  ReasonCode code;
  bool kept;
};

// A push that arrives while the swap's start_device is pending waits for the main slot. The
// swap drops it, unless it stops the account (a hold code), which the new session obeys too.
TEST_F(Connected, DeferredPushAcrossASwap) {
  const PushRow rows[] = {{"hold_code_kept", ReasonCode::SessionBillingChargeback, true},
                          {"other_dropped", ReasonCode::CpInternal, false}};
  for (const auto& row : rows) {
    SessionHarness w{41, {}, gtest_sink()};
    w.answer_at_once(AskKind::Connect, connected());
    w.answer_at_once(AskKind::StartDevice);
    w.answer_at_once(AskKind::MintSpare);
    AnswerOutcome first = connected();
    first.expires_at = w.wall() + 7'200'000;
    w.answer_at_once(AskKind::Connect, first);
    w.step(catalog_event());
    w.step(start_user());
    w.advance(3000);
    ASSERT_EQ(w.engine().phase, SessionPhase::Up) << row.name;
    AnswerOutcome next = connected();
    next.expires_at = first.expires_at + 7'200'000;
    w.answer_at_once(AskKind::Connect, next);
    w.answer_after(AskKind::StartDevice, 4000);
    for (int i = 0; i < 800 && w.engine().up().rotation.state != RotationState::Swapping; ++i) {
      w.advance(10'000);
    }
    ASSERT_EQ(w.engine().up().rotation.state, RotationState::Swapping) << row.name;
    size_t from = w.log().size();
    w.step(PushEvent{false, row.code});
    ASSERT_TRUE(w.engine().deferred) << row.name;
    w.advance(5000);
    auto notes = w.notes_since(from);
    if (row.kept) {
      EXPECT_EQ(count(notes, "session: hold code=session.billing_chargeback"), 1u) << row.name;
      EXPECT_EQ(w.status().status.stage, SessionStatus::Revoked) << row.name;
      EXPECT_EQ(w.engine().phase, SessionPhase::Ended) << row.name;
    } else {
      EXPECT_EQ(w.engine().up().expiry, next.expires_at) << row.name;
      EXPECT_EQ(w.engine().phase, SessionPhase::Up) << row.name;
      EXPECT_EQ(count(notes, "session: backstop n=1"), 0u) << row.name;
      EXPECT_FALSE(w.engine().deferred) << row.name;
    }
    w.check_replay();
  }
}

// A roam on a plain road: reasserting at once with a reapply set_device; reassert effects while
// it waits; the handshake that arrives after 10 s ends it, and the next tick shows connected.
TEST_F(Connected, RoamOnAPlainRoadEndsOnTheHandshake) {
  bring_up(connected());
  size_t from = h.log().size();
  h.step(PathChangedEvent{});
  EXPECT_EQ(h.status().status.stage, SessionStatus::Reasserting);
  auto sd = h.last_ask(AskKind::SetDevice);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->mode, kSetReapply);
  h.tunnel().started_mono = h.mono();
  h.tunnel().handshake_after_ms = 10'000;
  for (int s = 1; s < 10; ++s) {
    h.advance(1000, false);
    SessionOutput out = h.tick();
    bool reassert = std::any_of(out.effects.begin(), out.effects.end(),
                                [](const auto& fx) { return fx.kind == EffectKind::Reassert; });
    EXPECT_TRUE(reassert) << "second " << s;
    EXPECT_EQ(h.engine().up().roam, RoamState::Issued);
  }
  h.advance(1000, false);
  h.tick();
  EXPECT_EQ(h.engine().up().roam, RoamState::None);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Reasserting);
  h.advance(1000, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  EXPECT_FALSE(noted_since(from, "session: deadline kind=roam"));
}

// A roam whose handshake never comes: at 15 s the roam deadline blocks the session after the
// handshake and the recovery runs (here the tell: an explicit free choice without transit).
TEST_F(Connected, RoamWithoutHandshakeBlocksAfterFifteenSeconds) {
  bring_up(connected());
  size_t from = h.log().size();
  h.tunnel().handshake_after_ms.reset();
  h.step(PathChangedEvent{});
  h.advance(16'000);
  EXPECT_TRUE(noted_since(from, "session: deadline kind=roam"));
  EXPECT_TRUE(noted_since(from, "session: step kind=tell"));
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().reason, ReasonCode::NetBlockedAfterHandshake);
  EXPECT_EQ(h.status().halt_display_code, ReasonCode::NetBlockedAfterHandshake);
  EXPECT_EQ(h.engine().phase, SessionPhase::Up);
}

// A failed reapply after a path change blocks the session with the answer's code.
TEST_F(Connected, FailedRoamSetDeviceBlocks) {
  bring_up(connected());
  h.answer_at_once(AskKind::SetDevice,
                   outcome(OutcomeKind::Failed, ReasonCode::NeSettingsRejected));
  size_t from = h.log().size();
  h.step(PathChangedEvent{});
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().reason, ReasonCode::NeSettingsRejected);
  EXPECT_TRUE(noted_since(from, "session: step kind=tell"));
}

// Thirty seconds of carrier facts without a verdict (and nothing carried) block the session with
// net.blocked_after_handshake; a plain road without carrier facts is not judged silent.
TEST_F(Connected, SilenceBlocksAfterThirtySeconds) {
  AnswerOutcome c = connected();
  c.qlink = true;
  h.tunnel().carrier = carrying(true);
  bring_up(c);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  h.tunnel().carrier = carrying(false);
  size_t from = h.log().size();
  h.advance(25'000);
  EXPECT_FALSE(noted_since(from, "session: silent_deadline"));
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  h.advance(10'000);
  EXPECT_EQ(count(h.notes_since(from), "session: silent_deadline"), 1u);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().reason, ReasonCode::NetBlockedAfterHandshake);
}

TEST_F(Connected, QuietPlainRoadStaysConnected) {
  bring_up(connected());
  h.tunnel().handshake_after_ms = 1000;
  size_t from = h.log().size();
  h.advance(600'000);
  EXPECT_FALSE(noted_since(from, "session: silent_deadline"));
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  EXPECT_TRUE(h.status().healthy);
}

// The carrier's verdicts: a working pair gives connected, a latched degraded gives degraded
// (not over the carrier runtime), and recovered lifts a block.
TEST_F(Connected, VerdictsMoveTheStatus) {
  bring_up(connected());
  CarrierFacts f;
  f.carrying = true;
  f.verdict = CarrierFacts::Verdict{ReasonCode::NetDegraded, ReasonCode::NetDegraded, true};
  h.tunnel().carrier = f;
  size_t from = h.log().size();
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Degraded);
  EXPECT_EQ(h.status().reason, ReasonCode::NetDegraded);
  bool probe = false;
  for (const auto& fx : h.effects_since(from)) probe |= fx.kind == EffectKind::Probe;
  EXPECT_TRUE(probe);
  f.verdict = CarrierFacts::Verdict{ReasonCode::NetWorking, ReasonCode::NetIdle, false};
  h.tunnel().carrier = f;
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  // Dead after the handshake blocks; recovered lifts it and clears the display.
  f.verdict.reset();
  f.dead = CarrierFacts::Dead{false};
  h.tunnel().carrier = f;
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Blocked);
  EXPECT_EQ(h.status().halt_display_code, ReasonCode::NetBlockedAfterHandshake);
  f.dead.reset();
  f.recovered = true;
  h.tunnel().carrier = f;
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(h.status().status.stage, SessionStatus::Connected);
  EXPECT_EQ(h.status().halt_display_code, ReasonCode::None);
}

// The carrier's MTU facts become set_device asks: mode 1 on every tick, mode 2 only on a new
// non-zero value.
TEST_F(Connected, CarrierMtuFactsBecomeSetDeviceAsks) {
  bring_up(connected());
  auto set_devices = [&](size_t from) {
    std::vector<std::pair<uint8_t, uint16_t>> v;
    for (const auto& fx : h.effects_since(from)) {
      if (fx.kind == EffectKind::SetDevice) v.emplace_back(fx.mode, fx.value);
    }
    return v;
  };
  size_t from = h.log().size();
  h.tunnel().mtu = CarrierFacts::Mtu{std::nullopt, 1380};
  for (int i = 0; i < 3; ++i) {
    h.advance(100, false);
    h.tick();
  }
  h.tunnel().mtu = CarrierFacts::Mtu{std::nullopt, 1280};
  h.advance(100, false);
  h.tick();
  using P = std::pair<uint8_t, uint16_t>;
  EXPECT_EQ(set_devices(from), (std::vector<P>{{kSetLimitedTo, 1380}, {kSetLimitedTo, 1280}}));
  from = h.log().size();
  h.tunnel().mtu = CarrierFacts::Mtu{1420, std::nullopt};
  for (int i = 0; i < 2; ++i) {
    h.advance(100, false);
    h.tick();
  }
  EXPECT_EQ(set_devices(from), (std::vector<P>{{kSetLadderHigh, 1420}, {kSetLadderHigh, 1420}}));
}

// A carrier halt code is taken once per device start, as a push.
TEST_F(Connected, CarrierHaltIsOnePush) {
  bring_up(connected());
  CarrierFacts f;
  f.halt = ReasonCode::CpQuotaExceeded;
  h.tunnel().carrier = f;
  size_t from = h.log().size();
  h.advance(100, false);
  h.tick();
  EXPECT_EQ(count(h.notes_since(from), "session: halt code=cp.quota_exceeded n=1"), 1u);
  EXPECT_EQ(h.status().status.stage, SessionStatus::Revoked);
}

struct FailOpenRow {
  const char* name;
  bool kill_switch;
  bool turned_on_while_connected;
  bool fails_open;
};

// Fail-open: three control-plane failures in a row tear a running session down and wait, only
// with the kill switch off; a kill switch the owner turned on while connected keeps it closed.
TEST(FailOpen, OnlyWithTheKillSwitchOff) {
  const FailOpenRow rows[] = {{"kill_switch_on", true, false, false},
                              {"kill_switch_off", false, false, true},
                              {"turned_on_while_connected", false, true, false}};
  for (const auto& row : rows) {
    SessionHarness w{51, {}, gtest_sink()};
    w.answer_at_once(AskKind::Connect, connected());
    w.answer_at_once(AskKind::StartDevice);
    w.answer_at_once(AskKind::Teardown);
    w.step(catalog_event());
    w.step(start_user("de-fra", row.kill_switch));
    w.advance(3000);
    ASSERT_EQ(w.engine().phase, SessionPhase::Up) << row.name;
    if (row.turned_on_while_connected) {
      w.step(move_to("de-fra", true));
      ASSERT_TRUE(w.engine().settings.kill_switch) << row.name;
      ASSERT_TRUE(w.engine().block_in_place) << row.name;
    }
    size_t from = w.log().size();
    w.tick(true);
    w.tick(true);
    EXPECT_EQ(count(w.notes_since(from), "session: fail_open"), 0u) << row.name;
    w.tick(true);
    for (int i = 0; i < 3; ++i) w.tick(true);
    auto notes = w.notes_since(from);
    EXPECT_EQ(count(notes, "session: fail_open"), row.fails_open ? 1u : 0u) << row.name;
    bool teardown = false;
    for (const auto& fx : w.effects_since(from)) {
      if (fx.kind == EffectKind::Teardown) {
        teardown = true;
        EXPECT_FALSE(fx.flag) << row.name;
      }
    }
    EXPECT_EQ(teardown, row.fails_open) << row.name;
    if (row.fails_open) {
      EXPECT_EQ(w.engine().phase, SessionPhase::Waiting) << row.name;
      EXPECT_EQ(w.engine().wait().reason, ReasonCode::CpUnreachable) << row.name;
      EXPECT_EQ(w.engine().wait().n, 3u) << row.name;
    } else {
      EXPECT_EQ(w.engine().phase, SessionPhase::Up) << row.name;
      EXPECT_EQ(w.status().status.stage, SessionStatus::Connected) << row.name;
    }
    w.check_replay();
  }
}

// The first handshake of a swapped-in session that never comes: a backstop after 15 s.
TEST_F(Connected, SwappedSessionWithoutHandshakeBackstops) {
  bring_up(expiring_in(7'200'000));
  AnswerOutcome next = connected();
  next.expires_at = h.engine().up().expiry + 7'200'000;
  h.answer_at_once(AskKind::Connect, next);
  size_t from = h.log().size();
  int64_t renew_at = h.engine().up().renew_at;
  ASSERT_TRUE(advance_until([&] { return h.wall() >= renew_at - 30'000; }, 7'300'000, 60'000));
  h.tunnel().handshake_after_ms.reset();
  ASSERT_TRUE(
      advance_until([&] { return noted_since(from, "session: backstop n=1"); }, 60'000, 500));
  size_t swap = *step_noting(from, "session: answered kind=start_device ok=true code=none");
  size_t end = *step_noting(from, "session: deadline kind=handshake");
  EXPECT_GE(h.log()[end].in.mono_ms - h.log()[swap].in.mono_ms, 15'000u);
  EXPECT_LE(h.log()[end].in.mono_ms - h.log()[swap].in.mono_ms, 15'000u + 5000u);
  EXPECT_TRUE(noted_since(from, "session: deadline kind=handshake"));
  EXPECT_EQ(connects_since(from, RequestCause::Backstop).size(), 1u);
}

}  // namespace
}  // namespace zq::session
