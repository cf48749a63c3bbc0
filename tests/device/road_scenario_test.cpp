// Road scheduling end to end over the simulated link: searches, failover, upgrades, exhaustion
// and UDP policing, minutes of simulated time each.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/roads/road_list.h"
#include "device/roads/road_set.h"
#include "support/road_link.h"
#include "support/road_specs.h"

namespace zq::device::roads {
namespace {

using testing::ms;
using testing::RoadLink;
using testing::sec;

RoadSet scenario_set(std::vector<RoadSpec> specs, bool capable = true, uint64_t seed = 7) {
  RoadSetOptions o;
  o.challenge_capable = capable;
  o.seed = seed;
  return create_road_set(specs, o);
}

TEST(RoadScenario, SearchSkipsBlackholedIpv6AndLearnsTheFamilyDoesNotCarry) {
  RoadSet s = scenario_set({testing::udp6_road(1), testing::udp4_road(1), testing::tcp_road(1)});
  RoadLink link(s, 1);
  link.path(0).blackhole = true;
  link.set_data_interval(ms(50));
  link.run_for(sec(2));
  ASSERT_EQ(link.current(), 1u);
  EXPECT_EQ(s.road(0).state, RoadState::Draining);
  EXPECT_TRUE(s.road(0).family_test);
  EXPECT_EQ(s.family_pref, 2);
  // The IPv4 road was opened 250 ms after the IPv6 one: the second family gets short spacing.
  auto opens = link.actions_of(ActionKind::Open);
  ASSERT_GE(opens.size(), 2u);
  EXPECT_EQ(opens[1].action.road, 1);
  EXPECT_EQ(opens[1].at, ms(250));

  link.run_for(sec(15));
  EXPECT_EQ(link.current(), 1u);
  EXPECT_EQ(s.family_pref, 1);
  auto family = link.actions_of(ActionKind::UdpFamily);
  ASSERT_EQ(family.size(), 1u);
  EXPECT_EQ(family[0].action.road, 1);  // v6
  EXPECT_EQ(family[0].action.flag, 0);  // did not carry
  EXPECT_EQ(s.road(0).state, RoadState::Idle);
  EXPECT_EQ(s.road(2).state, RoadState::Idle);  // never opened
}

// Starts on udp with tcp as the spare, then blackholes udp until the set has moved to tcp.
struct FailoverRun {
  RoadSet s = scenario_set({testing::udp4_road(1), testing::tcp_road(2)});
  RoadLink link{s, 3};
  Nanos dark_at = sec(5);
  Nanos moved_at{0};

  void run_to_failover() {
    link.set_data_interval(ms(50));
    link.run_for(dark_at);
    ASSERT_EQ(link.current(), 0u);
    link.path(0).blackhole = true;
    while (link.current() != 1u && link.now() < sec(30)) link.run_for(ms(10));
    ASSERT_EQ(link.current(), 1u);
    moved_at = *link.became_current(1);
    link.path(0).blackhole = false;
  }
};

TEST(RoadScenario, DarkUdpIsLostThroughTheCheckAndReplacedByTcpAfterAFailoverTrial) {
  FailoverRun run;
  run.run_to_failover();
  auto& link = run.link;
  // The check challenged the silent road before the loss check declared it lost.
  bool confirm_challenge = false;
  for (const auto& l : link.actions_of(ActionKind::Challenge)) {
    if (l.at > run.dark_at && l.at < run.moved_at && l.action.road == 0) confirm_challenge = true;
  }
  EXPECT_TRUE(confirm_challenge);
  // The tcp road was opened for the trial and duplicated onto during its 2 s window.
  auto opens = link.actions_of(ActionKind::Open);
  ASSERT_FALSE(opens.empty());
  EXPECT_EQ(opens.back().action.road, 1);
  EXPECT_GT(opens.back().at, run.dark_at);
  EXPECT_FALSE(link.actions_of(ActionKind::Duplicate).empty());
  EXPECT_LT(run.moved_at - run.dark_at, sec(5));
  EXPECT_EQ(run.s.road(0).state, RoadState::Draining);
  EXPECT_TRUE(link.switches().empty());  // a failover switch is not a judged upgrade
}

TEST(RoadScenario, EarlyUpgradeAt120SecondsReturnsToUdpOnceItCarriesAgain) {
  FailoverRun run;
  run.run_to_failover();
  auto& link = run.link;
  EXPECT_EQ(run.s.next_trigger, Trigger::Early);
  EXPECT_EQ(run.s.retry_at, run.moved_at + sec(120));
  link.run_until(run.moved_at + sec(119));
  EXPECT_EQ(link.current(), 1u);
  link.run_until(run.moved_at + sec(125));
  ASSERT_EQ(link.current(), 0u);
  ASSERT_EQ(link.switches().size(), 1u);
  EXPECT_EQ(link.switches()[0].trigger, "early");
  EXPECT_EQ(link.switches()[0].result, "done");
  EXPECT_GE(*link.became_current(0), run.moved_at + sec(120));
  EXPECT_FALSE(run.s.udp_policed);
}

// udp goes dark until the set has moved to the stream road, then carries again some time after
// the switch. Traffic on the stream road keeps the activity clock fresh (outgoing data, and the
// confirmed data coming back), and the switch armed the early upgrade: back before the drain
// check, the left road answers its drain challenge and the attempt 120 s after the switch
// brings traffic back to udp. Still dark at the drain check, the unanswered drain challenge
// judges UDP policed and the set stays. A peer that answers no challenges gets neither the drain
// challenge nor the upgrade: nothing goes to the udp road again.
TEST(RoadScenario, AShortUdpOutageEndsBackOnUdpThroughTheEarlyUpgrade) {
  struct Case {
    const char* name;
    RoadSpec stream;
    Nanos data_every;
    Nanos dark_after_switch;
    bool capable;
    bool back;
  } cases[] = {
      {"tcp, steady data, back 1 s after", testing::tcp_road(2), ms(50), sec(1), true, true},
      {"tcp, a ping a second, back 3 s after", testing::tcp_road(2), sec(1), sec(3), true, true},
      {"cdn, a ping a second, back 1 s after", testing::carrier_road(RoadKind::Cdn, 40001), sec(1),
       sec(1), true, true},
      {"tcp, still dark at the drain check", testing::tcp_road(2), ms(50), sec(8), true, false},
      {"tcp, a peer without challenges", testing::tcp_road(2), ms(50), sec(1), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoadSet s = scenario_set({testing::udp4_road(1), c.stream}, c.capable);
    RoadLink link(s, 17);
    link.set_data_interval(c.data_every);
    link.run_for(sec(5));
    ASSERT_EQ(link.current(), 0u);
    link.path(0).blackhole = true;
    while (link.current() != 1u && link.now() < sec(60)) link.run_for(ms(10));
    ASSERT_EQ(link.current(), 1u);
    const Nanos moved = *link.became_current(1);
    EXPECT_EQ(s.next_trigger, Trigger::Early);
    EXPECT_EQ(s.retry_at, moved + sec(120));
    link.run_until(moved + c.dark_after_switch);
    link.path(0).blackhole = false;
    link.run_until(moved + sec(119));
    EXPECT_EQ(link.current(), 1u);
    EXPECT_TRUE(link.switches().empty());
    link.run_until(moved + sec(136));

    std::vector<Nanos> udp_opens;
    for (const auto& l : link.actions_of(ActionKind::Open)) {
      if (l.at > moved && l.action.road == 0) udp_opens.push_back(l.at);
    }
    if (c.back) {
      EXPECT_FALSE(s.udp_policed);
      ASSERT_EQ(udp_opens.size(), 1u);
      EXPECT_GE(udp_opens[0], moved + sec(120));
      EXPECT_LE(udp_opens[0], moved + sec(120) + c.data_every);  // the first data after it is due
      ASSERT_EQ(link.current(), 0u);
      ASSERT_EQ(link.switches().size(), 1u);
      EXPECT_EQ(link.switches()[0].trigger, "early");
      EXPECT_EQ(link.switches()[0].result, "done");
      EXPECT_LE(*link.became_current(0), udp_opens[0] + sec(16));
      continue;
    }
    EXPECT_EQ(link.current(), 1u);
    EXPECT_TRUE(udp_opens.empty());
    EXPECT_TRUE(link.switches().empty());
    EXPECT_EQ(s.udp_policed, c.capable);
    if (!c.capable) {
      for (const auto& l : link.actions()) {
        EXPECT_FALSE(
            l.at > moved && l.action.road == 0 &&
            (l.action.kind == ActionKind::Challenge || l.action.kind == ActionKind::Resend))
            << int(l.action.kind) << " at " << l.at.count();
      }
    }
  }
}

// The failover trial reuses the draining udp road: no new open, back on it within its drain.
TEST(RoadScenario, UdpBackWhileTheNewTcpRoadGoesQuietReturnsToTheDrainingUdpRoad) {
  FailoverRun run;
  run.run_to_failover();
  auto& link = run.link;
  link.path(1).blackhole = true;  // tcp goes quiet right after taking over
  link.run_until(run.moved_at + sec(10));
  EXPECT_EQ(link.current(), 0u);
  const auto back = link.became_current(0);
  ASSERT_TRUE(back);
  EXPECT_GT(*back, run.moved_at);
  EXPECT_LT(*back, run.moved_at + sec(10));
  for (const auto& l : link.actions_of(ActionKind::Open)) {
    EXPECT_FALSE(l.at > run.moved_at && l.action.road == 0) << l.at.count();
  }
  EXPECT_EQ(run.s.road(1).state, RoadState::Draining);
  EXPECT_FALSE(run.s.udp_policed);
}

// The left udp road answers its drain challenge; when tcp then goes quiet inside the 10 s
// chance, the set reverts to udp and penalises tcp.
TEST(RoadScenario, RevertToTheLeftRoadWhenTheNewOneGoesQuietWithinTenSeconds) {
  FailoverRun run;
  run.run_to_failover();
  auto& link = run.link;
  link.run_until(run.moved_at + ms(5500));
  ASSERT_EQ(link.current(), 1u);
  ASSERT_TRUE(run.s.road(0).last_rx);
  EXPECT_GT(*run.s.road(0).last_rx, run.moved_at + sec(5));  // the drain challenge's answer
  link.path(1).blackhole = true;
  link.run_until(run.moved_at + sec(10));
  EXPECT_EQ(link.current(), 0u);
  EXPECT_EQ(run.s.road(1).state, RoadState::Failed);
  EXPECT_TRUE(run.s.road(1).penalised);
  EXPECT_EQ(run.s.road(1).backoff, 1);
  EXPECT_FALSE(run.s.left.left_at);
  EXPECT_FALSE(run.s.failover);
}

TEST(RoadScenario, EveryRoadDarkExhaustsProbesAtPaceAndRecoversWhenARoadAnswers) {
  RoadSet s = scenario_set({testing::udp4_road(1), testing::tcp_road(2)});
  RoadLink link(s, 5);
  link.path(0).blackhole = true;
  link.set_data_interval(ms(50));
  link.run_for(sec(10));
  ASSERT_EQ(link.current(), 1u);

  // The network goes dark: the tcp connection breaks and cannot be made again.
  link.path(1).blackhole = true;
  link.path(1).open_fails = true;
  link.fail_road(1);
  link.run_for(sec(5));
  EXPECT_TRUE(s.exhausted);
  auto ex = link.actions_of(ActionKind::Exhausted);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].action.road, uint8_t(ExhaustReason::AllFailed));
  EXPECT_EQ(ex[0].action.flag, 1);   // tried: the udp road of the failover trial
  EXPECT_EQ(ex[0].action.extra, 2);  // failed: both

  // The application gives up sending; liveness probes keep going at their pace.
  link.set_data_interval(std::nullopt);
  const Nanos quiet_from = link.now();
  link.run_for(sec(300));
  std::vector<Nanos> probes;
  for (Nanos p : link.probes()) {
    if (p > quiet_from) probes.push_back(p);
  }
  ASSERT_GE(probes.size(), 15u);
  for (size_t i = 1; i < 10; ++i) EXPECT_EQ(probes[i] - probes[i - 1], sec(3)) << i;
  for (size_t i = 10; i < probes.size(); ++i) EXPECT_EQ(probes[i] - probes[i - 1], sec(20)) << i;
  EXPECT_TRUE(s.exhausted);
  EXPECT_FALSE(link.current());

  // The tcp road answers again, and data flows: a new search finds it.
  link.path(1).blackhole = false;
  link.path(1).open_fails = false;
  link.set_data_interval(ms(50));
  link.run_for(sec(5));
  EXPECT_EQ(link.current(), 1u);
  EXPECT_FALSE(s.exhausted);
}

TEST(RoadScenario, UdpThatAnsweredAHandshakeThenFailedIsJudgedPolicedOnTheSwitchToTcp) {
  RoadSet s = scenario_set({testing::udp4_road(1), testing::tcp_road(2)});
  RoadLink link(s, 9);
  link.path(0).data_blocked = true;
  link.path(1).open_delay = ms(2500);  // the udp road fails before tcp is open
  link.set_data_interval(ms(50));
  link.run_for(sec(10));
  ASSERT_EQ(link.current(), 1u);
  EXPECT_TRUE(s.road(0).answered);
  EXPECT_EQ(s.road(0).state, RoadState::Failed);
  auto policed = link.actions_of(ActionKind::UdpPoliced);
  ASSERT_EQ(policed.size(), 1u);
  EXPECT_EQ(policed[0].action.time, sec(3600));
  EXPECT_EQ(policed[0].at, *link.became_current(1));
  EXPECT_TRUE(s.udp_policed);
  // No early upgrade is armed towards a policed direct udp road.
  EXPECT_EQ(s.next_trigger, Trigger::Window);
}

// A udp road that worked and then went dark leaves its address known: a tcp road to that same
// address is not tried (a network that cut one protocol to a host is taken to have cut the host),
// so the failover runs out of time; a tcp road to another address takes over. A roam forgets
// the address and the tcp road is tried again.
TEST(RoadScenario, DarkUdpFailsOverToTcpUnlessTheTcpRoadGoesToTheSameAddress) {
  struct Case {
    uint8_t tcp_host;
    bool moves;
  };
  for (const Case c : {Case{2, true}, Case{1, false}}) {
    SCOPED_TRACE(int(c.tcp_host));
    RoadSet s = scenario_set({testing::udp4_road(1), testing::tcp_road(c.tcp_host)});
    RoadLink link(s, 13);
    link.set_data_interval(ms(50));
    link.run_for(sec(5));
    ASSERT_EQ(link.current(), 0u);
    link.path(0).blackhole = true;
    link.run_for(sec(20));
    const auto opens = link.actions_of(ActionKind::Open);
    const bool tcp_opened =
        std::any_of(opens.begin(), opens.end(), [](const auto& l) { return l.action.road == 1; });
    const auto ex = link.actions_of(ActionKind::Exhausted);
    if (c.moves) {
      EXPECT_EQ(link.current(), 1u);
      EXPECT_TRUE(tcp_opened);
      EXPECT_TRUE(ex.empty());
      continue;
    }
    EXPECT_FALSE(tcp_opened);
    EXPECT_NE(link.current(), 1u);
    ASSERT_EQ(ex.size(), 1u);
    EXPECT_EQ(ex[0].action.road, uint8_t(ExhaustReason::Budget));
    EXPECT_EQ(ex[0].action.flag, 1);  // tried: the lost udp road
    EXPECT_GT(ex[0].at, sec(15));     // the failover's 10 s ran out after the loss
    roam_road_set(s, link.now());
    link.run_for(sec(10));
    EXPECT_EQ(link.current(), 1u) << "the roam did not let the tcp road be tried";
  }
}

TEST(RoadScenario, SameSeedAndInputsGiveTheSameActions) {
  auto run = [](uint64_t seed) {
    RoadSet s = scenario_set({testing::udp6_road(1), testing::udp4_road(1), testing::tcp_road(2),
                              testing::carrier_road(RoadKind::Cdn, 40001)},
                             true, seed);
    RoadLink link(s, 11);
    link.path(1).loss = 0.3;
    link.path(2).loss = 0.1;
    link.set_data_interval(ms(40));
    link.run_for(sec(30));
    link.path(0).blackhole = true;
    link.run_for(sec(1200));
    std::vector<std::tuple<int64_t, int, int, int, int, int64_t>> out;
    for (const auto& l : link.actions()) {
      out.emplace_back(l.at.count(), int(l.action.kind), l.action.road, l.action.flag,
                       l.action.extra, l.action.time.count());
    }
    return std::make_pair(out, s.retry_at);
  };
  auto a = run(42);
  auto b = run(42);
  EXPECT_GT(a.first.size(), 15u);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace zq::device::roads
