// The records of the catalog's lists: exit locations with their load breakdown, ticket epochs,
// report-token keys, transit relays and fronting entries. Each reader takes one JSON value of
// its list (an object, or an array of the field values in table order) and answers the record,
// or none when the record does not read; the list readers drop those. A strict field must hold
// its JSON type or the record does not read; a lenient field reads a value of the wrong kind as
// its fallback. A listed field given twice in the object form drops the record; unknown members
// are ignored. Plain values; nothing here logs or keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "service/tier.h"

namespace zq::service {

// Each value finite and within 0.0 to 1.0.
struct LoadDetail {
  float cpu = 0;
  float net = 0;
  float fill = 0;
  bool operator==(const LoadDetail&) const = default;
};

struct Location {
  std::string id;
  std::string city;
  std::string city_code;
  std::string country;
  std::string country_name;
  std::string continent;
  std::string continent_name;
  Tier min_tier = Tier::Free;
  std::string status;  // "live" marks a location in service
  uint8_t max_hops = 1;
  float load = 0;
  std::optional<LoadDetail> load_detail;
  int32_t priority = 0;
  std::vector<std::string> tags;
  std::vector<std::string> transports;
  std::optional<double> lat;
  std::optional<double> lon;
  std::vector<std::string> unreach_cc;  // two upper-case ASCII letters each
  bool operator==(const Location&) const = default;
};

struct Epoch {
  std::string id;
  Tier tier = Tier::Free;
  std::string spki;  // base64 of a DER SubjectPublicKeyInfo, decoded only when a ticket is asked
  int64_t started_at = 0;
  int64_t expires_at = 0;
  bool operator==(const Epoch&) const = default;
};

struct ReportKey {
  std::string id;
  std::string spki;  // decoded only when a report token is made
  int64_t started_at = 0;
  int64_t expires_at = 0;  // serves t when started_at <= t < expires_at
  bool operator==(const ReportKey&) const = default;
};

struct Relay {
  std::string id;
  std::string hostname;
  uint16_t port = 0;
  std::optional<std::string> ip4;
  std::optional<std::string> ip6;
  std::string protocol;                     // only "https-connect" relays are used
  std::optional<std::string> tls_spki_pin;  // base64 of a 32-byte SHA-256 pin, kept as text
  std::string status;
  std::optional<std::string> label;
  std::optional<std::string> country;
  bool operator==(const Relay&) const = default;
};

// For each service role, the host name to use when the service is reached through fronting.
struct Front {
  std::string id;
  std::string api;
  std::string sess;
  std::optional<std::string> report;
  std::optional<std::string> sync;
  std::optional<std::string> route;
  bool operator==(const Front&) const = default;
};

std::optional<LoadDetail> read_load_detail(const json::Json& v);
std::optional<Location> read_location(const json::Json& v);
std::optional<Epoch> read_epoch(const json::Json& v);
std::optional<ReportKey> read_report_key(const json::Json& v);
std::optional<Relay> read_relay(const json::Json& v);
std::optional<Front> read_front(const json::Json& v);

}  // namespace zq::service
