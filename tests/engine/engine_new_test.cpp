// engine_new: which slot documents it takes, and what each refusal costs.
#include "engine/engine_new.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fnv1a64.h"
#include "engine/capabilities.h"
#include "engine/report_records.h"
#include "engine/road_knowledge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// A fixed engine time in milliseconds used as "now" by every case here, with one day in
// milliseconds beside it; outbox expiry and hint times are measured from these two values.
constexpr int64_t kSlotsNow = 1'800'000'000'000;
constexpr EngineTime kSlotsDayMs = 86'400'000;

// Builds an engine from the given slot list through engine_new, with seed 9 and a store-write
// callback that always reports success. The ring is static, so it outlives each returned state and
// is shared by every call in this file.
EngineState create(std::vector<StoredSlot> slots, int64_t now = kSlotsNow) {
  static RecordRing ring;
  return engine_new(true, 9, slots, now,
                    EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

// The order of entries in a slot list matters, since only the first entry of each slot number is
// read.
StoredSlot slot(uint8_t number, std::string_view text) {
  return StoredSlot{Bytes(text.begin(), text.end()), number};
}

// With the default of 354 bytes the wallet keeps the token; the refusal case below shows that 353
// bytes is dropped.
std::string token_text(uint8_t fill, size_t bytes = 354) {
  return "PrivateToken token=" + base64url_encode(std::vector<uint8_t>(bytes, fill));
}

// With no slots at all nothing is restored, and the only deadline is the edges refresh, drawn
// between 60,000 and 74,999 ms after now.
TEST(EngineNewSlots, AnEmptyListGivesTheFreshEngine) {
  const EngineState s = create({});
  EXPECT_TRUE(s.road_knowledge.networks.empty());
  EXPECT_FALSE(s.road_knowledge.changed);
  EXPECT_FALSE(s.catalog);
  EXPECT_FALSE(s.report_outbox);
  EXPECT_FALSE(s.report.reporting);
  EXPECT_TRUE(s.access_edges.empty());
  const auto deadline = engine_next_deadline(s);
  ASSERT_TRUE(deadline);
  EXPECT_GE(*deadline, kSlotsNow + 60'000);
  EXPECT_LE(*deadline, kSlotsNow + 74'999);
  EXPECT_EQ(*deadline, s.next_edges_refresh);
}

// The first entry decides even when it holds nothing usable: an empty edges text leaves no edges
// although a valid one follows it.
TEST(EngineNewSlots, OnlyTheFirstEntryOfASlotCounts) {
  const std::string edges = R"({"edges":["edge1.example.net"]})";
  EXPECT_TRUE(create({slot(kSlotEdges, ""), slot(kSlotEdges, edges)}).access_edges.empty());
  const EngineState s =
      create({slot(kSlotEdges, edges), slot(kSlotEdges, R"({"edges":["other.example.net"]})")});
  ASSERT_EQ(s.access_edges.size(), 1u);
  EXPECT_EQ(s.access_edges[0].host, "edge1.example.net");
  EXPECT_TRUE(create({slot(kSlotEdges, R"({"edges":[]})")}).access_edges.empty());

  // slot_bytes returns the first entry with that number, so slot 3 gives "a" and not "c", and it
  // returns nothing for a number that is absent.
  const std::vector<StoredSlot> slots = {slot(3, "a"), slot(4, "b"), slot(3, "c")};
  const auto first = slot_bytes(slots, 3);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->begin(), first->end()), "a");
  EXPECT_FALSE(slot_bytes(slots, 5));
}

// Starts from the seven members of an item that engine_new keeps. `changes` must parse as a JSON
// object, and each of its members overwrites or adds one member.
std::string outbox_doc(const std::string& changes) {
  // The members of a valid item; `changes` is appended to replace or add members.
  json::Json doc = json::Json::object();
  doc["v"] = 1;
  doc["code"] = "R42";
  doc["expires_at"] = kSlotsNow + 10 * kSlotsDayMs;
  doc["path"] = "/v1/support/report?x=1";
  doc["body"] = base64_encode(std::vector<uint8_t>{'h', 'i'});
  doc["attempts"] = 3;
  doc["headers"] = json::Json::array({json::Json::array({"content-type", "text/plain"}),
                                      json::Json::array({"x-zq-report", "R42."})});
  if (!changes.empty()) {
    const auto patch = json::parse(changes);
    EXPECT_TRUE(patch) << changes;
    for (const auto& [k, v] : patch->items()) doc[k] = v;
  }
  return json::dump_line(doc);
}

TEST(EngineNewSlots, ReportOutbox) {
  const EngineState s = create({slot(kSlotReportOutbox, outbox_doc(""))});
  ASSERT_TRUE(s.report_outbox);
  const OutboxItem& item = *s.report_outbox;
  // A restored item carries no id, and its next attempt is set to now, so it can go out at once.
  EXPECT_FALSE(item.id);
  EXPECT_EQ(item.report_code, "R42");
  EXPECT_EQ(item.path, "/v1/support/report?x=1");
  EXPECT_EQ(item.body, "hi");
  EXPECT_EQ(item.attempts, 3u);
  EXPECT_EQ(item.expiry, kSlotsNow + 3 * kSlotsDayMs);  // ten days ahead becomes three
  EXPECT_EQ(item.next_attempt, kSlotsNow);
  EXPECT_FALSE(item.in_flight);
  EXPECT_EQ(item.headers.size(), 2u);

  // 262,144 decoded bytes is the largest body kept; one byte more refuses the whole item.
  const std::string big_body = base64_encode(std::vector<uint8_t>(262'145, 'a'));
  const std::string max_body = base64_encode(std::vector<uint8_t>(262'144, 'a'));
  struct Case {
    const char* name;
    std::string changes;
    bool kept;
  } cases[] = {
      {"an eighth member", R"({"extra":1})", false},
      {"v other than 1", R"({"v":2})", false},
      {"a body of 262,145 bytes", R"({"body":")" + big_body + R"("})", false},
      {"a body of 262,144 bytes", R"({"body":")" + max_body + R"("})", true},
      {"expired at now", R"({"expires_at":)" + std::to_string(kSlotsNow) + "}", false},
      {"a foreign header name", R"({"headers":[["x-zq-report","R42."],["cookie","a"]]})", false},
      {"a header name in capitals", R"({"headers":[["X-ZQ-REPORT","R42."]]})", false},
      {"a report header of another code", R"({"headers":[["x-zq-report","R43."]]})", false},
      {"another path", R"({"path":"/v1/support/other"})", false},
      {"an empty code", R"({"code":"","headers":[["x-zq-report","."]]})", false},
      {"a body that is not base64", R"({"body":"a*"})", false},
      {"attempts at 2^32", R"({"attempts":4294967296})", false},
      {"a header of one text", R"({"headers":[["x-zq-report"]]})", false},
  };
  // Each case applies one change to the valid document and checks only whether an item survives.
  for (const auto& c : cases)
    EXPECT_EQ(create({slot(kSlotReportOutbox, outbox_doc(c.changes))}).report_outbox.has_value(),
              c.kept)
        << c.name;
}

// A route_outbox document; `ring_entries` and `wal` are JSON texts.
std::string route_doc(const std::string& ring_entries, const std::string& wal,
                      const std::string& sums = R"([["0000000000000001",20000]])",
                      const std::string& labels = R"([["0000000000000001","DE",3320]])",
                      const std::string& up = "[20000,1]") {
  // Members appear in the order lab, ring, sum, up, v, wal. The wallet text is embedded as a JSON
  // string by dumping a Json string value, so its quotes are escaped.
  return R"({"lab":)" + labels + R"(,"ring":[)" + ring_entries + R"(],"sum":)" + sums +
         R"(,"up":)" + up + R"(,"v":2,"wal":)" + json::dump_line(json::Json(wal)) + "}";
}

// `extra` is inserted inside the record object "r", just before its closing brace, so it adds
// record members and not entry members.
std::string ring_entry(uint64_t key, uint64_t t, const std::string& out = "works",
                       const std::string& extra = "") {
  return R"({"n":")" + network_key_text(key) + R"(","r":{"bsb":1,"d":20000,"dir":"up",)" +
         R"("ech":"na","fam":"v6","id":"f1","out":")" + out + R"(","road":"front")" + extra +
         R"(},"t":)" + std::to_string(t) + "}";
}

// Tokens and minted values are parallel lists, and the restore trims both together.
std::string wallet(const std::vector<std::string>& tokens, const std::vector<uint64_t>& minted) {
  json::Json w = json::Json::object();
  w["day"] = 20000;
  w["tokens"] = tokens;
  w["minted"] = minted;
  w["filled"] = true;
  return json::dump_line(w);
}

TEST(EngineNewSlots, RouteOutboxRestored) {
  const std::string doc =
      route_doc(ring_entry(1, 5) + "," + ring_entry(2, kSlotsNow + 99) + "," + ring_entry(1, 7),
                wallet({token_text(1), token_text(2), token_text(3)}, {10, 11, 12}));
  const EngineState s = create({slot(kSlotRouteOutbox, doc)});
  const ReportState& r = s.report;
  // The repeated entry and the time cut to now still leave outbox_changed unset, so neither counts
  // as a change that needs a rewrite.
  ASSERT_EQ(r.ring.size(), 2u);  // the third repeats the first record of network 1
  EXPECT_EQ(r.ring[0], (ReportEntry{Record{20000, 1, "f1", 1, 0, 0, 1, 1}, 1, 1, 5}));
  EXPECT_EQ(r.ring[1].network_key, 2u);
  EXPECT_EQ(r.ring[1].time, kSlotsNow);  // a time ahead of now is cut to now
  EXPECT_FALSE(r.outbox_changed);
  EXPECT_EQ(r.sums, (std::vector<DaySum>{{1, 20000}}));
  EXPECT_EQ(r.labels, (std::vector<NetLabel>{{1, "DE", 3320}}));
  EXPECT_EQ(r.up, (DailyCount{20000, 1}));
  ASSERT_EQ(r.wallet.tokens.size(), 2u);  // three valid tokens become two
  EXPECT_EQ(r.wallet.tokens[1].view(), token_text(2));
  // minted follows the kept tokens, so only the first two values, 10 and 11, remain.
  EXPECT_EQ(r.wallet.minted, (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(r.wallet.day, 20000);
  EXPECT_TRUE(r.wallet.filled);
  EXPECT_FALSE(r.reporting);
  // Restoring leaves the report policy at its default.
  EXPECT_EQ(r.policy, ReportPolicy{});
}

TEST(EngineNewSlots, RouteOutboxRefusalsAndSkips) {
  std::string ring257;
  // 257 entries is one more than a ring may hold, and the whole document is refused rather than
  // trimmed.
  for (uint64_t i = 0; i < 257; ++i) ring257 += (i ? "," : "") + ring_entry(1, i, "works", "");
  // Nine sums refuse the document in the same way.
  std::string nine_sums = "[";
  for (int i = 0; i < 9; ++i)
    nine_sums += (i ? "," : "") + std::string("[\"") + network_key_text(i + 1) + "\",1]";
  nine_sums += "]";
  const std::string ok_wal = wallet({token_text(1)}, {10});
  // `restored` is whether restore_route_outbox returns a value; the other fields are what the
  // engine holds after engine_new reads the same text. A refused document leaves ring, wallet and
  // labels empty, while skipped entries keep the rest and set outbox_changed.
  struct Case {
    const char* name;
    std::string doc;
    bool restored;
    size_t ring;
    bool changed;
    size_t tokens;
    size_t labels;
  } cases[] = {
      {"valid", route_doc(ring_entry(1, 5), ok_wal), true, 1, false, 1, 1},
      {"a ring of 257", route_doc(ring257, ok_wal), false, 0, false, 0, 0},
      {"an unknown outcome word is skipped",
       route_doc(ring_entry(1, 5, "lost") + "," + ring_entry(1, 6), ok_wal), true, 1, true, 1, 1},
      {"an unknown record member is skipped",
       route_doc(ring_entry(1, 5, "works", R"(,"x":1)"), ok_wal), true, 0, true, 1, 1},
      {"an entry with a fourth member",
       route_doc(R"({"n":"0000000000000001","r":{},"t":1,"x":1})", ok_wal), false, 0, false, 0, 0},
      {"an entry with a bad network key",
       route_doc(R"({"n":"000000000000000X","r":{},"t":1})", ok_wal), false, 0, false, 0, 0},
      {"nine sums", route_doc("", ok_wal, nine_sums), false, 0, false, 0, 0},
      {"labels that fail the check are skipped",
       route_doc("", ok_wal, "[]",
                 R"([["0000000000000001","xx",1],["0000000000000002","XX",1],)"
                 R"(["0000000000000003","DE",0],["0000000000000004","FR",5]])"),
       true, 0, false, 1, 1},
      {"up of 25", route_doc("", ok_wal, "[]", "[]", "[20000,25]"), false, 0, false, 0, 0},
      {"up empty", route_doc("", ok_wal, "[]", "[]", "[]"), false, 0, false, 0, 0},
      {"up of the day alone", route_doc("", ok_wal, "[]", "[]", "[20000]"), true, 0, false, 1, 0},
      {"a wallet that does not parse", route_doc(ring_entry(1, 5), "{"), true, 1, false, 0, 1},
      {"bad tokens dropped",
       route_doc("",
                 wallet({token_text(1, 353), "PrivateToken token=" + std::string(480, 'A'),
                         "PrivateToken token=a=", token_text(4) + " \t", "Bearer x"},
                        {1, 2, 3, 4, 5}),
                 "[]", "[]"),
       true, 0, false, 1, 0},
      {"v other than 2", R"({"lab":[],"ring":[],"sum":[],"up":[1],"v":1,"wal":""})", false, 0,
       false, 0, 0},
      {"five members", R"({"lab":[],"ring":[],"sum":[],"up":[1],"v":2})", false, 0, false, 0, 0},
      {"wal as an object", R"({"lab":[],"ring":[],"sum":[],"up":[1],"v":2,"wal":{}})", false, 0,
       false, 0, 0},
      {"a member given twice", R"({"lab":[],"ring":[],"sum":[],"up":[1],"v":2,"wal":"","v":2})",
       false, 0, false, 0, 0},
  };
  // Each document is checked twice, once directly and once through engine_new. A wallet that does
  // not parse leaves the document restored but with no tokens.
  for (const auto& c : cases) {
    const auto r = restore_route_outbox(c.doc, kSlotsNow);
    ASSERT_EQ(r.has_value(), c.restored) << c.name;
    const EngineState s = create({slot(kSlotRouteOutbox, c.doc)});
    EXPECT_EQ(s.report.ring.size(), c.ring) << c.name;
    EXPECT_EQ(s.report.outbox_changed, c.changed) << c.name;
    EXPECT_EQ(s.report.wallet.tokens.size(), c.tokens) << c.name;
    EXPECT_EQ(s.report.labels.size(), c.labels) << c.name;
  }
}

TEST(EngineNewSlots, Hint) {
  // A network key is the FNV-1a hash of its label; a label the hint parser refuses, such as
  // "WIFI", is filed under the hash of "other".
  const uint64_t wifi = fnv1a64("wifi:home");
  const uint64_t other = fnv1a64("other");
  // Reach documents give times in seconds, hence kSlotsNow / 1000. Here road f:a is blocked until
  // 60 s after now.
  const std::string blocked_reach = R"({"v":1,"k":{")" + network_key_text(wifi) +
                                    R"(":{"u":1,"b":[["f:a",)" +
                                    std::to_string(kSlotsNow / 1000 + 60) + ",1]]}}}";
  // Here the good road is "d", set 100 s before now; the "older hint" case expects it back as
  // Direct at kSlotsNow - 100,000.
  const std::string good_reach = R"({"v":1,"k":{")" + network_key_text(wifi) +
                                 R"(":{"u":1,"g":["d",)" + std::to_string(kSlotsNow / 1000 - 100) +
                                 "]}}}";
  // Hint times are in milliseconds. Rung words map to roads as the cases show: "f:a" to Front a,
  // "r" to Relay, "c:e" to CdnRelay e and "d" to Direct.
  auto hint = [](const std::string& net, const std::string& rung, int64_t at) {
    return R"({"net":")" + net + R"(","rung":")" + rung + R"(","at":)" + std::to_string(at) + "}";
  };
  struct Case {
    const char* name;
    std::string reach;
    std::string hint;
    uint64_t network;
    std::optional<TimedRoad> good;
  } cases[] = {
      {"no knowledge", "", hint("wifi:home", "f:a", kSlotsNow - 5), wifi,
       TimedRoad{{RoadKind::Front, "a"}, kSlotsNow - 5}},
      {"at in the future", "", hint("wifi:home", "r", kSlotsNow + 5), wifi,
       TimedRoad{{RoadKind::Relay, ""}, kSlotsNow}},
      {"a blocked road changes nothing", blocked_reach, hint("wifi:home", "f:a", kSlotsNow - 5),
       wifi, std::nullopt},
      {"a newer hint replaces the good road", good_reach, hint("wifi:home", "c:e", kSlotsNow - 5),
       wifi, TimedRoad{{RoadKind::CdnRelay, "e"}, kSlotsNow - 5}},
      {"an older hint does not", good_reach, hint("wifi:home", "c:e", kSlotsNow - 200'000), wifi,
       TimedRoad{{RoadKind::Direct, ""}, kSlotsNow - 100'000}},
      {"a refused label counts as other", "", hint("WIFI", "d", kSlotsNow), other,
       TimedRoad{{RoadKind::Direct, ""}, kSlotsNow}},
      {"a rung that is not a road", "", hint("wifi:home", "x", kSlotsNow), wifi, std::nullopt},
      {"at negative", "", hint("wifi:home", "d", -1), wifi, std::nullopt},
  };
  // The reach slot is added after the hint only when a case gives one.
  for (const auto& c : cases) {
    std::vector<StoredSlot> slots = {slot(kSlotHint, c.hint)};
    if (!c.reach.empty()) slots.push_back(slot(kSlotReach, c.reach));
    const EngineState s = create(slots);
    const NetworkKnowledge* n = find_network_knowledge(s, c.network);
    // A network with no knowledge entry counts as having no good road.
    const std::optional<TimedRoad> good = n ? n->good : std::nullopt;
    EXPECT_EQ(good, c.good) << c.name;
  }
}

// Gate entries are kept only with a lowercase 16-digit hex key and a first value from 0 to 255
// followed by a second value: the uppercase, 15-digit, 256, one-element and negative entries all
// go. Country entries need such a key and an uppercase two-letter code, and "XX" is refused as
// well.
TEST(EngineNewSlots, EchGateAndCountries) {
  const EngineState s = create(
      {slot(kSlotEchGate,
            R"({"00000000000000aa":[3,1000,"x"],"00000000000000AA":[1,1],"0000000000000ab":[1,1],)"
            R"("00000000000000bb":[256,1],"00000000000000cc":[1],"00000000000000dd":[-1,1],)"
            R"("00000000000000ee":[255,5]})"),
       slot(kSlotNetCc,
            R"({"00000000000000aa":"RU","00000000000000bb":"XX","00000000000000cc":"ru",)"
            R"("00000000000000dd":"RUS","00000000000000EE":"DE","00000000000000ff":"FR"})")});
  // The saved gate document lists only kept entries, and entry aa loses its third element.
  EXPECT_EQ(ech_gate_document(s), R"({"00000000000000aa":[3,1000],"00000000000000ee":[255,5]})");
  EXPECT_EQ(net_cc_document(s), R"({"00000000000000aa":"RU","00000000000000ff":"FR"})");

  // A gate document that is not an object gives no capabilities, and a key given twice refuses the
  // whole country document.
  EXPECT_TRUE(create({slot(kSlotEchGate, R"([1,2])")}).net_caps.empty());
  EXPECT_TRUE(create({slot(kSlotNetCc, R"({"00000000000000aa":"RU","00000000000000aa":"DE"})")})
                  .net_caps.empty());
}

TEST(EngineNewSlots, DepthPast128IsRefused) {
  // Depth counts the outer object as one level plus depth - 1 nested arrays in member "x".
  auto nested = [](int depth) {
    return R"({"00000000000000aa":"RU","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // At 128 levels the document is read, and the member "x" contributes nothing, so only aa is
  // kept; at 129 levels the whole document is refused.
  EXPECT_EQ(create({slot(kSlotNetCc, nested(128))}).net_caps.size(), 1u);
  EXPECT_TRUE(create({slot(kSlotNetCc, nested(129))}).net_caps.empty());
}

}  // namespace
}  // namespace zq::engine
