// The catalog's settings: per-market tunnel settings, the pace of reports, the rules for road
// evidence, and the observation and country-label keys. None of them ever rejects a catalog:
// a value that does not read is dropped, gives no policy, or takes its defaults. These records
// are read from objects only (never the array form of the list records). A listed member given
// twice makes its market, policy or key not read; unknown members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zq::service {

struct Market {
  std::string obfuscation;  // "required" means the market needs obfuscation
  std::string padding;
  int64_t port_rotation_secs = 0;
  std::vector<std::string> transports;
  bool pq_psk = false;
  bool mtu_ladder = false;
  bool use_relay = false;
  uint8_t hops = 1;
  bool operator==(const Market&) const = default;
};

// Each field clamped into its range; a value that is not an integer takes the default.
struct ReportPolicy {
  uint8_t max_per_day = 2;       // 1 to 24
  uint32_t min_age_s = 3600;     // 300 to 86,400
  uint32_t jitter_s = 2700;      // 2,700 to 21,600
  uint16_t batch_records = 256;  // 1 to 256
  bool operator==(const ReportPolicy&) const = default;
};

// Exists only when all six members read ("v" must be the integer 1 and is not kept).
struct EvidencePolicy {
  std::vector<std::string> roads;  // only the ten road names, in order
  std::vector<std::string> lane_s;
  std::string slices;  // "off", "shadow" or "on"
  bool v2 = false;
  bool hint = false;
  bool operator==(const EvidencePolicy&) const = default;
};

// One observation-token key for one UTC day number and cohort.
struct ObsKey {
  std::string id;  // "obs-test-d<day>" (test cohort) or "obs-d<day>"
  std::string pub;
  uint32_t d = 0;
  bool test = false;
  bool operator==(const ObsKey&) const = default;
};

struct LabelKey {
  std::string id;   // "label-" and one or more ASCII digits
  std::string pub;  // standard padded base64 of 32 bytes, kept as text
  bool operator==(const LabelKey&) const = default;
};

// Reads one market value; none unless it is an object without a repeated field.
std::optional<Market> read_market(const json::Json& v);
// Any value: a non-object, or an object with a repeated field, gives every default.
ReportPolicy read_report_policy(const json::Json& v);
std::optional<EvidencePolicy> read_evidence_policy(const json::Json& v);
std::optional<ObsKey> read_obs_key(const json::Json& v);
// The whole obs_keys value: a non-array is empty; keys that do not read are dropped, then every
// key whose (day, cohort) pair occurs more than once, all copies, so an ambiguous day has none.
std::vector<ObsKey> read_obs_keys(const json::Json& v);
std::optional<LabelKey> read_label_key(const json::Json& v);
// The whole label_keys value: a non-array, or an array of more than two elements, is empty.
std::vector<LabelKey> read_label_keys(const json::Json& v);

}  // namespace zq::service
