// svcmodel catalog FILE: the parsed catalog as one JSON line, fields in the document's order;
// "cp.bad_request" and exit status 1 when the document is rejected.
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "base/json.h"
#include "drivers/svcmodel.h"
#include "service/catalog.h"

namespace zq::svcmodel {
namespace {

using json::Json;
using namespace zq::service;  // NOLINT: the records are what this file prints

// A float as the shortest text that reads back to it, so 0.2f prints as 0.2.
Json float_json(float f) { return Json(std::stod(fmt::format("{}", f))); }

// An empty optional becomes JSON null and a set one becomes its value, so a missing field still
// appears as a key instead of being dropped.
template <typename T>
Json optional(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Keys are assigned one by one in a fixed sequence. The tier is printed by name through tier_name
// rather than as a number, and the load floats go through float_json so they print in their short
// form.
Json to_json(const Location& l) {
  Json j = Json::object();
  j["id"] = l.id;
  j["city"] = l.city;
  j["city_code"] = l.city_code;
  j["country"] = l.country;
  j["country_name"] = l.country_name;
  j["continent"] = l.continent;
  j["continent_name"] = l.continent_name;
  j["min_tier"] = tier_name(l.min_tier);
  j["status"] = l.status;
  j["max_hops"] = l.max_hops;
  j["load"] = float_json(l.load);
  // A missing load breakdown prints as null. A present one becomes an object of three floats, each
  // shortened the same way as load.
  j["load_detail"] = l.load_detail ? Json{{"cpu", float_json(l.load_detail->cpu)},
                                          {"net", float_json(l.load_detail->net)},
                                          {"fill", float_json(l.load_detail->fill)}}
                                   : Json(nullptr);
  j["priority"] = l.priority;
  j["tags"] = l.tags;
  j["transports"] = l.transports;
  j["lat"] = optional(l.lat);
  j["lon"] = optional(l.lon);
  j["unreach_cc"] = l.unreach_cc;
  return j;
}

// As with locations, the tier is written by name.
Json to_json(const Epoch& e) {
  return {{"id", e.id},
          {"tier", tier_name(e.tier)},
          {"spki", e.spki},
          {"started_at", e.started_at},
          {"expires_at", e.expires_at}};
}

Json to_json(const ReportKey& k) {
  return {
      {"id", k.id}, {"spki", k.spki}, {"started_at", k.started_at}, {"expires_at", k.expires_at}};
}

// Each optional relay field prints as null when unset, so every relay object carries the same set
// of keys.
Json to_json(const Relay& r) {
  return {{"id", r.id},
          {"hostname", r.hostname},
          {"port", r.port},
          {"ip4", optional(r.ip4)},
          {"ip6", optional(r.ip6)},
          {"protocol", r.protocol},
          {"tls_spki_pin", optional(r.tls_spki_pin)},
          {"status", r.status},
          {"label", optional(r.label)},
          {"country", optional(r.country)}};
}

Json to_json(const Front& f) {
  return {{"id", f.id},
          {"api", f.api},
          {"sess", f.sess},
          {"report", optional(f.report)},
          {"sync", optional(f.sync)},
          {"route", optional(f.route)}};
}

Json to_json(const Market& m) {
  return {{"obfuscation", m.obfuscation},
          {"padding", m.padding},
          {"port_rotation_secs", m.port_rotation_secs},
          {"transports", m.transports},
          {"pq_psk", m.pq_psk},
          {"mtu_ladder", m.mtu_ladder},
          {"use_relay", m.use_relay},
          {"hops", m.hops}};
}

Json to_json(const ObsKey& k) {
  return {{"id", k.id}, {"pub", k.pub}, {"d", k.d}, {"test", k.test}};
}

Json to_json(const LabelKey& k) { return {{"id", k.id}, {"pub", k.pub}}; }

// Each element is converted by the to_json overload that matches T. An empty vector yields []
// rather than null.
template <typename T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(to_json(i));
  return out;
}

Json to_json(const Catalog& c) {
  Json j = Json::object();
  j["generated_at"] = c.generated_at;
  j["expires_at"] = c.expires_at;
  j["locations"] = list(c.locations);
  j["epochs"] = list(c.epochs);
  j["relays"] = list(c.relays);
  j["fronts"] = list(c.fronts);
  Json markets = Json::object();
  // Markets become one object keyed by market name, in the order the map iterates.
  for (const auto& [name, m] : c.markets) markets[name] = to_json(m);
  j["markets"] = markets;
  j["ech"] = optional(c.ech);
  j["smart_avoid_cc"] = c.smart_avoid_cc;
  j["ech_hostile"] = c.ech_hostile;
  j["ech_extra"] = c.ech_extra;
  j["report_keys"] = list(c.report_keys);
  const auto& p = c.report_policy;
  j["report_policy"] = {{"max_per_day", p.max_per_day},
                        {"min_age_s", p.min_age_s},
                        {"jitter_s", p.jitter_s},
                        {"batch_records", p.batch_records}};
  // The evidence policy is optional. It prints as null when absent and as a five-field object when
  // present.
  if (const auto& e = c.evidence_policy) {
    j["evidence_policy"] = {{"roads", e->roads},
                            {"lane_s", e->lane_s},
                            {"slices", e->slices},
                            {"v2", e->v2},
                            {"hint", e->hint}};
  } else {
    j["evidence_policy"] = nullptr;
  }
  j["obs_keys"] = list(c.obs_keys);
  j["label_keys"] = list(c.label_keys);
  return j;
}

// Exits 2 on a wrong argument count or an unreadable file (read_input has already reported it on
// standard error). Exits 1 when the catalog is rejected, and 0 after printing the catalog as one
// JSON line.
int run_catalog(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: svcmodel catalog FILE\n", stderr);
    return 2;
  }
  auto text = read_input(args[0]);
  if (!text) return 2;
  auto catalog = parse_catalog(*text);
  if (!catalog) {
    // The rejection code goes to standard output, not to standard error, so a test can compare it
    // just like a successful result.
    std::puts("cp.bad_request");
    return 1;
  }
  std::puts(json::dump_line(to_json(*catalog)).c_str());
  return 0;
}

[[maybe_unused]] const bool catalog_added = add_subcommands({
    {"catalog", "catalog FILE", run_catalog},
});

}  // namespace
}  // namespace zq::svcmodel
