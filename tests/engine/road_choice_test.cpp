// Host road choice: Encrypted Client Hello, the plan of a road, the candidate order and the plan
// answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/road_knowledge.h"
#include "engine/service_host_util.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// Marks the network's country as known and copies the first two letters; letters must hold at
// least two characters.
void set_country(EngineState& s, uint64_t key, std::string_view letters) {
  NetCapability& cap = net_capability(s, network_key_text(key));
  cap.country_known = 1;
  cap.country = {letters[0], letters[1]};
}

using service::HostRole;

constexpr int64_t kChoiceNow = 1'000'000;
const std::string kPin = base64_encode(std::vector<uint8_t>(32, 7));

// One X25519 configuration with an AES-128-GCM suite, framed as an ECHConfigList.
std::string ech_list_text() {
  // The body c is built first. Two fixed bytes and c's 16-bit big-endian length prefix it, and the
  // whole config is then prefixed again by its own 16-bit length.
  std::vector<uint8_t> c = {1, 0x00, 0x20, 0x00, 32};
  c.insert(c.end(), 32, 9);
  const std::string name = "public.test";
  c.insert(c.end(), {0x00, 0x04, 0x00, 0x01, 0x00, 0x01, 0x00, uint8_t(name.size())});
  c.insert(c.end(), name.begin(), name.end());
  c.insert(c.end(), {0x00, 0x00});
  std::vector<uint8_t> config = {0xfe, 0x0d, uint8_t(c.size() >> 8), uint8_t(c.size())};
  config.insert(config.end(), c.begin(), c.end());
  std::vector<uint8_t> list = {uint8_t(config.size() >> 8), uint8_t(config.size())};
  list.insert(list.end(), config.begin(), config.end());
  return base64_encode(list);
}

// The "a" and "r" hosts of a front serve the api and report hosts in the plan table below.
std::string front_host(std::string name) {
  return name + std::string(service::built_in_fronting_domains().worker_suffix);
}

service::Front front(std::string id) {
  return service::Front{
      id,           front_host(id + "a"), front_host(id + "s"), front_host(id + "r"),
      std::nullopt, std::nullopt};
}

service::Relay relay(std::string id, std::optional<std::string> pin = kPin) {
  service::Relay r;
  r.id = std::move(id);
  r.hostname = r.id + ".relay.test";
  r.port = 8443;
  r.ip4 = "192.0.2.7";
  r.protocol = "https-connect";
  r.tls_spki_pin = std::move(pin);
  r.status = "live";
  return r;
}

// The random fill reports success without writing anything. Network key 5 is the key set_country
// is given in the tests.
EngineState with_catalog(RecordRing& ring) {
  EngineState s =
      engine_fresh(true, 7, kChoiceNow, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  service::Catalog c;
  c.ech = ech_list_text();
  c.fronts = {front("f1"), front("f2"), front("f3")};
  c.relays = {relay("r1"), relay("r2")};
  s.catalog = std::move(c);
  s.network_key = 5;
  return s;
}

TEST(EchConfigFor, Table) {
  struct Case {
    const char* name;
    std::function<void(EngineState&)> setup;
    HostRole role;
    bool ech;
  } cases[] = {
      {"api host", [](EngineState&) {}, HostRole::Api, true},
      {"catalog host", [](EngineState&) {}, HostRole::Catalog, true},
      {"report host unlisted", [](EngineState&) {}, HostRole::Report, false},
      {"report host listed", [](EngineState& s) { s.catalog->ech_extra = {"report"}; },
       HostRole::Report, true},
      {"ru in lower case", [](EngineState& s) { set_country(s, 5, "ru"); }, HostRole::Api, false},
      {"hostile code",
       [](EngineState& s) {
         set_country(s, 5, "XY");
         s.catalog->ech_hostile = {"xy"};
       },
       HostRole::Sess, false},
      {"not base64", [](EngineState& s) { s.catalog->ech = "@@@@"; }, HostRole::Api, false},
      {"not a list",
       [](EngineState& s) {
         s.catalog->ech = base64_encode(std::vector<uint8_t>{0, 9, 1});
       },
       HostRole::Api, false},
      {"no catalog", [](EngineState& s) { s.catalog.reset(); }, HostRole::Api, false},
  };
  // ech_config_for and the direct plan's ech_wanted must agree in every row.
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = with_catalog(ring);
    c.setup(s);
    // ECH goes to the api and catalog hosts, and to the report host only when "report" is listed
    // in ech_extra. A lowercase "ru" country or a country listed in ech_hostile (matched as "xy")
    // turns it off, as do an undecodable or malformed list and a missing catalog.
    EXPECT_EQ(ech_config_for(s, host_of(c.role)).has_value(), c.ech) << c.name;
    const auto plan = std::get<PlanDirect>(direct_plan(s, host_of(c.role)));
    EXPECT_EQ(plan.ech_wanted, c.ech) << c.name;
  }
}

TEST(PlanForRoad, Table) {
  RecordRing ring;
  EngineState s = with_catalog(ring);
  // Eight usable fronts come first; the ninth is never used.
  s.catalog->fronts.clear();
  // Fronts f0 to f8, so f8 is the ninth.
  for (int i = 0; i < 9; ++i) s.catalog->fronts.push_back(front("f" + std::to_string(i)));
  s.catalog->relays.push_back(relay("nopin", std::nullopt));
  // e1 names catalog relay r2. e2 names a relay missing from the catalog but carries its own host
  // and pin. e3 names a missing relay and has nothing of its own.
  s.access_edges = {
      service::AccessEdge{"e1.test", "/r", "r2", std::nullopt, std::nullopt},
      service::AccessEdge{"e2.test", "/p", "gone", "own.relay.test", kPin},
      service::AccessEdge{"e3.test", "/r", "gone", std::nullopt, std::nullopt},
  };
  const std::string api = host_of(HostRole::Api);
  // Relay and edge plans tunnel to the host on port 443.
  const std::string target = api + ":443";
  struct Case {
    const char* name;
    EngineRoad road;
    std::string host;
    std::optional<ConnectPlan> want;
  } cases[] = {
      {"front api", {RoadKind::Front, "f7"}, api, PlanFront{front_host("f7a")}},
      {"front past the eighth", {RoadKind::Front, "f8"}, api, std::nullopt},
      {"front report",
       {RoadKind::Front, "f1"},
       host_of(HostRole::Report),
       PlanFront{front_host("f1r")}},
      {"front sync absent", {RoadKind::Front, "f1"}, host_of(HostRole::Sync), std::nullopt},
      {"front catalog", {RoadKind::Front, "f1"}, host_of(HostRole::Catalog), std::nullopt},
      {"relay",
       {RoadKind::Relay, "r1"},
       api,
       PlanRelay{"192.0.2.7", "r1.relay.test", target, kPin, 8443}},
      {"relay without pin",
       {RoadKind::Relay, "nopin"},
       api,
       PlanRelay{"192.0.2.7", "nopin.relay.test", target, std::nullopt, 8443}},
      {"relay to storage", {RoadKind::Relay, "r1"}, host_of(HostRole::Storage), std::nullopt},
      {"edge via catalog relay",
       {RoadKind::CdnRelay, edge_road_id("e1.test")},
       api,
       PlanEdge{"e1.test", "/r", "r2.relay.test", target, kPin}},
      {"edge falls back to its own relay",
       {RoadKind::CdnRelay, edge_road_id("e2.test")},
       api,
       PlanEdge{"e2.test", "/p", "own.relay.test", target, kPin}},
      {"edge with nothing", {RoadKind::CdnRelay, edge_road_id("e3.test")}, api, std::nullopt},
  };
  // A front serves only hosts it has a name for, such as api and report, and only among the first
  // eight fronts. A relay is refused for storage. An edge uses its named catalog relay's hostname
  // and pin, and otherwise its own.
  for (const auto& c : cases) EXPECT_EQ(plan_for_road(s, c.road, c.host), c.want) << c.name;

  // A relay without a pin serves a relay plan but no edge.
  s.catalog->relays = {relay("nopin", std::nullopt)};
  s.access_edges = {service::AccessEdge{"e4.test", "/r", std::nullopt, std::nullopt, std::nullopt}};
  // e4 names no relay, and the only catalog relay has no pin, so no edge plan exists.
  EXPECT_FALSE(plan_for_road(s, {RoadKind::CdnRelay, edge_road_id("e4.test")}, api));
}

// The empty string and "a" map to fixed 16-digit lowercase hex ids, which pins the function so
// that ids stay stable.
TEST(EdgeRoadId, SixteenLowercaseHexDigits) {
  EXPECT_EQ(edge_road_id(""), "cbf29ce484222325");
  EXPECT_EQ(edge_road_id("a"), "af63dc4c8601ec8c");
}

TEST(CandidateRoads, RelayPreferenceWhenNothingIsKnown) {
  RecordRing ring;
  EngineState s = with_catalog(ring);
  s.access_edges = {service::AccessEdge{"e1.test", "/r", std::nullopt, std::nullopt, std::nullopt}};
  s.route_hints.use_relay = true;
  s.route_hints.ech_first = false;
  std::vector<RoadKind> kinds;
  for (const auto& r : candidate_roads(s, false)) kinds.push_back(r.kind);
  // With use_relay and nothing known, the edge comes first, then both relays, two of the three
  // fronts, and direct last.
  EXPECT_EQ(kinds, (std::vector<RoadKind>{RoadKind::CdnRelay, RoadKind::Relay, RoadKind::Relay,
                                          RoadKind::Front, RoadKind::Front, RoadKind::Direct}));
  s.route_hints.use_relay = false;
  kinds.clear();
  for (const auto& r : candidate_roads(s, true)) kinds.push_back(r.kind);
  // Without use_relay and with true passed, direct leads and only fronts follow, with no relay or
  // edge.
  EXPECT_EQ(kinds, (std::vector<RoadKind>{RoadKind::Direct, RoadKind::Front, RoadKind::Front}));
}

// A front that failed keeps out of the race after its block's until time, until it works again.
TEST(CandidateRoads, AnEndedBlockKeepsTheFrontOutUntilItWorks) {
  RecordRing ring;
  EngineState s = with_catalog(ring);
  // The link is up and the key known, so failures are recorded against this network.
  s.link_up = s.key_known = true;
  const EngineRoad f1{RoadKind::Front, "f1"};
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& r : candidate_roads(s, true)) out.push_back(r.id);
    return out;
  };
  record_failure(s, f1, FailureCode::Reset, kChoiceNow);
  // A reset blocks f1 until a time; the clock is then set a day past it.
  const auto until = classify_road(s, f1).time;
  s.clock.last = until + 86'400'000;
  // "" is the direct road. f1 stays out although its block has ended.
  EXPECT_EQ(ids(), (std::vector<std::string>{"", "f2"}));
  // A success puts f1 back into the race, at the front.
  record_works(s, f1, s.clock.last);
  EXPECT_EQ(ids(), (std::vector<std::string>{"f1", "", "f2"}));
}

TEST(RoadPlans, AtMostTwoAndNeverAnEdge) {
  RecordRing ring;
  EngineState s = with_catalog(ring);
  s.access_edges = {service::AccessEdge{"e1.test", "/r", std::nullopt, std::nullopt, std::nullopt}};
  s.route_hints.use_relay = true;
  // Plans are asked for 21 ids, 3 to 23.
  road_plans(s, 3);
  for (uint64_t id = 4; id < 24; ++id) road_plans(s, id);
  ASSERT_FALSE(s.actions.empty());
  // The first action answers id 3 with two plans, led by a relay because of use_relay. The known
  // edge is left out.
  const auto* first = std::get_if<event::RoadPlans>(&std::get<EngineEvent>(s.actions.front()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->plans.size(), 2u);
  for (const auto& p : first->plans) EXPECT_FALSE(std::holds_alternative<PlanEdge>(p));
  EXPECT_TRUE(std::holds_alternative<PlanRelay>(first->plans[0]));
  EXPECT_EQ(s.plan_cache.size(), 16u);
  // The cache keeps 16 entries. Of the 21 ids, 3 to 7 are dropped, so the smallest key left is 8.
  EXPECT_EQ(s.plan_cache.begin()->first, 8u);
}

TEST(FetchRoadChoice, DirectUnlessItIsAvoidedAndARelayServes) {
  const std::string host = host_of(HostRole::Catalog);
  // The default road with a direct plan to the host and ECH off, because the catalog's ECH is
  // removed below.
  const RoadChoice direct{EngineRoad{}, PlanDirect{host, false}};
  struct Case {
    const char* name;
    void (*setup)(EngineState&);
    std::optional<std::string> relay;  // none: the direct road
  } cases[] = {
      {"nothing known", [](EngineState&) {}, std::nullopt},
      {"direct session road",
       [](EngineState& s) {
         // A direct session road keeps the fetch direct, while a front session road avoids direct
         // and moves it to relay r1.
         s.session_road = SessionRoad{s.network_generation, "DE", EngineRoad{}, kChoiceNow, ""};
       },
       std::nullopt},
      {"front session road",
       [](EngineState& s) {
         s.session_road =
             SessionRoad{s.network_generation, "DE", {RoadKind::Front, "f1"}, kChoiceNow, ""};
       },
       "r1"},
      {"direct slow here", [](EngineState& s) { record_slow(s, EngineRoad{}, kChoiceNow); }, "r1"},
      {"first usable relay",
       [](EngineState& s) {
         record_slow(s, EngineRoad{}, kChoiceNow);
         // The first relay is down, so the next live one, r2, is chosen.
         s.catalog->relays[0].status = "down";
       },
       "r2"},
      {"link down",
       [](EngineState& s) {
         record_slow(s, EngineRoad{}, kChoiceNow);
         // With the link down or no catalog, the fetch stays direct even though direct was slow.
         s.link_up = false;
       },
       std::nullopt},
      {"no catalog",
       [](EngineState& s) {
         record_slow(s, EngineRoad{}, kChoiceNow);
         s.catalog.reset();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    RecordRing ring;
    EngineState s = with_catalog(ring);
    s.catalog->ech.reset();
    s.key_known = true;
    c.setup(s);
    const RoadChoice got = fetch_road_choice(s, host);
    if (!c.relay) {
      EXPECT_EQ(got, direct) << c.name;
      continue;
    }
    EXPECT_EQ(got.road, (EngineRoad{RoadKind::Relay, *c.relay})) << c.name;
    // The chosen plan must be what plan_for_road builds for that road.
    EXPECT_EQ(plan_for_road(s, got.road, host), got.plan) << c.name;
  }
}

TEST(FetchRoadChoice, RetryLeavesTheRoadsThatFailedForTheHost) {
  RecordRing ring;
  EngineState s = with_catalog(ring);
  const std::string host = host_of(HostRole::Catalog);
  const RoadChoice first = fetch_road_choice(s, host);
  // With nothing failed, the retry returns the first choice.
  EXPECT_EQ(fetch_road_retry(s, first, host), first) << "nothing failed";
  // Marking the direct road failed for this host makes the retry pick another road that has not
  // failed, with its own plan.
  s.failed_roads.push_back(FailedRoad{EngineRoad{}, host});
  const RoadChoice next = fetch_road_retry(s, first, host);
  EXPECT_NE(next.road, first.road);
  EXPECT_FALSE(is_failed_road(s, next.road, host));
  EXPECT_EQ(plan_for_road(s, next.road, host), next.plan);
  // A road failed for another host does not count.
  s.failed_roads = {FailedRoad{EngineRoad{}, host_of(HostRole::Api)}};
  EXPECT_EQ(fetch_road_retry(s, first, host), first);
  // With every road failed the choice stays.
  s.failed_roads.clear();
  // With every candidate failed for the host, the retry keeps the first choice.
  for (const auto& road : candidate_roads(s, false)) s.failed_roads.push_back({road, host});
  EXPECT_EQ(fetch_road_retry(s, first, host), first);
}

}  // namespace
}  // namespace zq::engine
