/*
 * Keeps, per network key, which roads worked, were slow or are blocked, and saves and restores
 * that as a one-line JSON document. record_outcome stamps the network through touch_network and
 * applies the outcome with apply_outcome. It then pushes a record to the ring when the road's
 * rating changed, and to the outcome list in any case. classify_road reads the knowledge back for
 * the current network, and road_rank and plan_order_key turn it into the order road choice sorts
 * candidates by. restore_reach drops stale or malformed entries and keeps at most
 * kMaxKnownNetworks networks.
 */
#include "engine/road_knowledge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/saturating.h"
#include "engine/engine_internal.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// One week. Restored good and slow entries older than this are dropped, and restored blocks end no
// later than this after now. A block that ended longer ago no longer lengthens the next one.
constexpr EngineTime kWeekMs = 604'800'000;
// Caps the slow and blocked lists read back from a document; apply_outcome itself adds entries
// without a cap.
constexpr size_t kMaxListEntries = 8;
constexpr double kBlockScaleMs = 259'200'000.0;
constexpr double kBlockBase = 1'587.0;
constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

template <typename Entry>
const Entry* first_of(const std::vector<Entry>& list, const RoadKey& key) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.key == key; });
  return it == list.end() ? nullptr : &*it;
}

template <typename Entry>
void erase_key(std::vector<Entry>& list, const RoadKey& key) {
  std::erase_if(list, [&](const Entry& e) { return e.key == key; });
}

// FailureCode 0 to 5 as a ReachOutcome.
constexpr uint8_t kFailureOutcome[6] = {1, 5, 4, 1, 2, 3};

RoadTarget target_of(const EngineRoad& road) {
  switch (road.kind) {
    case RoadKind::Direct:
      return TargetDirect{};
    case RoadKind::Front:
      return TargetFront{road.id};
    case RoadKind::Relay:
      return TargetRelayWithId{road.id};  // the record keeps the relay the key forgets
    case RoadKind::CdnRelay:
      return TargetCdnRelay{road.id};
  }
  return TargetDirect{};
}

// A time below zero is stored as zero. fam is 1 only when a relay plan's address parses as IPv6,
// so a relay host name counts as 0. ech is 1 only for a direct plan that wants ECH and a works
// outcome. The plan is always built for the API host.
RoadOutcomeRecord outcome_record(const EngineState& s, const EngineRoad& road, uint8_t outcome,
                                 uint64_t network_key, EngineTime now) {
  RoadOutcomeRecord r;
  r.target = target_of(road);
  r.time = now < 0 ? 0 : static_cast<uint64_t>(now);
  r.network_key = network_key;
  r.road = static_cast<uint8_t>(6 + static_cast<uint8_t>(road.kind));
  r.out = outcome;
  r.phase = (outcome == 1 || outcome == 4 || outcome == 5) ? 3 : 4;
  const std::string api_host(service::service_host(service::HostRole::Api).host);
  const auto plan = plan_for_road(s, road, api_host);
  if (plan) {
    if (const auto* relay = std::get_if<PlanRelay>(&*plan)) {
      const auto ip = IpAddress::parse(relay->address);
      r.fam = ip && ip->v6 ? 1 : 0;
    } else if (const auto* direct = std::get_if<PlanDirect>(&*plan)) {
      r.ech = direct->ech_wanted && outcome == kOutcomeWorks ? 1 : 0;
    }
  }
  r.origin = kOriginEngine;
  return r;
}

// A works outcome clears the key from the slow and blocked lists and becomes the network's single
// good road. A slow outcome moves the key to the end of the slow list with a fresh time. Any other
// outcome appends a fresh block whose count is the earlier count plus one, saturating, and whose
// length block_duration takes from the earlier block. A block leaves the good road in place, but
// classify_key checks blocks first.
void apply_outcome(NetworkKnowledge& n, const RoadKey& k, uint8_t outcome, EngineTime now) {
  if (outcome == kOutcomeWorks) {
    erase_key(n.slow, k);
    erase_key(n.blocked, k);
    n.good = TimedRoad{k, now};
  } else if (outcome == kOutcomeSlow) {
    erase_key(n.slow, k);
    n.slow.push_back(TimedRoad{k, now});
  } else {
    const BlockedRoad* earlier = first_of(n.blocked, k);
    const uint32_t count =
        earlier ? (earlier->count == kMaxCount ? kMaxCount : earlier->count + 1) : 1;
    const EngineTime until = sat_add(now, block_duration(earlier, now));
    erase_key(n.blocked, k);
    n.blocked.push_back(BlockedRoad{k, until, count});
  }
}

// Tables are indexed by the kind's numeric value; a lower value sorts earlier in plan_order_key.
uint8_t kind_order(RoadKind kind, bool indirect_first) {
  // Direct, front, cdn relay, relay; or the reverse when indirect roads go first.
  static constexpr uint8_t kPlain[4] = {0, 1, 3, 2};
  static constexpr uint8_t kIndirect[4] = {3, 2, 1, 0};
  const auto i = static_cast<size_t>(kind);
  return indirect_first ? kIndirect[i] : kPlain[i];
}

}  // namespace

// Direct and relay keys carry no id, so all relays share one record per network, while fronts and
// edges are known one by one.
RoadKey road_key(const EngineRoad& road) {
  if (road.kind == RoadKind::Direct || road.kind == RoadKind::Relay) return RoadKey{road.kind, {}};
  return RoadKey{road.kind, road.id};
}

std::string road_text(const RoadKey& key) {
  switch (key.kind) {
    case RoadKind::Direct:
      return "d";
    case RoadKind::Relay:
      return "r";
    case RoadKind::Front:
      return "f:" + key.id;
    case RoadKind::CdnRelay:
      return "c:" + key.id;
  }
  return "d";
}

std::optional<RoadKey> parse_road_text(std::string_view text) {
  if (text == "d") return RoadKey{RoadKind::Direct, {}};
  if (text == "r") return RoadKey{RoadKind::Relay, {}};
  if (text.starts_with("f:")) return RoadKey{RoadKind::Front, std::string(text.substr(2))};
  if (text.starts_with("c:")) return RoadKey{RoadKind::CdnRelay, std::string(text.substr(2))};
  return std::nullopt;
}

// Accepts exactly sixteen lowercase hex digits, as network_key_text writes them.
// "00000000000000ff" reads as 255, while uppercase digits or fifteen characters give none.
std::optional<uint64_t> is_network_key_text(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      v = v << 4 | static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v << 4 | static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Writes all sixteen digits from the lowest nibble up, so 255 becomes "00000000000000ff".
std::string network_key_text(uint64_t key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, key >>= 4) out[static_cast<size_t>(i)] = kHex[key & 0xF];
  return out;
}

// Creates the network's entry when missing, stamps it with the current day number and marks the
// knowledge changed. Beyond kMaxKnownNetworks it evicts the entry with the oldest day, never the
// one being touched nor the current network's. It stops when only those remain, so the map can
// stay over the cap.
NetworkKnowledge& touch_network(EngineState& s, uint64_t network_key, EngineTime now) {
  auto& map = s.road_knowledge.networks;
  NetworkKnowledge& n = map[network_key];
  n.day = floor_div(now, kDayMs);
  s.road_knowledge.changed = true;
  while (map.size() > kMaxKnownNetworks) {
    auto victim = map.end();
    for (auto it = map.begin(); it != map.end(); ++it) {
      if (it->first == network_key || (s.network_key && it->first == *s.network_key)) continue;
      if (victim == map.end() || it->second.day < victim->second.day) victim = it;
    }
    if (victim == map.end()) break;
    map.erase(victim);
  }
  return n;
}

const NetworkKnowledge* find_network_knowledge(const EngineState& s, uint64_t network_key) {
  auto it = s.road_knowledge.networks.find(network_key);
  return it == s.road_knowledge.networks.end() ? nullptr : &it->second;
}

// Outcomes are recorded only while the link is up and the network key is both present and known.
std::optional<uint64_t> knowledge_for_recording(const EngineState& s) {
  if (!s.link_up || !s.key_known || !s.network_key) return std::nullopt;
  return s.network_key;
}

void note_direct_probe(EngineState& s, EngineTime now) {
  const auto key = knowledge_for_recording(s);
  if (!key) return;
  touch_network(s, *key, now).direct_probe = now;
  s.road_knowledge.changed = true;
}

// Blocked beats slow and slow beats good, so a road both good and blocked reads as blocked; now is
// not used.
RoadClass classify_key(const NetworkKnowledge* n, const RoadKey& key, EngineTime /*now*/) {
  if (!n) return {};
  // A block outlives its until time: only a works outcome, or a restart that reads the document
  // back after it, lets the road race again.
  for (const auto& b : n->blocked)
    if (b.key == key) return {RoadRating::Blocked, b.until, b.count};
  if (const TimedRoad* slow = first_of(n->slow, key)) return {RoadRating::Slow, slow->time, 0};
  if (n->good && n->good->key == key) return {RoadRating::Good, n->good->time, 0};
  return {};
}

// Without a current network key every road gets the default class.
RoadClass classify_road(const EngineState& s, const EngineRoad& road) {
  if (!s.network_key) return {};
  return classify_key(find_network_knowledge(s, *s.network_key), road_key(road), s.clock.last);
}

// A good road ranks 0 with its time negated, so a good road seen at 5000 ms, keyed (0, -5000),
// sorts before one seen at 3000 ms. Other ratings rank by their enum value with no secondary key.
std::pair<uint8_t, int64_t> road_rank(const RoadClass& c) {
  if (c.rating == RoadRating::Good) return {0, sat_sub(EngineTime{0}, c.time)};
  return {static_cast<uint8_t>(c.rating), 0};
}

std::tuple<uint8_t, int64_t, uint8_t, size_t> plan_order_key(const EngineState& s,
                                                             bool indirect_first, size_t position,
                                                             const EngineRoad& road) {
  const auto [rank, secondary] = road_rank(classify_road(s, road));
  return {rank, secondary, kind_order(road.kind, indirect_first), position};
}

// With no earlier block, or one that ended over a week ago, x is 2000, giving 259,200,000 ×
// log2(2000 / 1587), about 86.5 million ms or a day. Otherwise x is 6000 plus a term growing with
// the earlier block's remaining time, capped at 8000. An earlier block ending exactly now gives x
// = 7587, about 585 million ms or 6.8 days. The cap gives about 605 million ms, just over a week.
EngineTime block_duration(const BlockedRoad* earlier, EngineTime now) {
  double x = 2'000.0;
  if (earlier && sat_add(earlier->until, kWeekMs) > now) {
    const double d = static_cast<double>(sat_sub(earlier->until, now));
    x = std::min(std::min(kBlockBase * std::exp2(d / kBlockScaleMs), 8'000.0) + 6'000.0, 8'000.0);
  }
  const double ms = kBlockScaleMs * std::log2(x / kBlockBase);
  if (std::isnan(ms) || ms <= 0) return 0;
  // Durations too large for int64 become its maximum, and a non-positive or NaN result becomes
  // zero.
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(ms);
}

// before reads the stored knowledge untouched, which may be absent. The ring gets the record only
// when the rating itself changed, so a repeat block that only extends the until time is not
// pushed. The outcome list stops taking records at kMaxOutcomeList.
void record_outcome(EngineState& s, const EngineRoad& road, uint8_t outcome, EngineTime now) {
  const auto network = knowledge_for_recording(s);
  if (!network) return;
  const RoadKey k = road_key(road);
  const RoadClass before = classify_key(find_network_knowledge(s, *network), k, now);
  NetworkKnowledge& n = touch_network(s, *network, now);
  apply_outcome(n, k, outcome, now);
  const RoadClass after = classify_key(&n, k, now);
  s.road_knowledge.changed = true;

  const RoadOutcomeRecord record = outcome_record(s, road, outcome, *network, now);
  const bool changed = before.rating != after.rating;
  // The ring only hears of changes of class; the reports hear of every outcome.
  if (changed) record_ring_push(*s.ring, record);
  if (s.outcomes.size() < kMaxOutcomeList) s.outcomes.push_back(OwnOutcome{record, changed});
}

void record_works(EngineState& s, const EngineRoad& road, EngineTime now) {
  record_outcome(s, road, kOutcomeWorks, now);
}

void record_failure(EngineState& s, const EngineRoad& road, FailureCode code, EngineTime now) {
  const auto c = static_cast<size_t>(code);
  if (c > 5) return;
  record_outcome(s, road, kFailureOutcome[c], now);
}

void record_slow(EngineState& s, const EngineRoad& road, EngineTime now) {
  record_outcome(s, road, kOutcomeSlow, now);
}

// ---- The reach document ----

namespace {

// Floors toward minus infinity, so a time 1 ms before base gives -1 second, not 0.
int64_t host_seconds(EngineTime t, int64_t base) { return floor_div(sat_sub(t, base), 1000); }

json::Json road_entry(const RoadKey& key, int64_t seconds) {
  return json::Json::array({road_text(key), seconds});
}

// u is the network's day counted from base's day, and each block is written as [road, until
// seconds, count]. Fields read but not understood are copied back unchanged, so they survive a
// round trip.
json::Json wire_record(const NetworkKnowledge& n, int64_t base) {
  json::Json r = json::Json::object();
  r["u"] = sat_sub(n.day, floor_div(base, kDayMs));
  if (n.good) r["g"] = road_entry(n.good->key, host_seconds(n.good->time, base));
  if (!n.slow.empty()) {
    json::Json list = json::Json::array();
    for (const auto& e : n.slow) list.push_back(road_entry(e.key, host_seconds(e.time, base)));
    r["s"] = std::move(list);
  }
  if (!n.blocked.empty()) {
    json::Json list = json::Json::array();
    for (const auto& e : n.blocked)
      list.push_back(json::Json::array({road_text(e.key), host_seconds(e.until, base), e.count}));
    r["b"] = std::move(list);
  }
  if (n.direct_probe) r["dt"] = host_seconds(*n.direct_probe, base);
  for (const auto& [name, value] : n.other.items()) r[name] = value;
  return r;
}

// [road text, seconds] and, for blocks, a count; false when the shape is wrong.
struct WireEntry {
  std::optional<RoadKey> key;  // none: the text is not a road text
  int64_t seconds = 0;
  uint32_t count = 0;
};
// Shape errors fail the entry, but a first item that is not a road text still succeeds with no
// key, so callers skip just that entry.
std::optional<WireEntry> read_entry(const json::Json& v, bool with_count) {
  if (!v.is_array() || v.size() != (with_count ? 3u : 2u) || !v[0].is_string()) return std::nullopt;
  const auto seconds = json::as_int64(v[1]);
  if (!seconds) return std::nullopt;
  WireEntry e{parse_road_text(v[0].get_ref<const std::string&>()), *seconds, 0};
  if (with_count) {
    const auto count = json::as_uint64(v[2]);
    if (!count || *count > kMaxCount) return std::nullopt;
    e.count = static_cast<uint32_t>(*count);
  }
  return e;
}

std::optional<std::vector<WireEntry>> read_entries(const json::Json& v, bool with_count) {
  if (!v.is_array()) return std::nullopt;
  std::vector<WireEntry> out;
  for (const auto& item : v) {
    auto e = read_entry(item, with_count);
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

EngineTime stored_time(int64_t seconds, EngineTime now) {
  return std::min(now, sat_mul(seconds, 1000));
}

// u is required and must be unsigned; too large a day is clamped to the int64 maximum, and a null
// dt is skipped. Good and slow entries older than a week and expired blocks are dropped, and
// blocks are cut to end at most a week after now. Any malformed known field fails the whole
// record.
std::optional<NetworkKnowledge> read_wire_record(const json::Json& v, EngineTime now) {
  if (!v.is_object()) return std::nullopt;
  const json::Json* u = nullptr;
  NetworkKnowledge n;
  for (const auto& [name, value] : v.items()) {
    if (name == "u") {
      u = &value;
    } else if (name == "dt") {
      if (value.is_null()) continue;
      const auto dt = json::as_int64(value);
      if (!dt) return std::nullopt;
      n.direct_probe = stored_time(*dt, now);
    } else if (name == "g") {
      const auto e = read_entry(value, false);
      if (!e) return std::nullopt;
      const EngineTime t = stored_time(e->seconds, now);
      if (e->key && sat_sub(now, t) <= kWeekMs) n.good = TimedRoad{*e->key, t};
    } else if (name == "s") {
      const auto list = read_entries(value, false);
      if (!list) return std::nullopt;
      for (const auto& e : *list) {
        const EngineTime t = stored_time(e.seconds, now);
        if (e.key && sat_sub(now, t) <= kWeekMs && n.slow.size() < kMaxListEntries)
          n.slow.push_back(TimedRoad{*e.key, t});
      }
    } else if (name == "b") {
      const auto list = read_entries(value, true);
      if (!list) return std::nullopt;
      for (const auto& e : *list) {
        const EngineTime until = std::min(sat_add(now, kWeekMs), sat_mul(e.seconds, 1000));
        if (e.key && now < until && n.blocked.size() < kMaxListEntries)
          n.blocked.push_back(BlockedRoad{*e.key, until, e.count});
      }
    } else {
      n.other[name] = value;
    }
  }
  const auto day = u ? json::as_uint64(*u) : std::nullopt;
  if (!day) return std::nullopt;
  n.day = *day > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
              ? std::numeric_limits<int64_t>::max()
              : static_cast<int64_t>(*day);
  return n;
}

}  // namespace

// Produces {"v":1,"k":{...}} with one record per network under its sixteen-digit hex key.
std::string write_reach(const EngineState& s) {
  const int64_t base = s.clock.recorded_offset;
  json::Json k = json::Json::object();
  for (const auto& [key, n] : s.road_knowledge.networks)
    k[network_key_text(key)] = wire_record(n, base);
  json::Json doc = json::Json::object();
  doc["v"] = 1;
  doc["k"] = std::move(k);
  return json::dump_line(doc);
}

// Takes either an object with v and k or a two-item array [v, k]; v need only be unsigned. One
// malformed record fails the whole document, while a record under a name that is not a network key
// is checked and then dropped. Beyond kMaxKnownNetworks the networks with the latest day are kept,
// ties in document order.
std::optional<RoadKnowledge> restore_reach(std::string_view document, EngineTime now) {
  auto doc = json::parse(document, kSlotJsonOptions);
  if (!doc) return std::nullopt;
  const json::Json* version = nullptr;
  const json::Json* k = nullptr;
  if (doc->is_array()) {
    if (doc->size() != 2) return std::nullopt;
    version = &(*doc)[0];
    k = &(*doc)[1];
  } else if (doc->is_object()) {
    version = json::first_member(*doc, "v");
    k = json::first_member(*doc, "k");
  }
  if (!version || !json::as_uint64(*version) || !k || !k->is_object()) return std::nullopt;

  struct Restored {
    uint64_t key;
    NetworkKnowledge n;
  };
  std::vector<Restored> kept;
  for (const auto& [name, value] : k->items()) {
    auto n = read_wire_record(value, now);
    if (!n) return std::nullopt;
    if (const auto key = is_network_key_text(name)) kept.push_back({*key, std::move(*n)});
  }
  if (kept.size() > kMaxKnownNetworks) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Restored& a, const Restored& b) { return a.n.day > b.n.day; });
    kept.resize(kMaxKnownNetworks);
  }
  RoadKnowledge out;
  for (auto& r : kept) out.networks[r.key] = std::move(r.n);
  return out;
}

}  // namespace zq::engine
