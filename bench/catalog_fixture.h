// A catalog at its largest (about 1 MiB: 2,000 locations with relays, fronts, markets and
// keys), shared by the benchmarks that read or install one.
#pragma once

#include <fmt/format.h>

#include <string>

namespace zq::bench {

// The same text comes back on every call, because every value comes from the loop index through
// fixed moduli. The sections are written in this order: 2,000 locations, 100 epochs, 400 relays,
// 200 fronts, 50 markets, ten report keys, 60 observation keys, 1,000 address entries and one
// resolver. Each element after the first is preceded by a comma, and `{{` and `}}` are fmt's
// escaped braces.
inline std::string generated_catalog() {
  std::string out = R"({"generated_at":1787443200,"expires_at":1788048000,"locations":[)";
  // For example, i = 28 gives "loc-28" with city_code "c28", country "CC", "Country 28", tier
  // "pro" (28 % 3 is 1), max_hops 2, load and fill "0.8", priority 0, lat 28.25 and lon -28.5.
  for (int i = 0; i < 2000; ++i) {
    out += fmt::format(
        R"({}{{"id":"loc-{}","city":"City {}","city_code":"c{}","country":"C{}","country_name":)"
        R"("Country {}","continent":"EU","continent_name":"Europe","min_tier":"{}","status":"live",)"
        R"("max_hops":{},"load":0.{},"load_detail":{{"cpu":0.2,"net":0.3,"fill":0.{}}},"priority":{},)"
        R"("tags":["fast","p2p","stream"],"transports":["udp","tcp","ws"],"lat":{}.25,"lon":-{}.5,)"
        R"("unreach_cc":["ru","cn"]}})",
        i ? "," : "", i, i, i % 100, static_cast<char>('A' + i % 26), i % 50,
        i % 3 == 0   ? "free"
        : i % 3 == 1 ? "pro"
                     : "premium",
        1 + i % 3, i % 10, i % 10, i % 7, i % 90, i % 180);
  }
  out += R"(],"epochs":[)";
  for (int i = 0; i < 100; ++i)
    out += fmt::format(
        R"({}{{"id":"ep-{}","tier":"pro","spki":"{}","started_at":{},"expires_at":{}}})",
        i ? "," : "", i, std::string(392, 'M'), 1787000000 + i, 1790000000 + i);
  out += R"(],"relays":[)";
  // Each relay's pin is 43 'A' characters followed by "=". Its ip4 ends in i % 250, so addresses
  // repeat across the 400 relays.
  for (int i = 0; i < 400; ++i)
    out += fmt::format(
        R"({}{{"id":"relay-{}","hostname":"relay{}.example.net","port":443,"ip4":"192.0.2.{}",)"
        R"("ip6":null,"protocol":"https-connect","tls_spki_pin":"{}=","status":"live",)"
        R"("label":"Relay {}","country":"SE"}})",
        i ? "," : "", i, i, i % 250, std::string(43, 'A'), i);
  out += R"(],"fronts":[)";
  // Each front maps its own api hostname to a single address ending in i.
  for (int i = 0; i < 200; ++i)
    out += fmt::format(
        R"({}{{"id":"front-{}","api":"api{}.front.example","sess":"sess{}.front.example",)"
        R"("report":"r.front.example","addrs":{{"api{}.front.example":["198.51.100.{}"]}}}})",
        i ? "," : "", i, i, i, i, i);
  out += R"(],"markets":{)";
  // All 50 markets carry the same policy and differ only in their names, "M0" to "M49".
  for (int i = 0; i < 50; ++i)
    out += fmt::format(
        R"({}"M{}":{{"obfuscation":"required","padding":"random","port_rotation_secs":600,)"
        R"("transports":["udp","tcp"],"pq_psk":true,"mtu_ladder":false,"use_relay":true,"hops":2,)"
        R"("t0":["front","cdn"],"ech_first":true}})",
        i ? "," : "", i);
  // The ech value and the small string lists are fixed literals shared by every call.
  out += R"(},"ech":"AEX+DQBBAQAgACA","smart_avoid_cc":["ru","cn","ir"],"ech_hostile":["a"],)"
         R"("ech_extra":["b"],"report_keys":[)";
  for (int i = 0; i < 10; ++i)
    out += fmt::format(R"({}{{"id":"rk-{}","spki":"MCow","started_at":0,"expires_at":2000000000}})",
                       i ? "," : "", i);
  out += R"(],"report_policy":{"max_per_day":4},"evidence_policy":{"v":1,"roads":["udp","tcp"],)"
         R"("slices":"on","v2":true,"hint":true,"lane_s":["a"]},"obs_keys":[)";
  for (int i = 0; i < 60; ++i)
    out += fmt::format(R"({}{{"id":"obs-d{}","pub":"{}","d":{},"test":false}})", i ? "," : "",
                       20000 + i, std::string(44, 'k'), 20000 + i);
  out += R"(],"label_keys":[],"addrs":{)";
  // Each of the 1,000 hosts gets an IPv4-form and an IPv6-form string, both built from the index
  // i.
  for (int i = 0; i < 1000; ++i)
    out +=
        fmt::format(R"({}"host{}.example":["192.0.2.{}","2001:db8::{}"])", i ? "," : "", i, i, i);
  out += R"(},"resolvers":[{"host":"dns.example","ips":["192.0.2.53"],"markets":["RU"]}]})";
  return out;
}

}  // namespace zq::bench
