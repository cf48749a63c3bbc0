// The resolver's network state: what a network learns, what a label change forgets, and the
// follow slots.
#include <gtest/gtest.h>

#include "engine_host/dns_lanes_shared.h"
#include "engine_host/resolver.h"

namespace zq::engine_host {
namespace {

IpAddress ip_of(const char* t) { return *IpAddress::parse(t); }

engine::HostEvent label(const char* text) {
  return engine::HostEvent{engine::HostEventKind::Label, 0, 0, std::string(text)};
}

struct StateFixture {
  int64_t now = 1'800'000'000'000;
  ResolverState state{engine_host::new_dns_lanes(engine::LaneSettings{}), [this] { return now; }};
};

TEST(ResolverState, FailedSystemAddressesMakeTheHostDistrusted) {
  StateFixture f;
  f.state.note_answer("api.svc.test", {ip_of("198.18.1.1"), 443}, false);
  EXPECT_EQ(f.state.current_record(), std::nullopt);  // no network yet: nothing is kept

  f.state.on_host_event(label("wifi:home"));
  f.state.set_system_answer("API.svc.test.", {ip_of("198.18.1.1")});
  // A failed address the system did not give changes nothing.
  f.state.note_answer("api.svc.test", {ip_of("198.18.9.9"), 443}, false);
  EXPECT_FALSE(f.state.host_distrusted("api.svc.test"));
  f.state.note_answer("api.svc.test", {ip_of("198.18.1.1"), 443}, false);
  f.state.note_answer("Api.Svc.Test", {ip_of("198.18.1.1"), 443}, false);
  EXPECT_TRUE(f.state.host_distrusted("api.svc.test"));
  EXPECT_EQ(f.state.current_record()->distrusted, std::vector<std::string>{"api.svc.test"});
  // Another network does not share the distrust; coming back finds it again.
  f.state.on_host_event(label("cell"));
  EXPECT_FALSE(f.state.host_distrusted("api.svc.test"));
  f.state.on_host_event(label("wifi:home"));
  EXPECT_TRUE(f.state.host_distrusted("api.svc.test"));
  // A connection that works, to any address, lifts it.
  f.state.note_answer("api.svc.test", {ip_of("198.18.2.2"), 443}, true);
  EXPECT_FALSE(f.state.host_distrusted("api.svc.test"));
}

TEST(ResolverState, LabelChangeForgetsAndCancels) {
  StateFixture f;
  f.state.on_host_event(label("wired"));
  const uint64_t g = f.state.generation();
  auto lookup = f.state.register_lookup();
  f.state.set_system_answer("h.svc.test", {ip_of("198.18.1.1")});
  const std::vector<engine::AnswerRecord> records{{ip_of("104.16.0.1"), 300}};
  f.state.cache_insert("h.svc.test", records, 0);
  ASSERT_TRUE(f.state.cache_lookup("h.svc.test", 1));

  f.state.on_host_event(label("wired"));  // the same label again still starts afresh
  EXPECT_EQ(f.state.generation(), g + 1);
  EXPECT_TRUE(lookup->load());
  EXPECT_EQ(f.state.system_answer_of("h.svc.test"), std::nullopt);
  EXPECT_EQ(f.state.cache_lookup("h.svc.test", 1), std::nullopt);
  // A lookup registered afterwards is not cancelled by the past event.
  EXPECT_FALSE(f.state.register_lookup()->load());

  f.state.on_host_event({engine::HostEventKind::StreamsAllowed, 0, 0, {}});
  EXPECT_TRUE(f.state.streams_blocked());
  f.state.on_host_event({engine::HostEventKind::StreamsAllowed, 1, 0, {}});
  EXPECT_FALSE(f.state.streams_blocked());
}

TEST(ResolverState, AtMostEightRecordsForSevenDays) {
  StateFixture f;
  for (int i = 0; i < 9; ++i) {
    f.state.on_host_event(label(("eth:n" + std::to_string(i)).c_str()));
    f.state.remember_lane(ip_of("198.18.0.1"));
    f.now += 1000;
  }
  // The ninth network pushed the oldest out: back on it, its memory is gone.
  f.state.on_host_event(label("eth:n0"));
  EXPECT_FALSE(f.state.current_record()->memo);
  f.state.on_host_event(label("eth:n8"));
  EXPECT_TRUE(f.state.current_record()->memo);
  EXPECT_EQ(f.state.current_record()->lane_address, ip_of("198.18.0.1"));
  f.state.memo_off();
  EXPECT_FALSE(f.state.current_record()->memo);
  EXPECT_EQ(f.state.current_record()->lane_address, ip_of("198.18.0.1"));

  f.state.remember_lane(ip_of("198.18.0.2"));
  f.now += kNetworkRecordLifetimeMs - 1;
  EXPECT_TRUE(f.state.current_record()->memo);  // used just now: a week from here
  f.now += kNetworkRecordLifetimeMs;
  EXPECT_FALSE(f.state.current_record()->memo);
}

TEST(ResolverState, FollowSlots) {
  StateFixture f;
  auto [lead, leads] = f.state.follow_slot("h.svc.test", 3);
  EXPECT_TRUE(leads);
  auto [follow, follows_leader] = f.state.follow_slot("H.svc.test.", 3);
  EXPECT_FALSE(follows_leader);
  EXPECT_EQ(lead, follow);
  EXPECT_TRUE(f.state.follow_slot("h.svc.test", 4).second);  // another network

  ResolverState::publish(*lead, std::vector<IpAddress>{ip_of("104.16.0.1")});
  ResolverState::publish(*lead, std::nullopt);  // the first result wins
  EXPECT_TRUE(follow->done);
  EXPECT_EQ(follow->addresses, std::vector<IpAddress>{ip_of("104.16.0.1")});

  lead.reset();
  follow.reset();
  EXPECT_TRUE(f.state.follow_slot("h.svc.test", 3).second);  // the old slot is gone
}

TEST(ResolverState, PreparedLookupsCarryWhatTheNetworkLearnt) {
  engine::LaneSettings settings;
  settings.service_domain = "svc.test";
  for (const char* a : {"198.18.0.1", "198.18.0.2"}) {
    engine::LaneTarget t;
    t.address = ip_of(a);
    settings.targets.push_back(t);
  }
  auto lanes = engine_host::new_dns_lanes(settings);
  ResolverState state(lanes, [] { return int64_t{1'800'000'000'000}; });
  state.on_host_event(label("wifi:home"));
  state.remember_lane(ip_of("198.18.0.2"));

  // The remembered lane goes first and its race starts with it at once.
  auto p = state.prepare("API.svc.test.", 0);
  ASSERT_EQ(p.targets.size(), 2u);
  EXPECT_EQ(p.targets[0].address, ip_of("198.18.0.2"));
  EXPECT_TRUE(p.flags.memo);
  EXPECT_FALSE(p.flags.strict);
  EXPECT_FALSE(p.flags.single_lane);
  auto race = engine::new_lane_race(lanes->settings, "api.svc.test", p.known, p.cached, p.targets,
                                    p.flags, 0);
  EXPECT_EQ(engine::lane_step(race, 0), engine::LaneStep(engine::lane::StartLane{0}));
  EXPECT_EQ(race.trigger, engine::RaceTrigger::Memo);

  // A pinned address of the host is dialled at once instead.
  ResolverSnapshot snap;
  snap.pinned = {{"api.svc.test", {"93.184.216.34", "not an address"}}};
  state.set_snapshot(snap);
  p = state.prepare("api.svc.test", 0);
  EXPECT_EQ(p.known, std::vector<IpAddress>{ip_of("93.184.216.34")});
  race = engine::new_lane_race(lanes->settings, "api.svc.test", p.known, p.cached, p.targets,
                               p.flags, 0);
  EXPECT_EQ(engine::lane_step(race, 0),
            engine::LaneStep(engine::lane::Dial{{ip_of("93.184.216.34")}}));

  // Memo off: the lane stays first but no longer starts alone.
  state.memo_off();
  p = state.prepare("api.svc.test", 0);
  EXPECT_EQ(p.targets[0].address, ip_of("198.18.0.2"));
  EXPECT_FALSE(p.flags.memo);

  // Distrust, a blocked single-lane network, and a host that does not use lanes.
  state.set_system_answer("api.svc.test", {ip_of("198.18.3.3")});
  state.note_answer("api.svc.test", {ip_of("198.18.3.3"), 443}, false);
  EXPECT_TRUE(state.prepare("api.svc.test", 0).flags.strict);
  state.on_host_event({engine::HostEventKind::Label, 1, 0, std::string("cell")});
  state.on_host_event({engine::HostEventKind::StreamsAllowed, 0, 0, {}});
  EXPECT_TRUE(state.prepare("api.svc.test", 0).flags.single_lane);
  EXPECT_TRUE(state.prepare("www.example.net", 0).targets.empty());
}

}  // namespace
}  // namespace zq::engine_host
