// Which roads reach the service's hosts from this network, in which order, and the plan that
// carries one host's request over one road.
#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/fnv1a64.h"
#include "crypto/ech_config.h"
#include "engine/engine_internal.h"
#include "engine/road_knowledge.h"
#include "service/access_edge.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// Fronts beyond the first eight usable ones in catalog order match no road when front plans are
// built or ECH is decided.
constexpr size_t kUsableFronts = 8;
// At most two fronts, two relays and two access edges join the direct road in candidate_roads.
constexpr size_t kCandidatesPerKind = 2;
// road_plans hands back at most two plans for the session host.
constexpr size_t kMaxPlans = 2;
// road_plans keeps choices for at most sixteen ids, erasing from the start of the cache beyond
// that.
constexpr size_t kPlanCacheSize = 16;

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first usable fronts in catalog order; fronts past them are never used.
std::vector<const service::Front*> usable_fronts(const service::Catalog& c, size_t limit) {
  std::vector<const service::Front*> out;
  for (const auto& f : c.fronts) {
    if (out.size() == limit) break;
    if (service::front_is_usable(f)) out.push_back(&f);
  }
  return out;
}

// Unlike usable_fronts there is no limit: every usable relay, in catalog order.
std::vector<const service::Relay*> usable_relays(const service::Catalog& c) {
  std::vector<const service::Relay*> out;
  for (const auto& r : c.relays)
    if (service::relay_is_usable(r)) out.push_back(&r);
  return out;
}

// The session road's country wins over the country learned for the network; with neither known the
// network is not hostile. "RU" always counts as hostile, and any other code only when the catalog
// lists it, both compared without case.
bool network_hostile(const EngineState& s, const service::Catalog& c) {
  std::optional<std::string> country;
  if (const SessionRoad* road = session_road(s); road && road->country) country = road->country;
  if (!country) country = network_country(s);
  if (!country) return false;
  if (equal_ascii_nocase(*country, "RU")) return true;
  return std::any_of(c.ech_hostile.begin(), c.ech_hostile.end(),
                     [&](const std::string& code) { return equal_ascii_nocase(code, *country); });
}

// API, session and catalog hosts always qualify, as does any host named as api or sess by the
// first eight usable fronts. Report, sync and route hosts qualify only when the catalog's
// ech_extra lists "report", "sync" or "route"; anything else does not.
bool ech_qualifies(const service::Catalog& c, std::string_view host) {
  using service::HostRole;
  const auto row = service::find_service_host(host);
  if (row) {
    const HostRole role = row->role();
    if (role == HostRole::Api || role == HostRole::Sess || role == HostRole::Catalog) return true;
  }
  for (const auto* f : usable_fronts(c, kUsableFronts))
    if (f->api == host || f->sess == host) return true;
  if (!row) return false;
  std::string_view name;
  switch (row->role()) {
    case HostRole::Report:
      name = "report";
      break;
    case HostRole::Sync:
      name = "sync";
      break;
    case HostRole::Route:
      name = "route";
      break;
    default:
      return false;
  }
  return std::find(c.ech_extra.begin(), c.ech_extra.end(), name) != c.ech_extra.end();
}

// front_slot picks the front's field: 0 api, 1 sess, 2 report, 3 sync, any other route; the three
// optional fields must also pass allowed_front_host. A road id not among the first eight usable
// fronts gives no plan.
std::optional<ConnectPlan> front_plan(const EngineState& s, const EngineRoad& road,
                                      std::string_view host) {
  const auto row = service::find_service_host(host);
  if (!row || row->front_slot == service::kNoFrontSlot) return std::nullopt;
  for (const auto* f : usable_fronts(*s.catalog, kUsableFronts)) {
    if (f->id != road.id) continue;
    switch (row->front_slot) {
      case 0:
        return PlanFront{f->api};
      case 1:
        return PlanFront{f->sess};
      default: {
        const std::optional<std::string>& field = row->front_slot == 2   ? f->report
                                                  : row->front_slot == 3 ? f->sync
                                                                         : f->route;
        if (auto allowed = service::allowed_front_host(field)) return PlanFront{*allowed};
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<ConnectPlan> relay_plan(const EngineState& s, const EngineRoad& road,
                                      std::string_view host) {
  const auto target = service::service_host_port(host);
  if (!target) return std::nullopt;
  for (const auto* relay : usable_relays(*s.catalog)) {
    if (relay->id != road.id) continue;
    PlanRelay plan;
    // The socket goes to the relay's IPv4 address, else its IPv6 address, else its host name,
    // while TLS always names the host name.
    plan.address = relay->ip4   ? std::string(*relay->ip4)
                   : relay->ip6 ? std::string(*relay->ip6)
                                : relay->hostname;
    plan.tls_name = relay->hostname;
    plan.connect_target = std::string(*target);
    if (const auto pin = service::relay_pin(*relay)) plan.pin = base64_encode(*pin);
    plan.port = relay->port;
    return plan;
  }
  return std::nullopt;
}

// The relay in front of an edge: its host name and pin, by the first rule that applies.
std::optional<std::pair<std::string, std::string>> edge_relay(const EngineState& s,
                                                              const service::AccessEdge& edge) {
  auto from_relay =
      [](const service::Relay* r) -> std::optional<std::pair<std::string, std::string>> {
    const auto pin = service::relay_pin(*r);
    if (!pin) return std::nullopt;
    return std::pair{r->hostname, base64_encode(*pin)};
  };
  if (s.catalog && edge.relay) {
    for (const auto* r : usable_relays(*s.catalog))
      if (r->id == *edge.relay) return from_relay(r);
  }
  if (edge.relay_host && edge.pin) return std::pair{*edge.relay_host, *edge.pin};
  if (s.catalog && !edge.relay) {
    const auto relays = usable_relays(*s.catalog);
    if (!relays.empty()) return from_relay(relays.front());
  }
  return std::nullopt;
}

// The first edge whose host hashes to the road id decides; when its relay cannot be found the plan
// is none, and later edges are not tried.
std::optional<ConnectPlan> edge_plan(const EngineState& s, const EngineRoad& road,
                                     std::string_view host) {
  const auto target = service::service_host_port(host);
  if (!target) return std::nullopt;
  for (const auto& edge : s.access_edges) {
    if (edge_road_id(edge.host) != road.id) continue;
    const auto relay = edge_relay(s, edge);
    if (!relay) return std::nullopt;
    return PlanEdge{edge.host, edge.path, relay->first, std::string(*target), relay->second};
  }
  return std::nullopt;
}

}  // namespace

// While the link is up, a session road from another network generation is ignored; with the link
// down it is returned whatever its generation.
const SessionRoad* session_road(const EngineState& s) {
  if (!s.session_road) return nullptr;
  if (s.link_up && s.session_road->generation != s.network_generation) return nullptr;
  return &*s.session_road;
}

std::optional<std::string> network_country(const EngineState& s) {
  if (!s.network_key) return std::nullopt;
  const NetCapability* cap = find_net_capability(s, *s.network_key);
  if (!cap || !cap->country_known) return std::nullopt;
  return std::string(cap->country.data(), cap->country.size());
}

std::optional<std::string_view> service_host_name(std::string_view host) {
  if (const auto row = service::find_service_host(host)) return row->host;
  return std::nullopt;
}

bool same_road(const EngineRoad& a, const EngineRoad& b) {
  return a.kind == b.kind && (a.kind == RoadKind::Direct || a.id == b.id);
}

// Hosts are compared under the service table's spelling, so a host outside the table is never
// failed; direct roads match whatever their id.
bool is_failed_road(const EngineState& s, const EngineRoad& road, std::string_view host) {
  const auto name = service_host_name(host);
  return name &&
         std::any_of(s.failed_roads.begin(), s.failed_roads.end(), [&](const FailedRoad& f) {
           return f.host == *name && same_road(f.road, road);
         });
}

// The road id is the FNV-1a 64-bit hash of the edge host, written most significant byte first as
// hex.
std::string edge_road_id(std::string_view edge_host) {
  const uint64_t h = fnv1a64(edge_host);
  std::array<uint8_t, 8> be{};
  for (size_t i = 0; i < be.size(); ++i) be[i] = static_cast<uint8_t>(h >> (56 - 8 * i));
  return hex_encode(be);
}

// The catalog's ECH list is returned only when it is present, non-empty, decodes from base64,
// holds a config crypto accepts, the host qualifies and the network is not hostile. The returned
// text is the catalog's base64, not the decoded bytes.
std::optional<std::string> ech_config_for(const EngineState& s, std::string_view host) {
  if (!s.catalog) return std::nullopt;
  const service::Catalog& c = *s.catalog;
  const bool hostile = network_hostile(s, c);
  if (!c.ech || c.ech->empty()) return std::nullopt;
  const auto list = base64_decode(*c.ech);
  // A list holding nothing this client can use would give the connection no ECH either.
  if (!list || !crypto::usable_ech_configs(*list)) return std::nullopt;
  if (!ech_qualifies(c, host) || hostile) return std::nullopt;
  return *c.ech;
}

ConnectPlan direct_plan(const EngineState& s, std::string_view host) {
  return PlanDirect{std::string(host), ech_config_for(s, host).has_value()};
}

// Front and relay roads need a catalog; edge roads come from access_edges alone.
std::optional<ConnectPlan> plan_for_road(const EngineState& s, const EngineRoad& road,
                                         std::string_view host) {
  switch (road.kind) {
    case RoadKind::Direct:
      return direct_plan(s, host);
    case RoadKind::Front:
      return s.catalog ? front_plan(s, road, host) : std::nullopt;
    case RoadKind::Relay:
      return s.catalog ? relay_plan(s, road, host) : std::nullopt;
    case RoadKind::CdnRelay:
      return edge_plan(s, road, host);
  }
  return std::nullopt;
}

// Starts with the direct road, adds catalog fronts, relays and edges, drops blocked roads, and
// sorts the rest by plan_order_key. With narrow set, relays join only when network_flag is 0 and
// either the route hints ask for relays or the shared relay record is rated good. Edges join
// likewise, when the hints ask for relays or any edge is rated good.
std::vector<EngineRoad> candidate_roads(const EngineState& s, bool narrow) {
  std::vector<EngineRoad> roads{EngineRoad{}};
  const bool use_relay = s.route_hints.use_relay;
  auto working = [&](const EngineRoad& r) {
    return classify_road(s, r).rating == RoadRating::Good;
  };
  if (s.catalog) {
    for (const auto* f : usable_fronts(*s.catalog, kCandidatesPerKind))
      roads.push_back(EngineRoad{RoadKind::Front, f->id});
    const bool relays_wanted =
        !narrow || (s.network_flag == 0 &&
                    (use_relay || (s.network_key && working(EngineRoad{RoadKind::Relay, {}}))));
    if (relays_wanted) {
      const auto relays = usable_relays(*s.catalog);
      for (size_t i = 0; i < relays.size() && i < kCandidatesPerKind; ++i)
        roads.push_back(EngineRoad{RoadKind::Relay, relays[i]->id});
    }
  }
  std::vector<EngineRoad> edges;
  for (const auto& e : s.access_edges)
    edges.push_back(EngineRoad{RoadKind::CdnRelay, edge_road_id(e.host)});
  bool edges_wanted = true;
  if (narrow)
    edges_wanted =
        s.network_flag == 0 && (use_relay || std::any_of(edges.begin(), edges.end(), working));
  if (edges_wanted) {
    // Edges are ranked best rated first, ties in access_edges order, before the two-per-kind cut.
    std::stable_sort(edges.begin(), edges.end(), [&](const EngineRoad& a, const EngineRoad& b) {
      return road_rank(classify_road(s, a)) < road_rank(classify_road(s, b));
    });
    for (size_t i = 0; i < edges.size() && i < kCandidatesPerKind; ++i) roads.push_back(edges[i]);
  }

  auto blocked = [&](const EngineRoad& r) {
    return classify_road(s, r).rating == RoadRating::Blocked;
  };
  // When every road is blocked all are kept, so the list never empties.
  if (!std::all_of(roads.begin(), roads.end(), blocked)) std::erase_if(roads, blocked);
  const bool nothing_known = std::all_of(roads.begin(), roads.end(), [&](const EngineRoad& r) {
    return classify_road(s, r).rating == RoadRating::Unrated;
  });
  const auto api_host = service::service_host(service::HostRole::Api).host;
  // Indirect roads go first only when no road has a rating yet, a catalog exists and the hints ask
  // for relays. The hints must also either not put ECH first, or the API host must have no usable
  // ECH config.
  const bool relay_first = nothing_known && s.catalog && use_relay &&
                           (!s.route_hints.ech_first || !ech_config_for(s, api_host));
  // Keys sort by rating, then most recent good first, then kind order, then position, so equal
  // keys keep the order built above.
  std::vector<std::pair<std::tuple<uint8_t, int64_t, uint8_t, size_t>, EngineRoad>> keyed;
  for (size_t i = 0; i < roads.size(); ++i)
    keyed.emplace_back(plan_order_key(s, relay_first, i, roads[i]), roads[i]);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  roads.clear();
  for (auto& [key, road] : keyed) roads.push_back(std::move(road));
  return roads;
}

// The session road, when current, is tried first, then the wide candidate list. Edge roads,
// repeats under same_road and roads with no plan for the session host are skipped without using
// one of the two places. The choices are cached under id with the network generation, and only the
// plans go out in the RoadPlans event.
void road_plans(EngineState& s, uint64_t id) {
  std::vector<EngineRoad> candidates;
  if (const SessionRoad* road = session_road(s)) candidates.push_back(road->road);
  const auto more = candidate_roads(s, false);
  candidates.insert(candidates.end(), more.begin(), more.end());
  const auto sess = service::service_host(service::HostRole::Sess).host;
  std::vector<RoadChoice> taken;
  for (const auto& road : candidates) {
    if (taken.size() == kMaxPlans) break;
    // An edge plan needs the edge's path on every request: the session's own roads cannot.
    if (road.kind == RoadKind::CdnRelay) continue;
    if (std::any_of(taken.begin(), taken.end(),
                    [&](const RoadChoice& c) { return same_road(c.road, road); }))
      continue;
    if (auto plan = plan_for_road(s, road, sess)) taken.push_back(RoadChoice{road, *plan});
  }
  std::vector<ConnectPlan> plans;
  for (const auto& c : taken) plans.push_back(c.plan);
  s.plan_cache[id] = PlanCacheEntry{s.network_generation, std::move(taken), {}};
  while (s.plan_cache.size() > kPlanCacheSize) s.plan_cache.erase(s.plan_cache.begin());
  s.actions.emplace_back(EngineEvent{event::RoadPlans{id, std::move(plans)}});
}

service::ApiRequest api_get_request(service::HostRole role, std::string_view path) {
  return service::ApiRequest{
      "GET", std::string(service::service_host(role).host), std::string(path), {}, {}};
}

}  // namespace zq::engine
