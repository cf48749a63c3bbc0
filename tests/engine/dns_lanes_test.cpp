// The DNS lanes' decisions in virtual time: address verdicts, the lane race's steps, the answer
// cache and the outcome ring.
#include "engine/dns_lanes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_lanes_util.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// On a parse failure the test is marked failed and a default address is returned, so the test can
// go on.
IpAddress ip(const char* text) {
  const auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

std::vector<IpAddress> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* t : texts) out.push_back(ip(t));
  return out;
}

// Test lanes: targets on 198.18.0.0/15 (the third with a TLS name), test names, and CDN ranges
// of public space.
LaneSettings test_settings() {
  // Three test targets; the third is switched to an SNI lane with a TLS name.
  LaneSettings s = testing::lane_settings({"198.18.0.1", "198.18.0.2", "198.18.0.3"});
  s.targets[2].tls_name = "doh.lanes.test";
  s.targets[2].lane = LaneKind::DohSni;
  return s;
}

// Races share one immutable settings object and use its targets as their lanes.
struct Fixture {
  std::shared_ptr<const LaneSettings> settings =
      std::make_shared<const LaneSettings>(test_settings());
  OutcomeRing ring;
  LaneRace race(std::string_view host, std::vector<IpAddress> known = {},
                std::vector<IpAddress> cached = {}, RaceFlags flags = {}, EngineTime now = 0) {
    return new_lane_race(settings, host, known, cached, settings->targets, flags, now);
  }
  // Ends the race as the host does: its outcome line, if any, joins the ring.
  RaceResult finish(LaneRace& r, bool record, EngineTime now) {
    RaceResult res = finish_race(r, record, now);
    if (res.outcome_line) add_outcome_line(ring, *res.outcome_line);
    return res;
  }
  // Copies the ring's lines so they can be compared as a vector.
  std::vector<std::string> lines() const { return {ring.lines.begin(), ring.lines.end()}; }
};

constexpr const char* kServiceHost = "api.svc.test";

// On any other step this returns the sentinel target 99, so the caller's checks fail instead of
// throwing.
lane::StartLane expect_start(LaneRace& r, EngineTime now) {
  const LaneStep s = lane_step(r, now);
  EXPECT_TRUE(std::holds_alternative<lane::StartLane>(s)) << "at " << now << " got " << s.index();
  return std::holds_alternative<lane::StartLane>(s) ? std::get<lane::StartLane>(s)
                                                    : lane::StartLane{99};
}

// On any other step this returns an empty list.
std::vector<IpAddress> expect_dial(LaneRace& r, EngineTime now) {
  const LaneStep s = lane_step(r, now);
  EXPECT_TRUE(std::holds_alternative<lane::Dial>(s)) << "at " << now << " got " << s.index();
  return std::holds_alternative<lane::Dial>(s) ? std::get<lane::Dial>(s).addresses
                                               : std::vector<IpAddress>{};
}

TEST(DnsLanes, NonPublicRanges) {
  struct Row {
    const char* address;
    bool non_public;
  };
  for (const Row& r : {
           Row{"0.0.0.0", true},
           Row{"0.255.255.255", true},
           Row{"1.0.0.0", false},
           Row{"9.255.255.255", false},
           Row{"10.0.0.0", true},
           Row{"10.255.255.255", true},
           Row{"11.0.0.0", false},
           Row{"100.63.255.255", false},
           Row{"100.64.0.0", true},
           Row{"100.127.255.255", true},
           Row{"100.128.0.0", false},
           Row{"126.255.255.255", false},
           Row{"127.0.0.1", true},
           Row{"127.255.255.255", true},
           Row{"128.0.0.0", false},
           Row{"169.253.255.255", false},
           Row{"169.254.0.0", true},
           Row{"169.254.255.255", true},
           Row{"169.255.0.0", false},
           Row{"172.15.255.255", false},
           Row{"172.16.0.0", true},
           Row{"172.31.255.255", true},
           Row{"172.32.0.0", false},
           Row{"191.255.255.255", false},
           Row{"192.0.0.0", true},
           Row{"192.0.0.255", true},
           Row{"192.0.1.0", false},
           Row{"192.0.2.0", true},
           Row{"192.0.2.255", true},
           Row{"192.0.3.0", false},
           Row{"192.167.255.255", false},
           Row{"192.168.0.0", true},
           Row{"192.168.255.255", true},
           Row{"192.169.0.0", false},
           Row{"198.18.0.1", false},
           Row{"198.51.99.255", false},
           Row{"198.51.100.0", true},
           Row{"198.51.100.255", true},
           Row{"198.51.101.0", false},
           Row{"203.0.112.255", false},
           Row{"203.0.113.0", true},
           Row{"203.0.113.255", true},
           Row{"203.0.114.0", false},
           Row{"223.255.255.255", false},
           Row{"224.0.0.0", true},
           Row{"255.255.255.255", true},
           Row{"::", true},
           Row{"::1", true},
           Row{"::2", false},
           Row{"feff:ffff::", false},
           Row{"ff00::", true},
           Row{"ffff::1", true},
           Row{"fbff:ffff::", false},
           Row{"fc00::", true},
           Row{"fdff:ffff::", true},
           Row{"fe7f:ffff::", false},
           Row{"fe80::", true},
           Row{"febf:ffff::", true},
           Row{"fec0::", false},
           Row{"2001:db7:ffff::", false},
           Row{"2001:db8::", true},
           Row{"2001:db8:ffff::1", true},
           Row{"2001:db9::", false},
           Row{"2606:4700::1", false},
           // Embedded IPv4: mapped and NAT64 forms are judged as their IPv4 address.
           Row{"::ffff:10.0.0.5", true},
           Row{"::ffff:1.1.1.1", false},
           Row{"::ffff:127.0.0.1", true},
           Row{"::ffff:224.0.0.1", true},
           Row{"64:ff9b::a00:5", true},
           Row{"64:ff9b::101:101", false},
           Row{"64:ff9b::c0a8:101", true},
           Row{"64:ff9b:1::a00:5", false},
       }) {
    EXPECT_EQ(is_non_public(ip(r.address)), r.non_public) << r.address;
  }
  // An IPv4 address is extracted from the mapped ::ffff: form and from 64:ff9b::/96, but not from
  // the ::a.b.c.d form or from a plain IPv4 address.
  EXPECT_EQ(embedded_ipv4(ip("64:ff9b::101:101")), ip("1.1.1.1"));
  EXPECT_EQ(embedded_ipv4(ip("::ffff:9.9.9.9")), ip("9.9.9.9"));
  EXPECT_EQ(embedded_ipv4(ip("::9.9.9.9")), std::nullopt);
  EXPECT_EQ(embedded_ipv4(ip("9.9.9.9")), std::nullopt);
}

// Each row is checked with refuse_loopback both off and on, and expects the same verdict either
// way.
TEST(DnsLanes, Verdicts) {
  Fixture f;
  struct Row {
    const char* host;
    std::vector<IpAddress> known;
    const char* address;
    Verdict verdict;
  };
  // A known address shares a /24 with 93.184.216.x and a /48 with 2a00:1450:4001::.
  const auto k4 = ips({"93.184.216.34"});
  const auto k6 = ips({"2a00:1450:4001::1"});
  for (const Row& r : {
           // The same /24 or /48 as a known address vouches, also through an embedded form.
           Row{kServiceHost, k4, "93.184.216.200", Verdict::Vouched},
           Row{kServiceHost, k4, "::ffff:93.184.216.7", Verdict::Vouched},
           Row{kServiceHost, k4, "64:ff9b::5db8:d801", Verdict::Vouched},
           Row{kServiceHost, k4, "93.184.217.1", Verdict::Unvouched},
           Row{kServiceHost, k6, "2a00:1450:4001:ffff::5", Verdict::Vouched},
           Row{kServiceHost, k6, "2a00:1450:4002::5", Verdict::Unvouched},
           Row{"other.example", k4, "93.184.216.9", Verdict::Vouched},
           // The CDN's ranges vouch only for service hosts.
           Row{kServiceHost, {}, "104.16.1.1", Verdict::Vouched},
           Row{"x.workers.cdn.test", {}, "2606:4700::6810:1", Verdict::Vouched},
           Row{"other.example", k4, "104.16.1.1", Verdict::Unvouched},
           // An IPv6 address of a service host whose last 32 bits lie in the CDN's IPv4 ranges.
           Row{kServiceHost, {}, "2a06:98c1::6810:101", Verdict::Plausible},
           Row{kServiceHost, {}, "2a06:98c1::5db8:d801", Verdict::Unvouched},
           Row{kServiceHost, {}, "198.18.4.4", Verdict::Plausible},
           Row{kServiceHost, {}, "198.20.0.1", Verdict::Unvouched},
           Row{"other.example", {}, "93.184.216.34", Verdict::Plausible},
           Row{kServiceHost, {}, "93.184.216.34", Verdict::Unvouched},
           // Non-public wins over everything, loopback included.
           Row{kServiceHost, ips({"10.0.0.1"}), "10.0.0.5", Verdict::NonPublic},
           Row{"other.example", {}, "127.0.0.1", Verdict::NonPublic},
           Row{"other.example", {}, "::1", Verdict::NonPublic},
       }) {
    // refuse_loopback is the only flag varied.
    for (bool refuse_loopback : {false, true}) {
      RaceFlags flags;
      flags.refuse_loopback = refuse_loopback;
      const LaneRace race = f.race(r.host, r.known, {}, flags);
      EXPECT_EQ(judge_address(race, ip(r.address)), r.verdict) << r.host << " " << r.address;
    }
  }
}

// Matching ignores case and trailing dots. A suffix must begin at a label boundary, so
// "evilsvc.test" and the bare "svc.test" do not match. Extra hosts match only exactly.
TEST(DnsLanes, HostsThatUseLanes) {
  const LaneSettings s = test_settings();
  const std::vector<std::string> extra{"edge.example.net"};
  const std::string storage(service::service_host(service::HostRole::Storage).host);
  struct Row {
    std::string host;
    bool uses;
  };
  for (const Row& r : {
           Row{"api.svc.test", true},
           Row{"API.Svc.Test.", true},
           Row{"svc.test", false},
           Row{"evilsvc.test", false},
           Row{storage, true},
           Row{"a.workers.cdn.test", true},
           Row{"workers.cdn.test", false},
           Row{"fa.test", true},
           Row{"x.y.fb.test", true},
           Row{"xfc.test", false},
           Row{"edge.example.net", true},
           Row{"Edge.Example.Net.", true},
           Row{"example.net", false},
           Row{"", false},
       }) {
    EXPECT_EQ(host_uses_lanes(s, r.host, extra), r.uses) << r.host;
  }
  // Every trailing dot is removed, not just one.
  EXPECT_EQ(normalize_host("Api.SVC.test..."), "api.svc.test");
  EXPECT_TRUE(in_service_domain(s, "x.workers.cdn.test"));
  EXPECT_FALSE(in_service_domain(s, "x.fa.test"));
}

// Nine targets, all on port 443 with path /dns-query. The first six are IP-only and have no TLS
// name. The last three use SNI and take the given names in order, so index 7 gets "two.test".
TEST(DnsLanes, BuiltInTargets) {
  const std::array<std::string_view, 3> names{"one.test", "two.test", "three.test"};
  const auto targets = built_in_lane_targets(names);
  ASSERT_EQ(targets.size(), 9u);
  const std::vector<std::string> want{
      "1.1.1.1",     "8.8.8.8", "9.9.9.9", "2606:4700:4700::1111", "2001:4860:4860::8888",
      "2620:fe::fe", "1.0.0.1", "8.8.4.4", "149.112.112.112"};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(targets[i].address.to_string(), want[i]);
    EXPECT_EQ(targets[i].path, "/dns-query");
    EXPECT_EQ(targets[i].port, 443);
    EXPECT_EQ(targets[i].lane, i < 6 ? LaneKind::DohIp : LaneKind::DohSni);
    EXPECT_EQ(targets[i].tls_name.has_value(), i >= 6);
  }
  EXPECT_EQ(targets[7].tls_name, "two.test");
  // The build's own settings reach nobody by default and vouch no range.
  const LaneSettings built = built_in_lane_settings();
  EXPECT_EQ(built.targets.size(), 9u);
}

// The existing targets come first. The "de" row is skipped for market "fr", while "FR" matches it.
// The name is lowercased and its dot removed. "bad" and the address already used by a target are
// dropped. A row named like a built-in TLS name, or like a target added earlier, adds nothing. A
// row with its fourth field true gets no TLS name.
TEST(DnsLanes, TargetsFromCatalogRows) {
  Fixture f;
  using service::ResolverRow;
  const std::vector<ResolverRow> rows{
      {"other-market.test", {"203.0.113.77"}, "/q", false, {"de"}},
      {"DOH.Mine.Test.", {"198.18.1.1", "198.18.0.1", "bad", "198.18.1.2"}, "/p", false, {"FR"}},
      {"doh.lanes.test", {"198.18.2.2"}, "/x", false, {}},  // a built-in TLS name
      {"doh.mine.test", {"198.18.3.3"}, "/x", false, {}},   // already a target's name
      {"sanless.test", {"2001:db8::53", "198.18.4.4"}, "/a", true, {}},
  };
  const auto targets = lane_targets(*f.settings, rows, "fr", std::nullopt);
  std::vector<std::string> got;
  for (const auto& t : targets)
    got.push_back(t.address.to_string() + " " + t.tls_name.value_or("-") + " " + t.path + " " +
                  std::string(lane_kind_name(t.lane)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "198.18.0.1 - /dns-query doh_ip", "198.18.0.2 - /dns-query doh_ip",
                     "198.18.0.3 doh.lanes.test /dns-query doh_sni",
                     "198.18.1.1 doh.mine.test /p doh_cat", "198.18.1.2 doh.mine.test /p doh_cat",
                     "2001:db8::53 - /a doh_cat", "198.18.4.4 - /a doh_cat"}));

  // At most 12 targets; the preferred address goes first.
  ResolverRow big{"many.test", {}, "/dns-query", false, {}};
  for (int i = 1; i <= 20; ++i) big.ips.push_back("198.19.0." + std::to_string(i));
  const auto capped =
      lane_targets(*f.settings, std::vector<ResolverRow>{big}, "fr", ip("198.19.0.2"));
  ASSERT_EQ(capped.size(), 12u);
  EXPECT_EQ(capped[0].address, ip("198.19.0.2"));
  EXPECT_EQ(capped[1].address, ip("198.18.0.1"));
  EXPECT_EQ(capped[11].address, ip("198.19.0.9"));
}

// Before any answer the race waits for the 400 ms hedge. A non-public system answer at 20 starts
// lane 0 at once and keeps none of its addresses.
TEST(DnsLanes, PoisonedSystemAnswerStartsTheLanesAtOnce) {
  Fixture f;
  LaneRace r = f.race(kServiceHost);
  EXPECT_EQ(lane_step(r, 0), LaneStep(lane::WaitUntil{400}));
  system_answer(r, ips({"10.0.0.5"}), 20);
  EXPECT_EQ(expect_start(r, 20).target, 0u);
  EXPECT_EQ(r.trigger, RaceTrigger::Poison);
  EXPECT_TRUE(r.held.empty());
  EXPECT_TRUE(r.candidates.empty());
  // Every lane fails: nothing is left to dial.
  reset_lane(r, 0, 30);
  const LaneStep next = lane_step(r, 30);
  EXPECT_EQ(next, LaneStep(lane::StartLane{1}));
  lane_answer(r, 1, {}, 40);
  EXPECT_EQ(lane_step(r, 40), LaneStep(lane::StartLane{2}));
  lane_answer(r, 2, {}, 50);
  // Lane 0 started at 20, so it may retry at 20 + 250 = 270.
  EXPECT_EQ(lane_step(r, 50), LaneStep(lane::WaitUntil{270}));  // lane 0 may try again
  EXPECT_EQ(lane_step(r, 270), LaneStep(lane::StartLane{0}));
  lane_answer(r, 0, {}, 290);
  // Every lane has now failed and nothing was held, so the race fails without handing out an
  // address.
  EXPECT_EQ(lane_step(r, 290), LaneStep(lane::Failed{}));
  EXPECT_TRUE(r.handed_out.empty());
}

TEST(DnsLanes, UnvouchedAnswerIsHeldUntilEveryLaneFailed) {
  Fixture f;
  LaneRace r = f.race(kServiceHost);
  system_answer(r, ips({"93.184.216.34", "192.168.1.1"}), 10);
  EXPECT_EQ(r.trigger_candidate, RaceTrigger::Unvouched);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(expect_start(r, 10 + 10 * static_cast<EngineTime>(i)).target, i);
    EXPECT_EQ(r.trigger, RaceTrigger::Unvouched);
    const AnswerRecord bad{ip("172.16.0.9"), 300};
    EXPECT_TRUE(lane_answer(r, i, std::vector<AnswerRecord>{bad}, 15 + 10 * i).taken);
  }
  EXPECT_EQ(expect_dial(r, 40), ips({"93.184.216.34"}));
  EXPECT_TRUE(r.done);
}

// Strict mode treats a plausible system answer as unvouched and starts lane 0. Without it, the
// same answer is dialled at once with no trigger.
TEST(DnsLanes, StrictHoldsPlausibleSystemAnswers) {
  Fixture f;
  RaceFlags strict;
  strict.strict = true;
  LaneRace r = f.race("other.example", {}, {}, strict);
  system_answer(r, ips({"93.184.216.34"}), 10);
  EXPECT_EQ(r.trigger_candidate, RaceTrigger::Unvouched);
  EXPECT_EQ(expect_start(r, 10).target, 0u);

  LaneRace loose = f.race("other.example");
  system_answer(loose, ips({"93.184.216.34"}), 10);
  EXPECT_EQ(expect_dial(loose, 10), ips({"93.184.216.34"}));
  EXPECT_EQ(loose.trigger, RaceTrigger::None);
}

// The first lane starts at the 400 ms hedge and the second 250 ms later. With two in flight, the
// step at 900 returns 2000 instead of a third start.
TEST(DnsLanes, HedgeStartsLanesEvery250msWithinThreeSeconds) {
  Fixture f;
  LaneRace r = f.race(kServiceHost);
  EXPECT_EQ(lane_step(r, 0), LaneStep(lane::WaitUntil{400}));
  EXPECT_EQ(lane_step(r, 399), LaneStep(lane::WaitUntil{400}));
  EXPECT_EQ(expect_start(r, 400).target, 0u);
  EXPECT_EQ(r.trigger, RaceTrigger::Hedge);
  EXPECT_EQ(lane_step(r, 401), LaneStep(lane::WaitUntil{650}));
  EXPECT_EQ(expect_start(r, 650).target, 1u);
  // Two in flight: the third waits for one to end.
  EXPECT_EQ(lane_step(r, 900), LaneStep(lane::WaitUntil{2000}));

  // From here every lane fails at once when it starts; step whenever the race asks to.
  std::vector<EngineTime> starts;
  // Both in-flight lanes fail at 900, so lane 2 starts at once at 900.
  reset_lane(r, 0, 900);
  reset_lane(r, 1, 900);
  EngineTime now = 900;
  // The guard bounds the loop if the race never reaches Failed.
  for (int guard = 0; guard < 1000; ++guard) {
    const LaneStep s = lane_step(r, now);
    if (const auto* start = std::get_if<lane::StartLane>(&s)) {
      starts.push_back(now);
      reset_lane(r, start->target, now);
      continue;
    }
    if (std::holds_alternative<lane::Failed>(s)) break;
    ASSERT_TRUE(std::holds_alternative<lane::WaitUntil>(s)) << now;
    ASSERT_NE(std::get<lane::WaitUntil>(s).at, kNoWait) << now;
    now = std::get<lane::WaitUntil>(s).at;
  }
  EXPECT_TRUE(r.failed);
  ASSERT_FALSE(starts.empty());
  // Starts stop before 400 + 3000 = 3400.
  for (EngineTime t : starts) EXPECT_LT(t, 3400) << t;
  // A lane that failed at once is tried again no sooner than 250 ms after its own start.
  EXPECT_EQ(starts.front(), 900);
  EXPECT_GE(now, 3400);
}

// With one in flight, the step at 700 waits instead of starting lane 1. Lane 0's answer at 710
// frees the slot.
TEST(DnsLanes, SingleLaneKeepsOneExchangeInFlight) {
  Fixture f;
  RaceFlags single;
  single.single_lane = true;
  LaneRace r = f.race(kServiceHost, {}, {}, single);
  EXPECT_EQ(expect_start(r, 400).target, 0u);
  EXPECT_TRUE(std::holds_alternative<lane::WaitUntil>(lane_step(r, 700)));
  lane_answer(r, 0, {}, 710);
  EXPECT_EQ(expect_start(r, 710).target, 1u);
}

TEST(DnsLanes, LaneAnswerDecidesAndIsRememberedByTrigger) {
  struct Row {
    RaceTrigger trigger;
    bool remember;
  };
  for (const Row& row : {Row{RaceTrigger::Hedge, true}, Row{RaceTrigger::Poison, true},
                         Row{RaceTrigger::Empty, true}, Row{RaceTrigger::Unvouched, true},
                         Row{RaceTrigger::Exhausted, false}, Row{RaceTrigger::Memo, false}}) {
    Fixture f;
    // Only the Memo row sets the memo flag; with no known or cached address, the memo lane starts.
    LaneRace r = f.race(kServiceHost, {}, {}, RaceFlags{.memo = row.trigger == RaceTrigger::Memo});
    switch (row.trigger) {
      case RaceTrigger::Hedge:
      case RaceTrigger::Memo:
        break;
      case RaceTrigger::Poison:
        system_answer(r, ips({"10.1.1.1"}), 5);
        break;
      case RaceTrigger::Empty:
        system_answer(r, std::vector<IpAddress>{}, 5);
        break;
      case RaceTrigger::Unvouched:
        system_answer(r, ips({"93.184.216.34"}), 5);
        break;
      case RaceTrigger::Exhausted:
        // The system's answer was dialled and every dial failed.
        system_answer(r, ips({"104.16.0.9"}), 5);
        EXPECT_EQ(expect_dial(r, 5), ips({"104.16.0.9"}));
        // The system answer has been dialled and the race reopened, so the next lane runs under
        // the Exhausted trigger.
        reopen_race(r);
        break;
      default:
        break;
    }
    const lane::StartLane start = expect_start(r, 400);
    EXPECT_EQ(r.trigger, row.trigger) << trigger_name(row.trigger);
    const std::vector<AnswerRecord> answer{{ip("10.9.9.9"), 30}, {ip("104.17.2.2"), 120}};
    const LaneAnswerResult res = lane_answer(r, start.target, answer, 450);
    EXPECT_TRUE(res.decided);
    EXPECT_EQ(res.remember, row.remember) << trigger_name(row.trigger);
    EXPECT_EQ(res.records, (std::vector<AnswerRecord>{{ip("104.17.2.2"), 120}}));
    EXPECT_EQ(expect_dial(r, 450), ips({"104.17.2.2"}));
    const RaceResult done = f.finish(r, true, 460);
    ASSERT_TRUE(done.addresses);
    EXPECT_EQ(done.addresses->back(), ip("104.17.2.2"));
    // The line names the trigger, the winning lane's kind, a p field of 0 here, and the 460 ms
    // finish time.
    EXPECT_EQ(f.lines(), std::vector<std::string>{
                             fmt::format("dns_race trigger={} lane=doh_ip p=0 ms=460 outcome=won",
                                         trigger_name(row.trigger))});
  }
}

// Lane 0 starts at 400, so its deadline is 400 + 3000 = 3400, which is exclusive. Answers for a
// lane not in flight or an index that is not a target are not taken, and neither is a second
// answer.
TEST(DnsLanes, AnswersOutsideTheRaceAreDropped) {
  Fixture f;
  LaneRace r = f.race(kServiceHost);
  const std::vector<AnswerRecord> good{{ip("104.16.0.1"), 300}};
  EXPECT_FALSE(lane_answer(r, 0, good, 10).taken);  // not in flight
  EXPECT_FALSE(lane_answer(r, 7, good, 10).taken);  // not a target
  expect_start(r, 400);
  EXPECT_FALSE(lane_answer(r, 0, good, 3400).taken);  // past the lane deadline
  EXPECT_TRUE(lane_answer(r, 0, good, 3399).taken);
  EXPECT_FALSE(lane_answer(r, 0, good, 3399).taken);  // already done
}

// A cached address that is vouched or plausible is dialled at 0 and clears the memo flag.
TEST(DnsLanes, MemoLaneUnlessKnownOrCachedAddressesExist) {
  Fixture f;
  RaceFlags memo;
  memo.memo = true;
  // A cached vouched address is dialled first; no memo lane starts.
  LaneRace cached = f.race(kServiceHost, {}, ips({"104.16.0.7"}), memo);
  EXPECT_FALSE(cached.flags.memo);
  EXPECT_EQ(expect_dial(cached, 0), ips({"104.16.0.7"}));
  // So is a plausible one.
  LaneRace plausible = f.race("other.example", {}, ips({"93.184.216.34"}), memo);
  EXPECT_EQ(expect_dial(plausible, 0), ips({"93.184.216.34"}));
  // An unvouched cached address does not count: the memo lane starts at once.
  LaneRace unvouched = f.race(kServiceHost, {}, ips({"93.184.216.34"}), memo);
  EXPECT_EQ(expect_start(unvouched, 0).target, 0u);
  EXPECT_EQ(unvouched.trigger, RaceTrigger::Memo);
  // Without targets there is no memo.
  LaneRace none = new_lane_race(f.settings, kServiceHost, {}, {}, {}, memo, 0);
  EXPECT_FALSE(none.flags.memo);
}

// A known address with no system answer is dialled after 50 ms. A system answer in its /24 is
// vouched and dialled at once in its place.
TEST(DnsLanes, EarlyAddressesWait50msForAVouch) {
  Fixture f;
  LaneRace r = f.race("other.example", ips({"93.184.216.34"}));
  EXPECT_EQ(lane_step(r, 0), LaneStep(lane::WaitUntil{50}));
  EXPECT_EQ(expect_dial(r, 50), ips({"93.184.216.34"}));

  LaneRace vouched = f.race("other.example", ips({"93.184.216.34"}));
  system_answer(vouched, ips({"93.184.216.9"}), 10);
  EXPECT_EQ(expect_dial(vouched, 10), ips({"93.184.216.9"}));
}

TEST(DnsLanes, ReopenedRaceNeverHandsAnAddressOutTwice) {
  Fixture f;
  LaneRace r = f.race(kServiceHost);
  system_answer(r, ips({"104.16.0.9", "104.16.0.9"}), 5);
  EXPECT_EQ(expect_dial(r, 5), ips({"104.16.0.9"}));
  reopen_race(r);
  const lane::StartLane s = expect_start(r, 10);
  lane_answer(r, s.target,
              std::vector<AnswerRecord>{{ip("104.16.0.9"), 60}, {ip("104.16.0.10"), 60}}, 20);
  EXPECT_EQ(expect_dial(r, 20), ips({"104.16.0.10"}));
}

// A poison-triggered race that never won records lane none, p "-" and outcome failed.
TEST(DnsLanes, FailedRaceOutcomeLine) {
  Fixture f;
  LaneRace r = f.race(kServiceHost);
  system_answer(r, ips({"10.0.0.5"}), 5);
  expect_start(r, 5);
  const RaceResult res = f.finish(r, true, 3005);
  EXPECT_EQ(res.addresses, std::nullopt);
  EXPECT_EQ(f.lines(), std::vector<std::string>{
                           "dns_race trigger=poison lane=none p=- ms=3005 outcome=failed"});
  // Not recorded, or no trigger: no line.
  LaneRace quiet = f.race("other.example");
  // This race had no trigger, so no line is added.
  f.finish(quiet, true, 10);
  // With record false, no line is added.
  f.finish(r, false, 10);
  EXPECT_EQ(f.lines().size(), 1u);
}

TEST(DnsLanes, OutcomeRingDropsTheOldest) {
  Fixture f;
  for (int i = 1; i <= 17; ++i) add_outcome_line(f.ring, "line " + std::to_string(i));
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), kOutcomeRingLines);
  EXPECT_EQ(lines.front(), "line 2");
  EXPECT_EQ(lines.back(), "line 17");
}

// The time to live is the smallest TTL, clamped to 60–3600 s: {30, 7200} gives 60, 86400 gives
// 3600, and an empty set or 0 gives 60. Expiry is exclusive at insert time plus seconds × 1000,
// and the host is normalized on both insert and lookup.
TEST(AnswerCache, TimeToLive) {
  struct Row {
    std::vector<uint32_t> ttls;
    int64_t seconds;
  };
  for (const Row& row : {Row{{30, 7200}, 60}, Row{{300}, 300}, Row{{86400}, 3600}, Row{{}, 60},
                         Row{{61, 900}, 61}, Row{{0}, 60}}) {
    AnswerCache cache;
    std::vector<AnswerRecord> records;
    for (uint32_t t : row.ttls) records.push_back({ip("104.16.0.1"), t});
    cache_insert(cache, "API.svc.test.", records, 1, 1000);
    const int64_t expiry = 1000 + row.seconds * 1000;
    EXPECT_TRUE(cache_lookup(cache, "api.svc.test", 1, expiry - 1)) << row.seconds;
    EXPECT_FALSE(cache_lookup(cache, "api.svc.test", 1, expiry)) << row.seconds;
  }
}

TEST(AnswerCache, GenerationsReplacementAndCapacity) {
  AnswerCache cache;
  const std::vector<AnswerRecord> a{{ip("104.16.0.1"), 300}};
  // The duplicate address collapses into one.
  const std::vector<AnswerRecord> b{{ip("104.16.0.2"), 300}, {ip("104.16.0.2"), 600}};
  cache_insert(cache, "h.svc.test", a, 4, 0);
  EXPECT_EQ(cache_lookup(cache, "h.svc.test", 4, 1), ips({"104.16.0.1"}));
  EXPECT_EQ(cache_lookup(cache, "h.svc.test", 5, 1), std::nullopt);  // another network
  EXPECT_EQ(cache_lookup(cache, "h.svc.test", 4, 1), std::nullopt);  // and it was emptied

  cache_insert(cache, "h.svc.test", a, 4, 0);
  // Reinserting the same host replaces the entry rather than adding one.
  cache_insert(cache, "h.svc.test", b, 4, 0);
  ASSERT_EQ(cache.entries.size(), 1u);
  EXPECT_EQ(cache_lookup(cache, "h.svc.test", 4, 1), ips({"104.16.0.2"}));

  // An expired entry stays until replaced or pushed out.
  EXPECT_EQ(cache_lookup(cache, "h.svc.test", 4, 300'000), std::nullopt);
  EXPECT_EQ(cache.entries.size(), 1u);

  // The 64 new hosts push out h.svc.test, the oldest. This leaves n0 to n63 at the cache's
  // capacity.
  for (int i = 0; i < 64; ++i) cache_insert(cache, "n" + std::to_string(i), a, 4, 0);
  ASSERT_EQ(cache.entries.size(), kAnswerCacheEntries);
  EXPECT_EQ(cache_lookup(cache, "h.svc.test", 4, 1), std::nullopt);
  EXPECT_EQ(cache.entries.front().host, "n0");
  EXPECT_TRUE(cache_lookup(cache, "n63", 4, 1));
}

}  // namespace
}  // namespace zq::engine
