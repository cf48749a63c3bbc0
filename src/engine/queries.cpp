// What a host may read of the engine between steps. Every query takes the state as const: the
// host hands the engine inputs and reads these, so only the engine's step writes its state.
#include "base/text.h"
#include "engine/capabilities.h"
#include "engine/engine.h"
#include "engine/race.h"
#include "service/access_edge.h"

namespace zq::engine {

// Hands over every queued action and leaves the queue empty, so each action is taken once.
std::deque<EngineAction> engine_take_actions(EngineState& state) {
  return std::exchange(state.actions, {});
}

// Works on a copy, counting new records from the state's own ring or else the process-wide one, so
// the state stays unchanged.
CapCounters engine_evidence_counts(const EngineState& state) {
  CapCounters counters = state.caps;
  count_new_records(counters, state.ring ? *state.ring : RecordRing::process());
  return counters;
}

// Returns 2 when slices are off, the hint switch is off, no slice is held, or the network key is
// missing or differs from the hint's. Otherwise it returns 1 for a policed or non-udp-first slice,
// then 0 when fam_first is v4 and 2 otherwise.
uint8_t engine_route_status(const EngineState& e) {
  if (e.report.slices != SlicesMode::On || !e.route_hints.switch_on || !e.hint.slice ||
      !e.network_key || *e.network_key != e.hint.network_key)
    return 2;
  const HintSlice& h = *e.hint.slice;
  if (h.udp_policed || (!h.t0.empty() && h.t0.front() != "udp")) return 1;
  return h.fam_first == "v4" ? 0 : 2;
}

ResolverSnapshot engine_resolver_snapshot(const EngineState& e) {
  ResolverSnapshot snap;
  for (const auto& [host, addrs] : e.dns_keys.addrs) snap.pinned.emplace_back(host, addrs);
  for (const auto& row : e.dns_keys.resolvers) {
    // A resolver is left out when its path lacks a slash, its host is empty or not a valid DNS
    // name, or none of its addresses parse.
    if (row.path.find('/') == std::string::npos || row.host.empty()) continue;
    if (!service::valid_dns_name(row.host)) continue;
    SnapshotResolver r{row.host, {}, row.path, row.markets, row.ip_san};
    for (const auto& text : row.ips)
      if (auto ip = IpAddress::parse(text)) r.addresses.push_back(*ip);
    if (r.addresses.empty()) continue;
    snap.resolvers.push_back(std::move(r));
  }
  snap.market = ascii_lower(e.market_code);
  for (const auto& edge : e.access_edges) snap.edge_hosts.push_back(edge.host);
  return snap;
}

uint64_t engine_directory_generation(const EngineState& state) {
  return state.directory_generation;
}

EchGate engine_ech_gate(const EngineState& state) {
  if (!state.network_key) return {};
  const NetCapability* cap = find_net_capability(state, *state.network_key);
  return cap ? ech_gate_of(*cap) : EchGate{};
}

std::optional<std::string> engine_current_country(const EngineState& state) {
  auto [code, known] = current_country_code(state, "");
  if (!known) return std::nullopt;
  return code;
}

}  // namespace zq::engine
