/*
 * Keeps per-network capability records, an ECH gate and a learnt country, in
 * EngineState::net_caps. Records are found by the text of a network key and capped at
 * kMaxNetCapabilities by dropping the oldest. Changes set capabilities_changed, and
 * write_country_caps turns the whole set into two sorted JSON documents queued as host store
 * writes. The country, taken from the session road or from the network's record, decides whether a
 * direct stream may be kept and reused (stream_trust, remember_probe, capability_accepts);
 * remembered probes are tied to the network generation. The file also picks the road and plan for
 * fetches and masks the policy bits sent in reports.
 */
#include "engine/capabilities.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/report_records.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// Counters saturate at this value instead of wrapping.
constexpr uint32_t kCountMax = std::numeric_limits<uint32_t>::max();
// The countries where a direct or fronted connection is not kept: its reuse would tie later
// requests to a path that may be watched.
constexpr std::string_view kGuardedCountries[] = {"RU"};

// The record of a key, const or not as the state is.
template <typename State>
auto* find_in(State& s, uint64_t key) {
  // Lookup is a linear search by key text; the template serves both const and mutable state.
  const std::string text = network_key_text(key);
  auto it = std::find_if(s.net_caps.begin(), s.net_caps.end(),
                         [&](const NetCapability& c) { return c.key_text == text; });
  return it == s.net_caps.end() ? nullptr : &*it;
}

std::string_view letters_of(const NetCapability& c) { return {c.country.data(), 2}; }

void caps_store_write(EngineState& s, uint8_t slot, uint8_t flag, const std::string& text) {
  // The write is not done here: it is queued as a StoreWrite command in the state's actions, for
  // the host to carry out.
  s.actions.emplace_back(
      HostCommand{command::StoreWrite{slot, flag, Bytes(text.begin(), text.end())}});
}

// The session road's country when the road is current and knows it.
std::optional<std::string_view> session_country(const EngineState& s) {
  const SessionRoad* road = session_road(s);
  if (road && road->country) return std::string_view(*road->country);
  return std::nullopt;
}

// The current network's record when it knows its country.
const NetCapability* network_country_record(const EngineState& s) {
  if (!s.network_key) return nullptr;
  // A record without country_known is treated as absent.
  const NetCapability* cap = find_net_capability(s, *s.network_key);
  return cap && cap->country_known ? cap : nullptr;
}

}  // namespace

NetCapability& net_capability(EngineState& s, std::string_view key_text) {
  for (auto& c : s.net_caps)
    if (c.key_text == key_text) return c;
  // When the list is full, the front record, the oldest inserted, is dropped. The returned
  // reference lasts only until net_caps next changes.
  if (s.net_caps.size() >= kMaxNetCapabilities) s.net_caps.erase(s.net_caps.begin());
  NetCapability fresh;
  fresh.key_text = std::string(key_text);
  return s.net_caps.emplace_back(std::move(fresh));
}

NetCapability* find_net_capability(EngineState& s, uint64_t key) { return find_in(s, key); }

const NetCapability* find_net_capability(const EngineState& s, uint64_t key) {
  return find_in(s, key);
}

EchGate ech_gate_of(const NetCapability& cap) {
  // A negative stored time reads as zero.
  return EchGate{static_cast<uint64_t>(std::max<int64_t>(cap.ech_until, 0)), cap.ech_failures};
}

void set_ech_gate(EngineState& s, uint64_t key, const EchGate& gate) {
  // Times beyond the signed range are stored as INT64_MAX: a gate.until of 2^64 − 1 is kept as
  // 2^63 − 1.
  const auto until = static_cast<int64_t>(
      std::min<uint64_t>(gate.until, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  const NetCapability* held = find_net_capability(s, key);
  // An unchanged gate marks nothing as changed.
  if (held && held->ech_until == until && held->ech_failures == gate.count) return;
  // A first record that holds no gate is nothing to write.
  if (held || gate != EchGate{}) s.capabilities_changed = true;
  // The record is created even for an empty first gate, but then nothing is flagged to be written.
  NetCapability& cap = net_capability(s, network_key_text(key));
  cap.ech_until = until;
  cap.ech_failures = gate.count;
}

void apply_country_rule(EngineState& s) {
  if (!s.network_key) return;
  const auto country = session_country(s);
  // "XX" (no country) and anything else not a country code is never stored.
  if (!country || !is_country_code(*country)) return;
  const NetCapability* held = find_net_capability(s, *s.network_key);
  // Nothing changes when the record already holds these letters.
  if (held && held->country_known && letters_of(*held) == *country) return;
  NetCapability& cap = net_capability(s, network_key_text(*s.network_key));
  cap.country_known = 1;
  cap.country = {(*country)[0], (*country)[1]};
  s.capabilities_changed = true;
}

std::string ech_gate_document(const EngineState& s) {
  json::Json doc = json::Json::object();
  // Only networks with ECH failures appear, each as [failures, until], keyed by network text.
  for (const auto& c : s.net_caps)
    if (c.ech_failures != 0) doc[c.key_text] = json::Json::array({c.ech_failures, c.ech_until});
  return json::dump_sorted_line(doc);
}

std::string net_cc_document(const EngineState& s) {
  json::Json doc = json::Json::object();
  for (const auto& c : s.net_caps)
    if (c.country_known) doc[c.key_text] = std::string(letters_of(c));
  return json::dump_sorted_line(doc);
}

void write_country_caps(EngineState& s) {
  apply_country_rule(s);
  if (!s.capabilities_changed) return;
  // The flag is cleared before the writes are queued. Both documents are always written together:
  // the ECH gate with flag 0 and the country map with flag 1.
  s.capabilities_changed = false;
  caps_store_write(s, kSlotEchGate, 0, ech_gate_document(s));
  caps_store_write(s, kSlotNetCc, 1, net_cc_document(s));
}

void count_new_records(CapCounters& counters, RecordRing& ring) {
  const uint32_t missed =
      record_ring_read_since(ring, counters.cursor, [&](const RoadOutcomeRecord& r) {
        // Records naming a road or outcome outside the table are skipped.
        if (r.road >= counters.counts.size() || r.out >= counters.counts[0].size()) return;
        uint32_t& cell = counters.counts[r.road][r.out];
        if (cell != kCountMax) ++cell;
      });
  // This is a saturating add. With missed at kCountMax − 2 and 5 new misses, kCountMax − missed is
  // 2, which is below 5, so the total stays at kCountMax.
  counters.missed = kCountMax - counters.missed < missed ? kCountMax : counters.missed + missed;
}

bool country_guarded(bool known, std::string_view letters) {
  // An unknown country counts as guarded.
  if (!known) return true;
  return std::find(std::begin(kGuardedCountries), std::end(kGuardedCountries), letters) !=
         std::end(kGuardedCountries);
}

bool current_country_guarded(const EngineState& s) {
  // The session road's country wins. Without it, the network's record decides; with no record at
  // all, the country is unknown and therefore guarded.
  if (const auto country = session_country(s)) return country_guarded(true, *country);
  const NetCapability* cap = s.network_key ? find_net_capability(s, *s.network_key) : nullptr;
  return cap ? country_guarded(cap->country_known != 0, letters_of(*cap))
             : country_guarded(false, {});
}

bool probe_guarded(const EngineState& s) {
  if (const auto country = session_country(s)) return country_guarded(true, *country);
  if (const NetCapability* cap = network_country_record(s))
    return country_guarded(true, letters_of(*cap));
  // Unlike current_country_guarded, an unknown country does not guard a probe.
  return false;
}

bool stream_trust(std::string_view host, const ConnectPlan& plan, bool guarded) {
  const auto row = service::find_service_host(host);
  // find_service_host can return a row for a different host, so only an exact match is trusted;
  // Sess and Storage hosts are never kept.
  if (!row || row->host != host) return false;
  if (row->role() == service::HostRole::Sess || row->role() == service::HostRole::Storage)
    return false;
  // Relay and edge plans are kept whatever the country; any other plan is kept only where the
  // country is not guarded.
  if (std::holds_alternative<PlanRelay>(plan) || std::holds_alternative<PlanEdge>(plan))
    return true;
  return !guarded;
}

bool remember_probe(EngineState& s, uint64_t stream_id, const ConnectPlan& plan,
                    std::string_view host) {
  // Nothing is remembered when streams are off or network_flag is set.
  if (!s.streams_allowed || s.network_flag != 0) return false;
  const auto row = service::find_service_host(host);
  if (!row || !stream_trust(host, plan, probe_guarded(s))) return false;
  // At kMaxRememberedProbes the oldest entry is dropped.
  if (s.remembered_probes.size() >= kMaxRememberedProbes)
    s.remembered_probes.erase(s.remembered_probes.begin());
  // The network generation goes into the key, so a probe from an earlier network fails
  // capability_accepts.
  s.remembered_probes.push_back(RememberedProbe{
      stream_id, PoolKey{std::string(row->host), plan, s.network_generation}, row->index});
  return true;
}

std::optional<RememberedProbe> take_remembered_probe(EngineState& s, size_t index) {
  // An out-of-range index gives nothing; the entry is removed with the others kept in order.
  if (index >= s.remembered_probes.size()) return std::nullopt;
  RememberedProbe out = std::move(s.remembered_probes[index]);
  s.remembered_probes.erase(s.remembered_probes.begin() + static_cast<ptrdiff_t>(index));
  return out;
}

bool capability_accepts(const EngineState& s, const PoolKey& key, bool probe,
                        std::optional<std::string_view> answered_country) {
  if (key.generation != s.network_generation) return false;
  bool guarded = false;
  // Non-probes use the current guard, under which an unknown country guards. A probe uses the
  // country its answer reported when there is one, else probe_guarded.
  if (!probe)
    guarded = current_country_guarded(s);
  else if (answered_country)
    guarded = country_guarded(true, *answered_country);
  else
    guarded = probe_guarded(s);
  return stream_trust(key.host, key.plan, guarded);
}

RoadChoice fetch_road_choice(const EngineState& s, std::string_view host) {
  const SessionRoad* road = session_road(s);
  const RoadRating direct = classify_road(s, EngineRoad{}).rating;
  // Direct is avoided when it rates Slow or Blocked, or when a session road exists that is not
  // direct.
  const bool avoid_direct = direct == RoadRating::Slow || direct == RoadRating::Blocked
                                ? true
                                : road && road->road.kind != RoadKind::Direct;
  if (s.link_up) {
    // With the link up, a CDN-relay session road is used when it yields a plan; otherwise, when
    // direct is avoided, only the first usable catalog relay is tried. Anything else falls back to
    // the direct plan.
    if (road && road->road.kind == RoadKind::CdnRelay) {
      if (auto plan = plan_for_road(s, road->road, host)) return RoadChoice{road->road, *plan};
    } else if (avoid_direct && s.catalog) {
      for (const auto& r : s.catalog->relays) {
        if (!service::relay_is_usable(r)) continue;
        const EngineRoad relay{RoadKind::Relay, r.id};
        if (auto plan = plan_for_road(s, relay, host)) return RoadChoice{relay, *plan};
        break;
      }
    }
  }
  return RoadChoice{EngineRoad{}, direct_plan(s, host)};
}

RoadChoice fetch_road_retry(const EngineState& s, RoadChoice choice, std::string_view host) {
  // A road that has not failed for this host is kept. Otherwise the first candidate road that has
  // not failed and yields a plan replaces it; with none, the original choice stands.
  if (!is_failed_road(s, choice.road, host)) return choice;
  for (const auto& road : candidate_roads(s, false)) {
    if (is_failed_road(s, road, host)) continue;
    if (auto plan = plan_for_road(s, road, host)) return RoadChoice{road, *plan};
  }
  return choice;
}

uint64_t report_road_mask(uint64_t policy_bits) {
  constexpr uint64_t kAlways = 0xf;
  constexpr uint64_t kRoads = (uint64_t{1} << 10) - 1;
  constexpr uint64_t kKept = ((uint64_t{1} << 42) - 1) & ~((uint64_t{1} << 16) - 1);
  // Bits 0–3 are always set. Of the policy bits, 0–9 and 16–41 pass and the rest are cleared. For
  // example, policy bits 0x10400 (bits 10 and 16) give 0x1000F.
  return kAlways | (policy_bits & (kRoads | kKept));
}

}  // namespace zq::engine
