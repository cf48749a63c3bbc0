// The connection race in virtual time: dial order and staggering, the end codes, and the lanes
// taking over when every dialled address failed.
#include "engine_host/conn_race.h"

#include <gtest/gtest.h>

#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {
namespace {

using engine::EngineTime;
using engine::FailureCode;

// Dereferences the parse result unchecked, so only well-formed literals may be passed.
IpAddress ip(const char* t) { return *IpAddress::parse(t); }

engine::LaneSettings settings() {
  engine::LaneSettings s;
  for (const char* a : {"198.18.0.1", "198.18.0.2"}) {
    engine::LaneTarget t;
    t.address = ip(a);
    s.targets.push_back(t);
  }
  s.service_domain = "svc.test";
  s.cdn_prefixes.push_back(*IpPrefix::parse("104.16.0.0/13"));
  return s;
}

struct Fixture {
  std::shared_ptr<DnsLanes> lanes = engine_host::new_dns_lanes(settings());
  // Without targets the lane race has no lanes to fall back on; the default deadline of 10'000 is
  // far beyond every step these tests take.
  ConnRace race(const char* host, bool with_targets, EngineTime deadline = 10'000) {
    auto targets = with_targets ? lanes->settings->targets : std::vector<engine::LaneTarget>{};
    return new_host_race(engine::new_lane_race(lanes->settings, host, {}, {}, targets, {}, 0), 443,
                         deadline);
  }
};

TEST(ConnRace, CandidateOrder) {
  const std::vector<IpAddress> in{ip("1.1.1.1"), ip("2001:db8::1"), ip("1.1.1.2"), ip("1.1.1.3"),
                                  ip("2001:db8::2")};
  EXPECT_EQ(candidate_order(in),
            (std::vector<IpAddress>{ip("2001:db8::1"), ip("1.1.1.1"), ip("2001:db8::2"),
                                    ip("1.1.1.2"), ip("1.1.1.3")}));
}

TEST(ConnRace, DialsStaggeredUnlessThePreviousFailedSooner) {
  struct Row {
    EngineTime first_fails_at;  // 0: the first dial never ends
    std::vector<EngineTime> starts;
  };
  // When the first dial never ends, dials start 250 ms apart: 10, 260, 510. When it fails at 100,
  // the next dial starts at once at 100, and the third follows 250 ms later at 350.
  for (const Row& row : {Row{0, {10, 260, 510}}, Row{100, {10, 100, 350}}}) {
    Fixture f;
    ConnRace r = f.race("other.example", false);
    conn_system_answer(
        r, std::vector<IpAddress>{ip("2001:4860::1"), ip("2001:4860::2"), ip("93.184.216.34")}, 10);
    std::vector<EngineTime> starts;
    std::vector<SocketAddr> dialled;
    EngineTime now = 10;
    bool failed_first = false;
    // Time jumps to whatever the race asks to wait until, at least 1 ms ahead each turn, until
    // three dials have started or 1000 is reached.
    while (now < 1000 && dialled.size() < 3) {
      // The failure is delivered exactly at first_fails_at, before stepping at that time.
      if (row.first_fails_at && !failed_first && now >= row.first_fails_at) {
        now = row.first_fails_at;
        conn_dial_failed(r, IoError{IoErrorKind::TimedOut, "x"});
        failed_first = true;
      }
      const ConnStep s = conn_step(r, now, false, false);
      ASSERT_FALSE(s.end);
      if (s.dial) {
        starts.push_back(now);
        dialled.push_back(*s.dial);
      }
      EngineTime next = s.wait_until;
      // Clamping the jump keeps the loop from skipping past the injected failure time.
      if (row.first_fails_at && !failed_first) next = std::min(next, row.first_fails_at);
      now = std::max(next, now + 1);
    }
    EXPECT_EQ(starts, row.starts);
    // Two IPv6 answers and one IPv4 answer dial as IPv6, IPv4, IPv6, per candidate_order.
    EXPECT_EQ(dialled, (std::vector<SocketAddr>{{ip("2001:4860::1"), 443},
                                                {ip("93.184.216.34"), 443},
                                                {ip("2001:4860::2"), 443}}));
  }
}

TEST(ConnRace, EndCodes) {
  Fixture f;
  {  // The stream was closed.
    ConnRace r = f.race("other.example", true);
    // The third argument to conn_step marks the stream closed and the fourth marks a network
    // change; each ends the race on the first step.
    EXPECT_EQ(conn_step(r, 5, true, false).end, FailureCode::ClosedByEngine);
  }
  {  // The network changed under the resolution.
    ConnRace r = f.race("other.example", true);
    EXPECT_EQ(conn_step(r, 5, false, true).end, FailureCode::ReuseGone);
  }
  {  // The deadline passed with a dial under way.
    ConnRace r = new_literal_race(ip("192.0.2.1"), 443, 1000);
    EXPECT_TRUE(conn_step(r, 0, false, false).dial);
    EXPECT_EQ(conn_step(r, 1000, false, false).end, FailureCode::DeadlinePassed);
  }
  {  // The deadline passed before anything could be dialled.
    // No answer arrived before the deadline, so the end is ResolveFailed rather than
    // DeadlinePassed, since nothing was ever dialled.
    ConnRace r = f.race("api.svc.test", true, 1000);
    EXPECT_EQ(conn_step(r, 1000, false, false).end, FailureCode::ResolveFailed);
  }
  {  // Nothing to dial at all: every answer was non-public.
    ConnRace r = f.race("other.example", false);
    // A private address is not dialled, which leaves nothing at all and ends the race at once.
    conn_system_answer(r, std::vector<IpAddress>{ip("10.0.0.5")}, 5);
    EXPECT_EQ(conn_step(r, 5, false, false).end, FailureCode::ResolveFailed);
  }
  {  // Every dial failed, one refused: 2; none refused or reset: 1.
    for (IoErrorKind kind : {IoErrorKind::ConnectionRefused, IoErrorKind::TimedOut}) {
      ConnRace r = new_literal_race(ip("192.0.2.1"), 443, 5000);
      EXPECT_TRUE(conn_step(r, 0, false, false).dial);
      conn_dial_failed(r, IoError{kind, "x"});
      EXPECT_EQ(conn_step(r, 10, false, false).end, kind == IoErrorKind::ConnectionRefused
                                                        ? FailureCode::Reset
                                                        : FailureCode::DeadlinePassed);
    }
  }
  {  // The first connected dial decides; a later one must close its socket.
    ConnRace r = new_literal_race(ip("192.0.2.1"), 443, 5000);
    conn_step(r, 0, false, false);
    // Only the first connected report returns true; a second one for the same race is told to
    // close its socket.
    EXPECT_TRUE(conn_dial_connected(r, {ip("192.0.2.1"), 443}));
    EXPECT_FALSE(conn_dial_connected(r, {ip("192.0.2.1"), 443}));
  }
}

TEST(ConnRace, LanesTakeOverWhenEveryDialFailed) {
  Fixture f;
  // The system answer lies in the CDN prefix of a service host and is dialled first; lanes are not
  // started while that dial is still pending.
  ConnRace r = f.race("api.svc.test", true);
  conn_system_answer(r, std::vector<IpAddress>{ip("104.16.0.9")}, 5);
  ConnStep s = conn_step(r, 5, false, false);
  ASSERT_TRUE(s.dial);
  EXPECT_TRUE(s.start_lanes.empty());
  conn_dial_failed(r, IoError{IoErrorKind::ConnectionRefused, "x"});
  // After the only dial was refused, the next step starts lane 0 instead of ending, and records
  // Exhausted as the trigger.
  s = conn_step(r, 20, false, false);
  ASSERT_FALSE(s.end);
  EXPECT_EQ(s.start_lanes, std::vector<size_t>{0});
  EXPECT_EQ(r.lanes->trigger, engine::RaceTrigger::Exhausted);
  const std::vector<engine::AnswerRecord> answer{{ip("104.16.0.10"), 300}};
  // The lane's answer decides the race, and the following step dials that address on the race's
  // port, 443.
  EXPECT_TRUE(conn_lane_answer(r, 0, answer, 40).decided);
  s = conn_step(r, 40, false, false);
  ASSERT_TRUE(s.dial);
  EXPECT_EQ(*s.dial, SocketAddr(ip("104.16.0.10"), 443));
}

}  // namespace
}  // namespace zq::engine_host
