/*
 * Tests the engine's per-network capability records and the helpers around them. Records live in
 * an insertion-ordered list capped at eight. They are rendered as two JSON documents sorted by
 * key: an ECH gate document and a country document. A Tick writes both as store commands only
 * while the changed mark is set, and stored slots restore them byte for byte. The remaining tests
 * cover counting outcome records from the ring, country guarding, stream trust by host role and
 * plan, the bounded remembered-probe list, the engine status pair and the report road mask.
 */
#include "engine/capabilities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_actions_util.h"
#include "engine/engine_new.h"
#include "engine/road_knowledge.h"
#include "engine/service_host_util.h"
#include "engine/tick.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

using service::HostRole;

constexpr int64_t kCapabilitiesStart = 1'800'000'000'000;

// Fresh engine with seed 7 at the fixed start time, whose deps hold the test ring and a callback
// that always returns true.
EngineState capabilities_engine(RecordRing& ring) {
  return engine_fresh(true, 7, kCapabilitiesStart,
                      EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

// An absent payload renders as "<deleted>", so a deleting write still shows up readably in an
// assertion message.
std::string text_of(const std::optional<Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : "<deleted>";
}

// Keys 1 to 8 fill the list. Key 9 evicts key 1 even though key 1 was just written to, and the new
// record starts with zero failures.
TEST(NetCapabilities, TheNinthNetworkPushesOutTheFirstInserted) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  for (uint64_t key = 1; key <= 8; ++key) net_capability(s, network_key_text(key));
  // Touching the first again does not make it younger: order is insertion order.
  net_capability(s, network_key_text(1)).ech_failures = 3;
  net_capability(s, network_key_text(9));
  ASSERT_EQ(s.net_caps.size(), 8u);
  EXPECT_EQ(find_net_capability(s, 1), nullptr);
  EXPECT_EQ(s.net_caps.front().key_text, network_key_text(2));
  EXPECT_EQ(s.net_caps.back().key_text, network_key_text(9));
  EXPECT_EQ(s.net_caps.back().ech_failures, 0);
}

// Keys are rendered as 16 zero-padded hex digits and sorted as text. In the gate document, key 1
// gets 1 & 7 = 1 failure, 0x0123456789abcdef gets 0xef & 7 = 7, and 0xff00… gets 0, so it is left
// out along with 0xaa, which was never set.
TEST(NetCapabilities, DocumentsAreSortedByKeyWhateverTheInsertionOrder) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  for (uint64_t key : {0xff00000000000000ull, 0x1ull, 0xaaull, 0x0123456789abcdefull}) {
    NetCapability& c = net_capability(s, network_key_text(key));
    // Key 0xaa gets no gate values, so it can only appear in the country document.
    if (key != 0xaa) {
      c.ech_failures = static_cast<uint8_t>(key & 7);
      c.ech_until = 1'800'001'800;
    }
    // Key 1 gets no country, so it is absent from the country document.
    if (key != 0x1) {
      c.country_known = 1;
      // The second letter is 'A' plus the low two bits: 0xaa & 3 = 2 gives "DC", 0xef & 3 = 3
      // gives "DD", and 0xff00… & 3 = 0 gives "DA".
      c.country = {'D', static_cast<char>('A' + (key & 3))};
    }
  }
  // The first key's failure count is 0: no gate member.
  EXPECT_EQ(ech_gate_document(s),
            R"({"0000000000000001":[1,1800001800],"0123456789abcdef":[7,1800001800]})");
  EXPECT_EQ(net_cc_document(s),
            R"({"00000000000000aa":"DC","0123456789abcdef":"DD","ff00000000000000":"DA"})");
}

// Two writes come out in a fixed order: the gate document to kSlotEchGate with flag 0, then the
// country document to kSlotNetCc with flag 1. The country for network 0xaa comes from the current
// session road.
TEST(NetCapabilities, TheTickWritesBothDocumentsOnceWhenChanged) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  // EchGate holds the time first and the failure count second, while the document lists them
  // reversed: {1800000600, 2} becomes [2,1800000600].
  set_ech_gate(s, 0xbb, EchGate{1'800'000'600, 2});
  s.network_key = 0xaa;
  // The road carries the current network generation, so its country "FR" counts for network 0xaa.
  s.session_road =
      SessionRoad{s.network_generation, "FR", {}, kCapabilitiesStart, host_of(HostRole::Api)};
  engine_handle(s, input::Tick{}, kCapabilitiesStart);
  const auto writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].slot, kSlotEchGate);
  EXPECT_EQ(writes[0].flag, 0);
  EXPECT_EQ(text_of(writes[0].bytes), R"({"00000000000000bb":[2,1800000600]})");
  EXPECT_EQ(writes[1].slot, kSlotNetCc);
  EXPECT_EQ(writes[1].flag, 1);
  EXPECT_EQ(text_of(writes[1].bytes), R"({"00000000000000aa":"FR"})");

  // Clearing the recorded actions lets the next Tick's commands be checked on their own.
  s.actions.clear();
  engine_handle(s, input::Tick{}, kCapabilitiesStart + 1);
  EXPECT_TRUE(commands_of<command::StoreWrite>(s).empty()) << "nothing changed";
  // A road whose country is not known leaves the record as it is.
  s.network_key = 0xcc;
  // Both an absent country and "XX" are treated as unknown, and neither creates a record for 0xcc.
  for (const std::optional<std::string>& none : {std::optional<std::string>{}, {"XX"}}) {
    s.session_road->country = none;
    engine_handle(s, input::Tick{}, kCapabilitiesStart + 2);
    EXPECT_TRUE(commands_of<command::StoreWrite>(s).empty());
    EXPECT_EQ(find_net_capability(s, 0xcc), nullptr);
  }
}

// Both slots are parsed at creation and re-rendered unchanged, including a failure count of 255
// with a time of 5. Here the deps pass a null callback.
TEST(NetCapabilities, StoredDocumentsRestoreAndWriteBackByteForByte) {
  const std::string gate = R"({"0000000000000001":[1,1800001800],"00000000000000aa":[255,5]})";
  const std::string cc = R"({"00000000000000aa":"RU","00000000000000ff":"DE"})";
  RecordRing ring;
  const std::vector<StoredSlot> slots = {{Bytes(gate.begin(), gate.end()), kSlotEchGate},
                                         {Bytes(cc.begin(), cc.end()), kSlotNetCc}};
  EngineState s = engine_new(true, 7, slots, kCapabilitiesStart, EngineDeps{&ring, nullptr});
  EXPECT_FALSE(s.capabilities_changed) << "what was read needs no writing";
  // The mark is forced on because loading left it clear; without it the Tick would write nothing.
  s.capabilities_changed = true;
  engine_handle(s, input::Tick{}, kCapabilitiesStart);
  const auto writes = commands_of<command::StoreWrite>(s);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(text_of(writes[0].bytes), gate);
  EXPECT_EQ(text_of(writes[1].bytes), cc);
}

// The mark is set only when a stored gate actually differs. An empty gate on a new network, or
// repeating {100, 1}, leaves it clear.
TEST(NetCapabilities, EchGateChangesSetTheMark) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  set_ech_gate(s, 0xaa, EchGate{});
  EXPECT_FALSE(s.capabilities_changed) << "an empty gate of a new network changes nothing";
  set_ech_gate(s, 0xaa, EchGate{100, 1});
  EXPECT_TRUE(s.capabilities_changed);
  s.capabilities_changed = false;
  set_ech_gate(s, 0xaa, EchGate{100, 1});
  EXPECT_FALSE(s.capabilities_changed);
  EXPECT_EQ(ech_gate_of(*find_net_capability(s, 0xaa)), (EchGate{100, 1}));
}

// The counter starts at the ring's total, so only records pushed afterwards are considered.
TEST(CapCounters, CountTheHeldRecordsAndWhatWasMissed) {
  RecordRing ring;
  CapCounters c;
  c.cursor = record_ring_total(ring);
  c.missed = 5;
  for (int i = 0; i < 300; ++i)
    record_ring_push(ring, outcome_record(static_cast<uint8_t>(i % 10), 6));
  count_new_records(c, ring);
  uint64_t counted = 0;
  for (const auto& row : c.counts)
    for (uint32_t n : row) counted += n;
  // Only 256 of the 300 pushed records are still held, so 300 − 256 = 44 are added to the 5
  // already missed.
  EXPECT_EQ(counted, 256u);
  EXPECT_EQ(c.missed, 5u + 44u);
  // Records 44 to 299 are held: road 4 appears in 44, 54, ..., 294.
  EXPECT_EQ(c.counts[4][6], 26u);

  // Nothing dropped: the missed count stays; codes out of range are not counted.
  record_ring_push(ring, outcome_record(9, 0));
  // Road 10 lies outside the counted range, and so does code 7 two lines below; neither adds a
  // count.
  record_ring_push(ring, outcome_record(10, 0));
  record_ring_push(ring, outcome_record(0, 7));
  count_new_records(c, ring);
  // None of these three was dropped, so the missed count stays at 49.
  EXPECT_EQ(c.missed, 49u);
  EXPECT_EQ(c.counts[9][0], 1u);

  // Six below the 32-bit maximum. Overrunning the ring by 300 more pushes would pass the maximum,
  // so the count stops at 4294967295.
  c.missed = 4'294'967'290u;
  for (int i = 0; i < 300; ++i) record_ring_push(ring, outcome_record(0, 0));
  count_new_records(c, ring);
  EXPECT_EQ(c.missed, 4'294'967'295u) << "saturates";
}

// The first argument says whether the country is known. An unknown country is guarded whatever its
// text, and a known one is guarded only for "RU", so "XX" passes.
TEST(CountryGuard, UnknownOrRuIsGuarded) {
  EXPECT_TRUE(country_guarded(true, "RU"));
  EXPECT_TRUE(country_guarded(false, "DE"));
  EXPECT_TRUE(country_guarded(false, ""));
  EXPECT_FALSE(country_guarded(true, "DE"));
  EXPECT_FALSE(country_guarded(true, "XX"));
}

// With no network there is no country, and current_country_guarded reports guarded; probe_guarded
// reports not guarded in the same situation.
TEST(CountryGuard, CurrentCountryPrefersTheSessionRoad) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  EXPECT_TRUE(current_country_guarded(s)) << "no network, no country";
  EXPECT_FALSE(probe_guarded(s)) << "a probe with no country known at all is not held back";
  s.network_key = 0xaa;
  // The network's stored country RU makes both checks guarded until a road of the current
  // generation names another country.
  NetCapability& cap = net_capability(s, network_key_text(0xaa));
  cap.country_known = 1;
  cap.country = {'R', 'U'};
  EXPECT_TRUE(current_country_guarded(s));
  EXPECT_TRUE(probe_guarded(s));
  s.session_road =
      SessionRoad{s.network_generation, "DE", {}, kCapabilitiesStart, host_of(HostRole::Api)};
  EXPECT_FALSE(current_country_guarded(s));
  EXPECT_FALSE(probe_guarded(s));
  // A road of another generation is not current.
  ++s.network_generation;
  EXPECT_TRUE(current_country_guarded(s));
}

// In this table, Sess, Storage and unknown hosts are never trusted. Api over front or direct is
// trusted only when unguarded. Api over a relay, and Report over an edge plan, stay trusted while
// guarded. Catalog over direct is trusted when unguarded.
TEST(StreamTrust, ByHostRoleAndPlan) {
  const PlanDirect direct{"h", false};
  const PlanFront front{"f"};
  const PlanRelay relay{"192.0.2.1", "r.test", "h:443", std::nullopt, 443};
  const PlanEdge edge{"e.test", "/r", "rh.test", "h:443", std::nullopt};
  struct Case {
    std::string host;
    ConnectPlan plan;
    bool guarded;
    bool want;
  } cases[] = {
      {host_of(HostRole::Sess), relay, false, false},
      {host_of(HostRole::Sess), direct, false, false},
      {host_of(HostRole::Storage), relay, false, false},
      {"example.test", relay, false, false},
      {host_of(HostRole::Api), front, true, false},
      {host_of(HostRole::Api), front, false, true},
      {host_of(HostRole::Api), direct, true, false},
      {host_of(HostRole::Api), direct, false, true},
      {host_of(HostRole::Api), relay, true, true},
      {host_of(HostRole::Report), edge, true, true},
      {host_of(HostRole::Catalog), direct, false, true},
  };
  // On failure the plan is shown by its variant index.
  for (const auto& c : cases)
    EXPECT_EQ(stream_trust(c.host, c.plan, c.guarded), c.want)
        << c.host << " plan " << c.plan.index() << " guarded " << c.guarded;
}

// A probe is refused when streams are not allowed, when network_flag is set, or when the host is
// Sess. An accepted ninth probe evicts the oldest.
TEST(RememberedProbes, AtMostEightOnlyWhileStreamsAreAllowed) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  const std::string api = host_of(HostRole::Api);
  EXPECT_FALSE(remember_probe(s, 1, PlanDirect{api, false}, api)) << "streams not allowed";
  s.streams_allowed = true;
  s.network_flag = 1;
  EXPECT_FALSE(remember_probe(s, 1, PlanDirect{api, false}, api)) << "network flag set";
  s.network_flag = 0;
  EXPECT_FALSE(
      remember_probe(s, 1, PlanDirect{host_of(HostRole::Sess), false}, host_of(HostRole::Sess)));
  // All nine front-plan probes are accepted; id 1 is pushed out, leaving ids 2 to 9.
  for (uint64_t id = 1; id <= 9; ++id) EXPECT_TRUE(remember_probe(s, id, PlanFront{"f"}, api));
  ASSERT_EQ(s.remembered_probes.size(), 8u);
  EXPECT_EQ(s.remembered_probes.front().stream_id, 2u);
  // With ids 2 to 9 held, argument 1 yields stream 3; after that removal leaves seven, argument 7
  // yields nothing.
  const auto taken = take_remembered_probe(s, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->stream_id, 3u);
  // The key combines the host, the plan and the network generation at the time the probe was
  // remembered.
  EXPECT_EQ(taken->key, (PoolKey{api, PlanFront{"f"}, s.network_generation}));
  EXPECT_EQ(taken->role, 0);
  EXPECT_EQ(s.remembered_probes.size(), 7u);
  EXPECT_FALSE(take_remembered_probe(s, 7));
}

// The answered probe always leaves the remembered list. It joins the idle pool, tagged with the
// "cc=" country from its 200 body, only if that country is not guarded.
TEST(RememberedProbes, AnAnsweredProbeJoinsThePoolUnlessItsCountryIsGuarded) {
  for (const auto& [body, pooled] :
       std::vector<std::pair<std::string, bool>>{{"ok cc=DE", true}, {"ok cc=RU", false}}) {
    RecordRing ring;
    EngineState s = capabilities_engine(ring);
    s.streams_allowed = true;
    const std::string api = host_of(HostRole::Api);
    ASSERT_TRUE(remember_probe(s, 40, PlanDirect{api, false}, api));
    s.host_streams[40] = HostStream{7, false, false, std::nullopt, true};
    engine_handle(s, input::StreamEvent{40, stream::Response{{200, {}, body}}}, kCapabilitiesStart);
    EXPECT_TRUE(s.remembered_probes.empty());
    ASSERT_EQ(s.idle_pool.size(), pooled ? 1u : 0u) << body;
    if (pooled) {
      EXPECT_EQ(s.idle_pool[0].country, "DE");
    }
  }
}

// The status starts at Nothing and moves to NoNetwork once a label is seen. With a network and a
// race that ended in failure, it reports that race's outcome code as the second value. A current
// relay road reports kStatusRoad with 2.
TEST(EngineStatus, ByNetworkRoadAndRace) {
  RecordRing ring;
  EngineState s = capabilities_engine(ring);
  EXPECT_EQ(engine_status(s, 9), (std::pair<uint8_t, uint8_t>{kStatusNothing, 9}));
  s.label_seen = true;
  EXPECT_EQ(engine_status(s, 9), (std::pair<uint8_t, uint8_t>{kStatusNoNetwork, 9}));
  s.network_key = 5;
  s.last_race_end = kCapabilitiesStart;
  s.last_race_outcome = static_cast<uint8_t>(service::ReasonCode::CpAccessBlocked);
  EXPECT_EQ(engine_status(s, 9),
            (std::pair<uint8_t, uint8_t>{kStatusRaceFailed, s.last_race_outcome}));
  s.session_road = SessionRoad{s.network_generation, std::nullopt, EngineRoad{RoadKind::Relay, "r"},
                               kCapabilitiesStart, host_of(HostRole::Api)};
  EXPECT_EQ(engine_status(s, 9), (std::pair<uint8_t, uint8_t>{kStatusRoad, 2}));
}

// Bits 0–9 and 16–41 of the input are kept, bits 10–15 and 42 upward are dropped, and the low four
// bits are always set. For example, 0 becomes 0xf and 0x3f0 becomes 0x3ff.
TEST(ReportRoadMask, KeepsRoadsAndHighBitsAndSetsTheEngineRoads) {
  struct Case {
    uint64_t in, out;
  } cases[] = {
      {0, 0xf},
      {0x3f0, 0x3ff},
      {0xfc00, 0xf},                                   // bits 10 to 15 dropped
      {uint64_t{1} << 16, (uint64_t{1} << 16) | 0xf},  // kept
      {uint64_t{1} << 41, (uint64_t{1} << 41) | 0xf},  // kept
      {uint64_t{1} << 42, 0xf},                        // dropped
      {~uint64_t{0}, 0x3ff | (((uint64_t{1} << 42) - 1) & ~((uint64_t{1} << 16) - 1))},
  };
  // The input is printed in hex on failure.
  for (const auto& c : cases) EXPECT_EQ(report_road_mask(c.in), c.out) << std::hex << c.in;
}

}  // namespace
}  // namespace zq::engine
