// zq-bench: engine
// Costs of the engine's stored slots, each beside a baseline measured in the same run:
// - write_reach and restore_reach with 8 full networks (a good road, 8 slow and 8 blocked roads
//   and a direct probe each), beside json::parse of the same document;
// - engine_new with every slot at its fullest (reach as above, a 256 KiB support report, 16
//   access edges, a route report ring of 256 records with 8 sums, 8 labels and 2 tokens),
//   beside json::parse of the same bytes, slot by slot.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "engine/engine_new.h"
#include "engine/road_knowledge.h"

namespace {

using namespace zq;
using namespace zq::engine;

// Also the source of the day number: 1'800'000'000'000 / 86'400'000 = 20833 after integer
// division. That is the same day written as "day" and "d" in the route outbox below.
constexpr int64_t kSlotsNow = 1'800'000'000'000;

// The ring is borrowed by pointer, so it must outlive the engine. The write callback accepts
// everything by returning true.
EngineDeps deps(RecordRing& ring) {
  return EngineDeps{&ring, [](std::span<uint8_t>) { return true; }};
}

// Builds eight networks and returns the reach document that write_reach makes from them. In each
// network the direct probe is 1 s old, the good direct road 5 s old, and the eight slow fronts 9 s
// old. Each of the eight blocked relay roads carries a count of 2.
std::string full_reach() {
  RecordRing ring;
  EngineState s = engine_fresh(true, 1, kSlotsNow, deps(ring));
  for (uint64_t k = 1; k <= 8; ++k) {
    NetworkKnowledge n;
    n.day = kSlotsNow / 86'400'000;
    n.direct_probe = kSlotsNow - 1'000;
    n.good = TimedRoad{{RoadKind::Direct, ""}, kSlotsNow - 5'000};
    for (int i = 0; i < 8; ++i) {
      n.slow.push_back(
          TimedRoad{{RoadKind::Front, "front-" + std::to_string(i)}, kSlotsNow - 9'000});
      n.blocked.push_back(
          BlockedRoad{{RoadKind::CdnRelay, network_key_text(static_cast<uint64_t>(i))},
                      kSlotsNow + 86'494'488,
                      2});
    }
    // Keys are k times 0x0101010101010101, so k = 1 gives 0x0101010101010101 and k = 8 gives
    // 0x0808080808080808: eight distinct keys.
    s.road_knowledge.networks[k * 0x0101010101010101ULL] = std::move(n);
  }
  return write_reach(s);
}

// Written by hand as text. The ring holds 256 records whose network keys cycle through 1..8 (1 + i
// % 8), with ids f0..f255 and times 0..255. There are eight sums and eight labels, one per key
// 1..8.
std::string full_route_outbox() {
  std::string ring;
  for (int i = 0; i < 256; ++i)
    ring += (i ? "," : "") + std::string(R"({"n":")") + network_key_text(1 + i % 8) +
            R"(","r":{"bsb":1,"d":20833,"dir":"up","ech":"na","fam":"v4","id":"f)" +
            std::to_string(i) + R"(","out":"works","road":"front"},"t":)" + std::to_string(i) + "}";
  std::string sums, labels;
  for (int i = 1; i <= 8; ++i) {
    sums += (i > 1 ? "," : "") + std::string("[\"") + network_key_text(i) + "\",20833]";
    labels += (i > 1 ? "," : "") + std::string("[\"") + network_key_text(i) + "\",\"DE\",3320]";
  }
  auto token = [](uint8_t fill) {
    // 354 bytes of one fill value become 472 base64url characters (354 / 3 × 4).
    return "PrivateToken token=" + base64url_encode(std::vector<uint8_t>(354, fill));
  };
  json::Json wal = json::Json::object();
  wal["day"] = 20833;
  wal["tokens"] = {token(7), token(8)};
  wal["minted"] = {1, 2};
  wal["filled"] = true;
  // The wallet is dumped to a line, then wrapped as a JSON string and dumped again, so "wal" holds
  // a string that contains JSON, not a nested object.
  return R"({"lab":[)" + labels + R"(],"ring":[)" + ring + R"(],"sum":[)" + sums +
         R"(],"up":[20833,1],"v":2,"wal":)" + json::dump_line(json::Json(json::dump_line(wal))) +
         "}";
}

// Seven slots, each text copied into bytes under its slot number. The report body is 262'144
// bytes, which base64 makes 349'528 characters, the largest slot by far.
std::vector<StoredSlot> full_slots() {
  auto slot = [](uint8_t n, const std::string& text) {
    return StoredSlot{Bytes(text.begin(), text.end()), n};
  };
  std::string edges = R"({"edges":[)";
  for (int i = 0; i < 16; ++i)
    edges += (i ? "," : "") + std::string(R"({"host":"edge)") + std::to_string(i) +
             R"(.example.net","path":"/r)" + std::to_string(i) + R"("})";
  edges += "]}";
  std::string gates = "{", countries = "{";
  for (int i = 1; i <= 8; ++i) {
    gates += (i > 1 ? "," : "") + std::string("\"") + network_key_text(i) + "\":[3,1800000000000]";
    countries += (i > 1 ? "," : "") + std::string("\"") + network_key_text(i) + "\":\"DE\"";
  }
  gates += "}";
  countries += "}";
  json::Json outbox = json::Json::object();
  outbox["v"] = 1;
  outbox["code"] = "R42";
  outbox["expires_at"] = kSlotsNow + 86'400'000;
  outbox["path"] = "/v1/support/report";
  outbox["body"] = base64_encode(std::vector<uint8_t>(262'144, 'a'));
  outbox["attempts"] = 1;
  outbox["headers"] = json::Json::array({json::Json::array({"content-type", "text/plain"}),
                                         json::Json::array({"x-zq-report", "R42."})});
  return {slot(kSlotReach, full_reach()),
          slot(kSlotReportOutbox, json::dump_line(outbox)),
          slot(kSlotEchGate, gates),
          slot(kSlotNetCc, countries),
          slot(kSlotEdges, edges),
          slot(kSlotHint, R"({"net":"wifi:home","rung":"f:front-1","at":1799999999000})"),
          slot(kSlotRouteOutbox, full_route_outbox())};
}

// The state comes from restore_reach of the document, checked for 8 networks first, so write_reach
// serializes exactly what was read back. doc_B records the document's size.
void BM_WriteReach(benchmark::State& state) {
  RecordRing ring;
  const std::string doc = full_reach();
  const auto knowledge = restore_reach(doc, kSlotsNow);
  if (!knowledge || knowledge->networks.size() != 8) return state.SkipWithError("not restored");
  EngineState s = engine_fresh(true, 1, kSlotsNow, deps(ring));
  s.road_knowledge = *knowledge;
  for (auto _ : state) benchmark::DoNotOptimize(write_reach(s));
  state.counters["doc_B"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_WriteReach)->Unit(benchmark::kMicrosecond);

void BM_RestoreReach(benchmark::State& state) {
  const std::string doc = full_reach();
  for (auto _ : state) benchmark::DoNotOptimize(restore_reach(doc, kSlotsNow));
}
BENCHMARK(BM_RestoreReach)->Unit(benchmark::kMicrosecond);

// The baseline: a plain parse of the same bytes that restore_reach reads.
void BM_JsonParseReach(benchmark::State& state) {
  const std::string doc = full_reach();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(doc));
}
BENCHMARK(BM_JsonParseReach)->Unit(benchmark::kMicrosecond);

void BM_EngineNewFull(benchmark::State& state) {
  RecordRing ring;
  const auto slots = full_slots();
  {
    const EngineState s = engine_new(true, 1, slots, kSlotsNow, deps(ring));
    if (s.road_knowledge.networks.size() != 8 || !s.report_outbox || s.report.ring.size() != 256 ||
        s.access_edges.size() != 16 || s.report.wallet.tokens.size() != 2)
      return state.SkipWithError("a slot was refused");
  }
  // Each returned state is a temporary, so its destruction is timed along with its construction.
  for (auto _ : state) benchmark::DoNotOptimize(engine_new(true, 1, slots, kSlotsNow, deps(ring)));
}
BENCHMARK(BM_EngineNewFull)->Unit(benchmark::kMicrosecond);

// The baseline parses every slot's bytes as JSON text, the hint, gates and countries included.
void BM_JsonParseAllSlots(benchmark::State& state) {
  const auto slots = full_slots();
  for (auto _ : state)
    for (const auto& s : slots)
      benchmark::DoNotOptimize(json::parse(
          std::string_view(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size())));
}
BENCHMARK(BM_JsonParseAllSlots)->Unit(benchmark::kMicrosecond);

}  // namespace
