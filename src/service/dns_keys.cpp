/*
 * Reads the control-plane engine's views of a catalog document from its literal JSON. read_view
 * gathers the top-level addrs, fronts and resolvers through the row readers, and read_dns_keys
 * turns any fault into an empty DnsKeys. read_market_engine_members picks one market object, folds
 * its t0 road kinds into bits and turns its ech_first into a flag. A malformed list element is
 * skipped, but a top-level member of the wrong kind empties the whole view.
 */
#include "service/dns_keys.h"

#include <optional>

#include "base/json.h"
#include "service/catalog_read.h"

namespace zq::service {

using namespace catalog_read;  // NOLINT: the readers are this file's vocabulary

namespace {

std::optional<AddrMap> read_addr_map(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  // Assigning into this bytewise-ordered map lets a host given twice keep the value met later; the
  // keys view strings inside `v`, which outlives the loop.
  std::map<std::string_view, const Json*> latest;
  for (const auto& [host, list] : v.get_ref<const Json::object_t&>()) latest[host] = &list;
  AddrMap out;
  for (const auto& [host, list] : latest) {
    // A host whose value is not an array, or whose array holds any non-string, is left out without
    // failing the map: {"a":["x"],"b":["y",3],"c":5} keeps only a.
    if (!list->is_array()) continue;
    std::vector<std::string> addrs;
    bool all_strings = true;
    for (const auto& e : *list) {
      if (!e.is_string()) {
        all_strings = false;
        break;
      }
      addrs.push_back(e.get_ref<const std::string&>());
    }
    if (all_strings) out.emplace(std::string(host), std::move(addrs));
  }
  return out;
}

std::optional<FrontAddrs> read_front_addrs(const Json& v) {
  auto f = Fields::of(v, {"addrs"});
  if (!f) return std::nullopt;
  FrontAddrs fa;
  // An absent addrs leaves the front with an empty map. An addrs that is not an object rejects
  // this front, and read_list then skips it.
  if ((*f)[0] != nullptr) {
    auto addrs = read_addr_map(*(*f)[0]);
    if (!addrs) return std::nullopt;
    fa.addrs = std::move(*addrs);
  }
  return fa;
}

std::optional<ResolverRow> read_resolver_row(const Json& v) {
  auto f = Fields::of(v, {"host", "ips", "path", "ip_san", "markets"});
  if (!f) return std::nullopt;
  ResolverRow r;
  auto host = strict_text((*f)[0]);
  if (!host) return std::nullopt;
  r.host = std::move(*host);
  // Indices 1 and 4 are ips and markets. When either is present it must be an array, else the row
  // is rejected.
  for (size_t i : {size_t{1}, size_t{4}}) {
    const Json* list = (*f)[i];
    if (list != nullptr && !list->is_array()) return std::nullopt;
    (i == 1 ? r.ips : r.markets) = string_elements(list);
  }
  if (const Json* path = (*f)[2]; path != nullptr) {
    if (!path->is_string()) return std::nullopt;
    r.path = path->get_ref<const std::string&>();
  }
  if (const Json* ip_san = (*f)[3]; ip_san != nullptr) {
    if (!ip_san->is_boolean()) return std::nullopt;
    r.ip_san = ip_san->get<bool>();
  }
  return r;
}

template <typename T>
std::optional<std::vector<T>> read_list(const Json* v, std::optional<T> (*read)(const Json&)) {
  std::vector<T> out;
  if (v == nullptr) return out;
  if (!v->is_array()) return std::nullopt;
  // Elements the reader rejects are dropped one at a time, so the list keeps its readable rows;
  // only a value that is not an array fails the list.
  for (const auto& e : *v)
    if (auto r = read(e)) out.push_back(std::move(*r));
  return out;
}

std::optional<DnsKeys> read_view(const Json& doc) {
  auto f = Fields::of(doc, {"addrs", "fronts", "resolvers"}, /*array_form=*/false);
  if (!f) return std::nullopt;
  DnsKeys keys;
  if ((*f)[0] != nullptr) {
    auto addrs = read_addr_map(*(*f)[0]);
    if (!addrs) return std::nullopt;
    keys.addrs = std::move(*addrs);
  }
  auto fronts = read_list((*f)[1], read_front_addrs);
  auto resolvers = read_list((*f)[2], read_resolver_row);
  // A fronts or resolvers value that is not an array fails the whole view, which read_dns_keys
  // then reports as empty.
  if (!fronts || !resolvers) return std::nullopt;
  keys.fronts = std::move(*fronts);
  keys.resolvers = std::move(*resolvers);
  return keys;
}

// The value of a member given exactly once, else nullptr.
const Json* single(const Json& obj, std::string_view name) {
  return json::member_count(obj, name) == 1 ? json::first_member(obj, name) : nullptr;
}

}  // namespace

DnsKeys read_dns_keys(std::string_view document) {
  auto doc = json::parse(document, {.literal = true});
  if (!doc) return {};
  return read_view(*doc).value_or(DnsKeys{});
}

MarketEngineMembers read_market_engine_members(std::string_view document,
                                               std::string_view market_key) {
  MarketEngineMembers out;
  auto doc = json::parse(document, {.literal = true});
  if (!doc) return out;
  const Json* markets = single(*doc, "markets");
  if (markets == nullptr || !markets->is_object()) return out;
  const Json* market = nullptr;
  // The upper-cased key is tried before "default". A market that is present but not an object
  // falls through to "default".
  for (const std::string& name : {ascii_upper(market_key), std::string("default")}) {
    // A repeated market name keeps its later value, as in the catalog.
    const Json* m = json::last_member(*markets, name);
    if (m != nullptr && m->is_object()) {
      market = m;
      break;
    }
  }
  if (market == nullptr) return out;
  if (const Json* t0 = single(*market, "t0"); t0 != nullptr && t0->is_array()) {
    for (const auto& e : *t0) {
      if (!e.is_string()) continue;
      const auto& kind = e.get_ref<const std::string&>();
      // Unknown kinds and non-string entries add nothing; ["front","cdn"] gives 1 | 4 = 5.
      if (kind == "front") out.t0 |= kRoadKindFront;
      if (kind == "relay") out.t0 |= kRoadKindRelay;
      if (kind == "cdn") out.t0 |= kRoadKindCdn;
    }
  }
  // The flag is true for the boolean true, or for a value that json::as_int64 reads as 1; anything
  // else leaves it false.
  if (const Json* first = single(*market, "ech_first"); first != nullptr)
    out.ech_first = (first->is_boolean() && first->get<bool>()) || json::as_int64(*first) == 1;
  return out;
}

}  // namespace zq::service
