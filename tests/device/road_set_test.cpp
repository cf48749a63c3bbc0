// The road set's records, creation, timing rules and elementary road operations.
#include "device/roads/road_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"
#include "device/roads/road_trial.h"
#include "support/road_dump.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::ms;
using testing::sec;

// Builds a set through create_road_set, so sets made here start as creation leaves them, with road
// 0 opening and tried.
RoadSet make_set(std::vector<RoadSpec> specs, RoadSetOptions o = {}) {
  return create_road_set(specs, o);
}

// Rows give each kind's name, class, stream mark, relay mark and family: udp 0, relayed udp 2, tcp
// 1, transit 2, cdn 3 and meet 4. Carrier kinds have no family, and non_direct holds for a relay
// or any kind other than udp.
TEST(RoadSetModel, KindsCarryTheirNamesClassesAndStreamMark) {
  struct Row {
    RoadSpec spec;
    std::string_view name;
    uint8_t road_class;
    bool stream;
    bool relay;
    uint8_t family;
  };
  const Row rows[] = {
      {testing::udp4_road(1), "udp", 0, false, false, kFamilyV4},
      {testing::udp4_road(1, 0, true), "udp", 2, false, true, kFamilyV4},
      {testing::udp6_road(1), "udp", 0, false, false, kFamilyV6},
      {testing::tcp_road(1), "tcp", 1, true, false, kFamilyV4},
      {testing::carrier_road(RoadKind::Transit, 1), "transit", 2, false, false, kFamilyNone},
      {testing::carrier_road(RoadKind::Cdn, 1), "cdn", 3, true, false, kFamilyNone},
      {testing::carrier_road(RoadKind::Meet, 1), "meet", 4, true, false, kFamilyNone},
  };
  for (const Row& row : rows) {
    Road r = make_road(row.spec);
    EXPECT_EQ(road_kind_name(r.kind), row.name);
    EXPECT_EQ(r.road_class, row.road_class) << row.name;
    EXPECT_EQ(r.is_stream(), row.stream) << row.name;
    EXPECT_EQ(r.relay, row.relay) << row.name;
    EXPECT_EQ(r.non_direct(), row.relay || r.kind != RoadKind::Udp) << row.name;
    EXPECT_EQ(r.family, row.family) << row.name;
  }
  // The relay mark belongs to udp roads only.
  RoadSpec tcp_relay = testing::tcp_road(1);
  tcp_relay.relay = true;
  EXPECT_FALSE(make_road(tcp_relay).relay);
  EXPECT_EQ(make_road(tcp_relay).road_class, 1);
}

TEST(RoadSetModel, StateNames) {
  const std::pair<RoadState, std::string_view> rows[] = {
      {RoadState::Idle, "idle"},           {RoadState::Opening, "opening"},
      {RoadState::Candidate, "candidate"}, {RoadState::Current, "current"},
      {RoadState::Draining, "draining"},   {RoadState::Failed, "failed"},
  };
  for (auto [state, name] : rows) EXPECT_EQ(road_state_name(state), name);
}

TEST(RoadSetModel, CreationStartsASearchOnTheFirstRoadAndDrawsTheFirstWindowDelay) {
  RoadSetOptions o;
  // Seed 0 makes retry_at the first window delay drawn from splitmix64 state 0, about 1037.99 s,
  // matching the timing test below.
  o.seed = 0;
  o.challenge_capable = true;
  RoadSet s = make_set({testing::udp4_road(1), testing::tcp_road(2)}, o);
  EXPECT_TRUE(s.challenge_capable);
  EXPECT_FALSE(s.udp_policed);
  EXPECT_EQ(s.family_pref, 2);
  EXPECT_TRUE(s.usable_session);
  EXPECT_EQ(s.next_trigger, Trigger::Window);
  EXPECT_EQ(s.switch_trigger, Trigger::Window);
  EXPECT_NEAR(std::chrono::duration<double>(s.retry_at).count(), 1037.99, 0.005);
  ASSERT_TRUE(s.search);
  ASSERT_EQ(s.search->tried.size(), 1u);
  EXPECT_EQ(s.search->tried.items[0], 0);
  EXPECT_EQ(s.search->expect.state, 2);
  EXPECT_EQ(s.road(0).state, RoadState::Opening);
  EXPECT_TRUE(s.road(0).tried);
  EXPECT_EQ(s.road(1).state, RoadState::Idle);
  ASSERT_EQ(s.actions.size(), 1u);
  EXPECT_EQ(s.actions[0], (RoadAction{ActionKind::Open, 0, 0, 0, Nanos{0}}));
}

TEST(RoadSetModel, CreationRestoresARememberedUdpVerdictAndTakesAtMostEightRoads) {
  RoadSetOptions o;
  // Remembered policing deadlines pass through creation and set udp_policed.
  o.policed_until = sec(3000);
  o.policed_repeat_until = sec(80000);
  std::vector<RoadSpec> specs;
  // Ten specs are given, only eight are kept, and the last kept carries id 7.
  for (uint8_t i = 0; i < 10; ++i) specs.push_back(testing::udp4_road(i, i));
  RoadSet s = make_set(specs, o);
  EXPECT_EQ(s.road_count, 8);
  EXPECT_EQ(s.road(7).id, 7u);
  EXPECT_TRUE(s.udp_policed);
  EXPECT_EQ(s.policed_until, sec(3000));
  EXPECT_EQ(s.policed_repeat_until, sec(80000));
  // The hold ends at the first step at or after its end; the instant itself is kept.
  s.last_activity = sec(2999);
  road_scheduler_step(s, sec(2999));
  EXPECT_TRUE(s.udp_policed);
  road_scheduler_step(s, sec(3000));
  EXPECT_FALSE(s.udp_policed);
  EXPECT_EQ(s.policed_until, sec(3000));
}

TEST(RoadSetTiming, RttTimeouts) {
  // The rows fit rtt_timeout as twice rtt_min held between 350 ms and 3 s, or 1 s with no sample.
  // They fit long_rtt_timeout as that value raised to at least 1 s. So 200 ms gives 400 ms and 1
  // s, and 2 s gives 3 s for both.
  struct Row {
    std::optional<Nanos> rtt_min;
    Nanos timeout;
    Nanos long_timeout;
  };
  const Row rows[] = {
      {std::nullopt, sec(1), sec(1)}, {ms(100), ms(350), sec(1)}, {ms(200), ms(400), sec(1)},
      {ms(700), ms(1400), ms(1400)},  {sec(2), sec(3), sec(3)},   {ms(1), ms(350), sec(1)},
  };
  for (const Row& row : rows) {
    Road r;
    r.rtt_min = row.rtt_min;
    EXPECT_EQ(rtt_timeout(r), row.timeout);
    EXPECT_EQ(long_rtt_timeout(r), row.long_timeout);
  }
}

TEST(RoadSetTiming, AckOverdueAndResendDeadline) {
  // The rows fit this rule: a pending send is overdue when nothing was ever received, or when the
  // gap from last_rx to pending_since reaches rtt_timeout. The resend deadline is pending_since
  // plus long_rtt_timeout when overdue, and plus rtt_timeout otherwise. With 100 ms, 10 s minus
  // 9651 ms is 349 ms, so the deadline is 10 s + 350 ms.
  struct Row {
    std::optional<Nanos> rtt_min, pending, last_rx;
    bool overdue;
    std::optional<Nanos> deadline;
  };
  const Row rows[] = {
      {ms(100), std::nullopt, sec(1), false, std::nullopt},
      {ms(100), sec(10), std::nullopt, true, sec(11)},    // never heard: long timeout
      {ms(100), sec(10), ms(9650), true, sec(11)},        // 350 ms silent
      {ms(100), sec(10), ms(9651), false, ms(10350)},     // 349 ms
      {std::nullopt, sec(10), sec(9), true, sec(11)},     // no sample: 1 s gap
      {std::nullopt, sec(10), ms(9001), false, sec(11)},  // 999 ms: still 1 s timeout
      {sec(2), sec(10), std::nullopt, true, sec(13)},
  };
  for (const Row& row : rows) {
    Road r;
    r.rtt_min = row.rtt_min;
    r.pending_since = row.pending;
    r.last_rx = row.last_rx;
    EXPECT_EQ(ack_overdue(r), row.overdue);
    EXPECT_EQ(resend_deadline(r), row.deadline);
  }
}

TEST(RoadSetTiming, CandidateDeadline) {
  RoadSet s;
  s.road_count = 1;
  Road& r = s.road(0);
  r.state = RoadState::Candidate;
  // With rtt_min at 100 ms, rtt_timeout is 350 ms and long_rtt_timeout is 1 s.
  r.rtt_min = ms(100);
  EXPECT_EQ(candidate_deadline(s, r), std::nullopt);  // nothing received
  r.last_rx = sec(1);
  r.pending_since = sec(20);
  // The pending send at 20 s plus the 1 s long timeout.
  EXPECT_EQ(candidate_deadline(s, r), sec(21));
  r.last_challenge = sec(25);  // a challenge after the pending send
  // Now measured from the later challenge: 25 s + 1 s.
  EXPECT_EQ(candidate_deadline(s, r), sec(26));
  r.last_challenge = sec(5);  // before it: capped at 12 s after the last reception when capable
  EXPECT_EQ(candidate_deadline(s, r), sec(21));
  s.challenge_capable = true;
  // Capable: 1 s + 12 s = 13 s, earlier than the 21 s from the pending send.
  EXPECT_EQ(candidate_deadline(s, r), sec(13));
  s.udp_policed = true;  // a direct udp road under policing is not capped
  EXPECT_EQ(candidate_deadline(s, r), sec(21));
  // Only a candidate gets this deadline.
  r.state = RoadState::Current;
  EXPECT_EQ(candidate_deadline(s, r), std::nullopt);
}

TEST(RoadSetTiming, WaitsAndDeadlines) {
  Road r;
  // With no sample, confirm_wait adds 300 ms and answer_wait adds nothing to the 1 s given, and
  // rtt_min 500 ms adds 500 ms. Once rtt_last is 100 ms, the rows fit confirm_wait adding
  // max(rtt_last, 300 ms) and answer_wait adding rtt_last.
  EXPECT_EQ(confirm_wait(r, sec(1)), ms(1300));
  EXPECT_EQ(answer_wait(r, sec(1)), sec(1));
  r.rtt_min = ms(500);
  EXPECT_EQ(confirm_wait(r, sec(1)), ms(1500));
  r.rtt_last = ms(100);
  EXPECT_EQ(confirm_wait(r, sec(1)), ms(1300));
  EXPECT_EQ(answer_wait(r, sec(1)), ms(1100));

  RoadSet s;
  s.road_count = 2;
  s.road(0).rtt_min = ms(100);
  s.road(0).rtt_last = ms(300);
  s.trial = Trial{};
  s.trial->road = 0;
  EXPECT_EQ(confirm_deadline(s), std::nullopt);
  s.trial->unanswered_since = sec(10);
  // max(min(600 ms, 3 s), 350 ms) + max(300 ms, 300 ms)
  EXPECT_EQ(confirm_deadline(s), ms(10900));

  Road& c = s.road(1);
  c.rtt_min = ms(100);
  EXPECT_EQ(check_deadline(s, c, sec(30)), std::nullopt);
  c.pending_since = sec(20);
  EXPECT_EQ(check_deadline(s, c, sec(30)), sec(32));  // not capable, no confirmed data
  c.last_confirmed = ms(18001);
  // Confirmed data 11.999 s before now shortens the deadline to pending_since plus rtt_timeout: 20
  // s + 350 ms.
  EXPECT_EQ(check_deadline(s, c, sec(30)), ms(20350));
  c.last_confirmed = sec(18);  // exactly 12 s old
  EXPECT_EQ(check_deadline(s, c, sec(30)), sec(32));
  s.challenge_capable = true;
  // A challenge-capable set takes the short deadline even with confirmed data 12 s old.
  EXPECT_EQ(check_deadline(s, c, sec(30)), ms(20350));

  s.last_answer = sec(5);
  // The deadline is 12 s after the later of last_answer and the road's last_traffic: 5 s + 12 s,
  // then 9 s + 12 s.
  EXPECT_EQ(silence_deadline(s, c), sec(17));
  c.last_traffic = sec(9);
  EXPECT_EQ(silence_deadline(s, c), sec(21));
}

TEST(RoadSetTiming, IdleAfterMoreThan45Seconds) {
  RoadSet s;
  s.last_activity = sec(100);
  // Idle needs strictly more than 45 s since last_activity; 145 s is exactly 45 s and not idle.
  EXPECT_FALSE(is_idle(s, sec(145)));
  EXPECT_TRUE(is_idle(s, sec(145) + Nanos(1)));
  EXPECT_FALSE(is_idle(s, sec(50)));  // activity ahead of now
}

TEST(RoadSetTiming, OpeningTimeoutAndProbeWindow) {
  Road r;
  r.state_at = sec(4);
  // Opening times out at exactly 3 s after state_at.
  EXPECT_FALSE(opening_timed_out(r, sec(7) - Nanos(1)));
  EXPECT_TRUE(opening_timed_out(r, sec(7)));
  // The rows fit probe_window as four times rtt_min held between 1 s and 3 s, or 1 s without a
  // sample, so 400 ms gives 1600 ms.
  EXPECT_EQ(probe_window(r), sec(1));
  r.rtt_min = ms(100);
  EXPECT_EQ(probe_window(r), sec(1));
  r.rtt_min = ms(400);
  EXPECT_EQ(probe_window(r), ms(1600));
  r.rtt_min = sec(1);
  EXPECT_EQ(probe_window(r), sec(3));
}

TEST(RoadSetTiming, WindowDelayFromSeedZeroMatchesSplitmix64) {
  RoadSet s;
  s.rng = 0;
  // Each call advances s.rng, so three calls give three successive delays.
  const double want[] = {1037.99, 875.35, 729.52};
  for (double w : want) {
    EXPECT_NEAR(std::chrono::duration<double>(window_retry_delay(s)).count(), w, 0.005);
  }
  // splitmix64 from state 0: 0xE220A8397B1DCDAF first, so u = 0xE220A8397B1DCDAF >> 11 / 2^53.
  s.rng = 0;
  const double u = double(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53;
  // The delay is 900 s scaled by 1 + 0.2(2u − 1), with u from the top 53 bits of the draw. It
  // therefore lies from 720 s up to, but not reaching, 1080 s.
  EXPECT_EQ(window_retry_delay(s), Nanos(int64_t(900.0 * (1.0 + 0.2 * (2.0 * u - 1.0)) * 1e9)));
}

TEST(RoadSetTiming, Splitmix64FromStateZero) {
  uint64_t state = 0;
  EXPECT_EQ(splitmix64_next(state), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(splitmix64_next(state), 0x6E789E6AA1B965F4ull);
  EXPECT_EQ(splitmix64_next(state), 0x06C45D188009454Full);
  // splitmix64 adds the same constant to its state on every call, so three calls leave three times
  // that constant.
  EXPECT_EQ(state, 3 * 0x9E3779B97F4A7C15ull);
}

TEST(RoadSetTiming, WindowDelayStaysWithin720And1080Seconds) {
  for (uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 0x9E3779B97F4A7C15ull}) {
    RoadSet s;
    s.rng = seed;
    // 20000 draws per seed, including the all-ones seed, must fall within [720 s, 1080 s).
    for (int i = 0; i < 20000; ++i) {
      Nanos d = window_retry_delay(s);
      ASSERT_GE(d, sec(720));
      ASSERT_LT(d, sec(1080));
    }
  }
}

TEST(RoadSetOps, RttMinSurvivesReopeningAndRttLastDoesNot) {
  RoadSet s = make_set({testing::udp4_road(1), testing::udp4_road(2)});
  Road& r = s.road(1);
  r.rtt_min = ms(40);
  r.rtt_last = ms(60);
  r.answered = true;
  r.last_rx = sec(1);
  r.sent_count = 9;
  r.drain_check_at = sec(3);
  // Reopening road 1 at 5 s keeps rtt_min, answered and drain_check_at, and drops rtt_last,
  // last_rx and sent_count. It also marks the road tried and queues an Open for it.
  open_road(s, sec(5), 1);
  EXPECT_EQ(r.state, RoadState::Opening);
  EXPECT_EQ(r.state_at, sec(5));
  EXPECT_EQ(r.rtt_min, ms(40));
  EXPECT_EQ(r.rtt_last, std::nullopt);
  EXPECT_EQ(r.last_rx, std::nullopt);
  EXPECT_EQ(r.sent_count, 0u);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.drain_check_at, sec(3));
  EXPECT_TRUE(r.tried);
  EXPECT_EQ(s.actions.back(), (RoadAction{ActionKind::Open, 1, 0, 0, Nanos{0}}));
}

TEST(RoadSetOps, CloseAndResetQueueCloseOnlyForRoadsInUseAndLeaveTheSearch) {
  // Rows say a Close action is queued only for Opening, Candidate, Current and Draining roads;
  // Idle and Failed roads queue none.
  struct Row {
    RoadState state;
    bool queues_close;
  };
  const Row rows[] = {{RoadState::Idle, false},     {RoadState::Opening, true},
                      {RoadState::Candidate, true}, {RoadState::Current, true},
                      {RoadState::Draining, true},  {RoadState::Failed, false}};
  for (bool reset : {false, true}) {
    for (const Row& row : rows) {
      RoadSet s = make_set({testing::udp4_road(1), testing::udp4_road(2)});
      s.actions.clear();
      s.road(1).state = row.state;
      // Road 1 is put in the tried list and named by both search marks, so each operation has
      // something to clear.
      s.search->tried.push(1);
      s.search->penalty_wait = RoadMark{1, sec(1)};
      s.search->second_deadline = RoadMark{1, sec(2)};
      if (reset) {
        reset_road(s, 1);
      } else {
        close_road(s, sec(9), 1);
      }
      // close_road fails the road at the given time, while reset_road, which takes no time,
      // returns it to Idle.
      EXPECT_EQ(s.road(1).state, reset ? RoadState::Idle : RoadState::Failed);
      if (!reset) {
        EXPECT_EQ(s.road(1).state_at, sec(9));
      }
      EXPECT_EQ(s.actions.size(), row.queues_close ? 1u : 0u);
      EXPECT_FALSE(s.search->tried.contains(1));
      // Road 0, which creation tried, stays in the list.
      EXPECT_TRUE(s.search->tried.contains(0));
      EXPECT_FALSE(s.search->penalty_wait.road);
      EXPECT_FALSE(s.search->second_deadline.road);
    }
  }
}

TEST(RoadSetOps, ResetOfAFamilyTestRoadThatReceivedReportsTheFamilyCarried) {
  // A draining family-test road that received anything is reset. After the Close comes a UdpFamily
  // action carrying the family (1 for v6) and 1. family_pref becomes 0 after v6 and 2 after v4,
  // and family_test is cleared.
  for (bool v6 : {false, true}) {
    RoadSet s = make_set({v6 ? testing::udp6_road(1) : testing::udp4_road(1)});
    s.actions.clear();
    s.road(0).state = RoadState::Draining;
    s.road(0).family_test = true;
    s.road(0).last_rx = sec(1);
    reset_road(s, 0);
    ASSERT_EQ(s.actions.size(), 2u);
    EXPECT_EQ(s.actions[0].kind, ActionKind::Close);
    EXPECT_EQ(s.actions[1], (RoadAction{ActionKind::UdpFamily, uint8_t(v6), 1, 0, Nanos{0}}));
    EXPECT_EQ(s.family_pref, v6 ? 0 : 2);
    EXPECT_FALSE(s.road(0).family_test);
  }
}

TEST(RoadSetOps, RememberedAddressesAreUdpOnlyAndUnique) {
  // Five roads: two v4 udp roads to peer 1, tcp, v6 udp to peer 1, and cdn. Only udp addresses are
  // stored, and the duplicate v4 address only once, leaving two.
  RoadSet s = make_set({testing::udp4_road(1), testing::udp4_road(1), testing::tcp_road(2),
                        testing::udp6_road(1), testing::carrier_road(RoadKind::Cdn, 9)});
  for (size_t r = 0; r < 5; ++r) remember_road_address(s, r);
  EXPECT_EQ(s.known_udp_addresses.size(), 2u);
  EXPECT_TRUE(known_udp_address(s, kFamilyV4, s.road(0).peer_ip));
  EXPECT_TRUE(known_udp_address(s, kFamilyV6, s.road(3).peer_ip));
  EXPECT_FALSE(known_udp_address(s, kFamilyV4, s.road(2).peer_ip));
}

TEST(RoadSetOps, SendsInWindowCountsWhole250msTicks) {
  RoadSet s;
  add_sends(s, ms(100), 2);
  add_sends(s, ms(240), 3);   // same tick as 100 ms
  add_sends(s, ms(260), 4);   // tick 1
  add_sends(s, ms(1010), 5);  // tick 4
  // Ticks are whole 250 ms steps: 100 and 240 ms share tick 0 (5 sends), 260 ms is tick 1 (4), and
  // 1010 ms is tick 4 (5), giving three buckets.
  EXPECT_EQ(s.send_buckets.size(), 3u);
  EXPECT_EQ(sends_in_window(s, ms(1010), sec(5)), 14u);  // saturates at zero
  // 1010 − 760 = 250 ms falls in tick 1, so ticks 1 and 4 count: 4 + 5.
  EXPECT_EQ(sends_in_window(s, ms(1010), ms(760)), 9u);  // from tick 1
  EXPECT_EQ(sends_in_window(s, ms(1010), ms(751)), 9u);  // 259 ms is still tick 1
  EXPECT_EQ(sends_in_window(s, ms(1010), ms(500)), 5u);  // from tick 2
  // Twenty single sends 250 ms apart from 2 s fill ticks 8 to 27, yet only 13 buckets remain, each
  // holding one send.
  for (int i = 0; i < 20; ++i) add_sends(s, sec(2) + ms(250) * i, 1);
  EXPECT_EQ(s.send_buckets.size(), 13u);
  EXPECT_EQ(sends_in_window(s, sec(100), sec(100)), 13u);
}

// Every operation given a road index at or beyond the road count leaves the set as it was; a
// signal for such an index does not even run the step.
TEST(RoadSetOps, OutOfRangeIndexesChangeNothing) {
  using Op = std::function<void(RoadSet&, size_t)>;
  // Each entry calls one operation with the bad index, covering opening, closing, resetting,
  // reports, switching, draining, trials, failover and the read-only queries.
  const std::pair<const char*, Op> ops[] = {
      {"open_road", [](RoadSet& s, size_t r) { open_road(s, sec(9), r); }},
      {"close_road", [](RoadSet& s, size_t r) { close_road(s, sec(9), r); }},
      {"reset_road", [](RoadSet& s, size_t r) { reset_road(s, r); }},
      {"remember_road_address", [](RoadSet& s, size_t r) { remember_road_address(s, r); }},
      {"on_road_opened", [](RoadSet& s, size_t r) { on_road_opened(s, sec(9), r); }},
      {"on_road_failed", [](RoadSet& s, size_t r) { on_road_failed(s, sec(9), r); }},
      {"current_road_failing", [](RoadSet& s, size_t r) { current_road_failing(s, sec(9), r); }},
      {"send_data_challenge", [](RoadSet& s, size_t r) { send_data_challenge(s, sec(9), r); }},
      {"switch_to_road", [](RoadSet& s, size_t r) { switch_to_road(s, sec(9), r); }},
      {"drain_road", [](RoadSet& s, size_t r) { drain_road(s, sec(9), r); }},
      {"begin_road_trial", [](RoadSet& s, size_t r) { begin_road_trial(s, sec(9), r); }},
      {"arm_trial_deadline", [](RoadSet& s, size_t r) { arm_trial_deadline(s, sec(9), r); }},
      {"start_trial", [](RoadSet& s, size_t r) { start_trial(s, sec(9), r, {}); }},
      {"judge_trial_rtt", [](RoadSet& s, size_t r) { judge_trial_rtt(s, sec(9), r); }},
      {"failover_resolved",
       [](RoadSet& s, size_t r) { failover_resolved(s, sec(9), r, RoadSignal::Packet); }},
      {"road_retry_due", [](RoadSet& s, size_t r) { (void)road_retry_due(s, r, sec(9)); }},
      {"road_probe_overdue",
       [](RoadSet& s, size_t r) { (void)road_probe_overdue(s, r, sec(9), true); }},
  };
  // The indexes all lie past this set's two roads; 7 is inside the eight roads creation allows,
  // and 8 and above are beyond it.
  for (size_t bad : {size_t{2}, size_t{7}, size_t{8}, size_t{255}, size_t{100000}}) {
    for (const auto& [name, op] : ops) {
      RoadSet s = make_set({testing::udp4_road(1), testing::tcp_road(2)});
      // Opening road 0 and adding a failover record give the operations more state to disturb. The
      // text dump compares the whole set.
      on_road_opened(s, ms(5), 0);
      s.failover = Failover{};
      const std::string before = testing::dump_road_set(s);
      op(s, bad);
      EXPECT_EQ(testing::dump_road_set(s), before) << name << " " << bad;
    }
    for (RoadSignal kind : {RoadSignal::Confirmed, RoadSignal::Packet, RoadSignal::Handshake,
                            RoadSignal::ProbeReply, RoadSignal::NewLedger}) {
      RoadSet s = make_set({testing::udp4_road(1), testing::tcp_road(2)});
      s.handshake_rtt = ms(30);
      const std::string before = testing::dump_road_set(s);
      on_road_signal(s, sec(9), bad, kind);
      EXPECT_EQ(s.last_step, Nanos{0});  // no step ran
      // A signal with a bad index still clears handshake_rtt, so the value is put back before the
      // dumps are compared.
      EXPECT_EQ(s.handshake_rtt, std::nullopt);
      s.handshake_rtt = ms(30);
      EXPECT_EQ(testing::dump_road_set(s), before);
    }
  }
}

}  // namespace
}  // namespace zq::device::roads
