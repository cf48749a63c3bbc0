/*
 * Rebuilds the carrier hop document from a connect answer. It plans the dial and relay endpoints,
 * locates the exit hop and its key, and orders the roads: udp dial, then cdn or relay transit,
 * then the forwarding entry hop. When any step fails, the raw exit element from parse_hops is
 * returned instead.
 */
#include "agent/qlink_hop.h"

#include <cstddef>
#include <string>
#include <utility>

#include "agent/connect.h"
#include "base/socket_address.h"
#include "carrier/hop.h"
#include "service/connect.h"

namespace zq::agent {

namespace {

using json::Json;

// Only literal addresses: a host name would make the runtime resolve what the plan dialled.
std::optional<SocketAddr> socket_addr_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return SocketAddr::parse(value.get_ref<const std::string&>());
}

std::optional<SocketAddr> endpoint_of(const Json& hop) {
  if (!hop.is_object()) return std::nullopt;
  const auto it = hop.find("endpoint");
  return it == hop.end() ? std::nullopt : socket_addr_of(*it);
}

Json transit(const SocketAddr& address, uint64_t expires_at) {
  Json t = Json::object();
  t["kind"] = "transit";
  t["addr"] = address.to_string();
  t["expires_at"] = expires_at;
  return t;
}

// A positive integer, else 0: a transit road with a nonsense expiry never expires early.
uint64_t expiry_of(const Json& document) {
  const auto it = document.find("expires_at");
  if (it == document.end()) return 0;
  const std::optional<uint64_t> v = json::as_uint64(*it);
  return v.value_or(0);
}

std::optional<Json> build(const Json& document, uint32_t choice, uint8_t flags,
                          std::string_view answer) {
  // The answer text is reparsed as a connect answer, with status 200 passed in, so the service
  // planner can choose endpoints by `choice`.
  auto parsed = service::parse_connect_answer(200, answer);
  if (!parsed) return std::nullopt;
  auto plan = service::plan_hop_endpoints(parsed->hops, choice, std::nullopt, true);
  if (!plan) return std::nullopt;
  const std::optional<SocketAddr> dial = SocketAddr::parse(plan->endpoint);
  if (!dial) return std::nullopt;
  std::optional<SocketAddr> relay;
  if (plan->relay_endpoint) relay = SocketAddr::parse(*plan->relay_endpoint);

  const auto hops_it = document.find("hops");
  if (hops_it == document.end() || !hops_it->is_array() || hops_it->empty()) return std::nullopt;
  const Json& hops = *hops_it;
  // The exit is the first hop that is_exit_hop accepts, else the last hop.
  size_t exit_index = hops.size() - 1;
  for (size_t i = 0; i < hops.size(); ++i) {
    if (carrier::is_exit_hop(hops[i])) {
      exit_index = i;
      break;
    }
  }
  const Json& exit = hops[exit_index];
  if (!exit.is_object()) return std::nullopt;
  const auto pubkey = exit.find("pubkey");
  if (pubkey == exit.end() || !pubkey->is_string()) return std::nullopt;
  const uint64_t expires_at = expiry_of(document);

  Json endpoints = Json::array();
  Json udp = Json::object();
  udp["kind"] = "udp";
  udp["addr"] = dial->to_string();
  // Only with the flag: the udp road is marked relay-sourced when some other hop lists the dial
  // address as its endpoint.
  if (flags & kHopRelaySource) {
    for (size_t i = 0; i < hops.size(); ++i) {
      if (i != exit_index && endpoint_of(hops[i]) == dial) {
        udp["source"] = "relay";
        break;
      }
    }
  }
  endpoints.push_back(std::move(udp));

  const auto carrier_it = exit.find("carrier");
  const Json* url = nullptr;
  if (carrier_it != exit.end() && carrier_it->is_object()) {
    const auto u = carrier_it->find("url");
    if (u != carrier_it->end()) url = &*u;
  }
  if (url) {
    Json cdn = Json::object();
    cdn["kind"] = "cdn";
    cdn["url"] = *url;
    endpoints.push_back(std::move(cdn));
    // A cdn road replaces the relay's transit road. With the relay cleared, the entry hop below is
    // no longer compared against it.
    relay.reset();
  } else if (relay) {
    endpoints.push_back(transit(*relay, expires_at));
  }

  // The entry is hop 0 unless the exit sits there, in which case it is hop 1. A one-element list
  // has no entry.
  const size_t entry_index = exit_index == 0 ? 1 : 0;
  if (entry_index < hops.size()) {
    const Json& entry = hops[entry_index];
    const auto fwd = entry.is_object() ? entry.find("fwd") : entry.end();
    const bool forwards =
        entry.is_object() && fwd != entry.end() && fwd->is_boolean() && fwd->get<bool>();
    const std::optional<SocketAddr> at = forwards ? endpoint_of(entry) : std::nullopt;
    // The entry is added only if its endpoint is a literal address that differs from the dial and
    // any remaining relay, so no road is listed twice.
    if (at && at != dial && at != relay) endpoints.push_back(transit(*at, expires_at));
  }

  Json out = Json::object();
  out["pubkey"] = *pubkey;
  out["endpoints"] = std::move(endpoints);
  return out;
}

}  // namespace

std::optional<json::Json> qlink_hop_from_connect(std::string_view answer, uint32_t choice,
                                                 uint8_t flags) {
  auto document = json::parse(answer);
  if (!document) return std::nullopt;
  if (auto hop = build(*document, choice, flags, answer)) return hop;
  // Any failure in build falls back to the answer's raw exit element, and gives none when there is
  // no such element.
  return parse_hops(answer);
}

}  // namespace zq::agent
