/*
 * Readers for the catalog's market, report-policy, evidence-policy, observation-key and label-key
 * values. Each one picks its named members through Fields::of and checks them. A market, evidence
 * policy or key that fails any check reads as none, while the report policy keeps its default
 * values field by field. The list readers then apply list-wide rules: every observation key of a
 * repeated cohort is removed, and a label-key list longer than two is discarded whole.
 */
#include "service/catalog_policies.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "service/catalog_read.h"

namespace zq::service {

using namespace catalog_read;  // NOLINT: the readers are this file's vocabulary

namespace {

// Anything but a JSON true, including absence or a non-boolean, reads as false.
bool bool_or_false(const Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// One report-policy field: an integer in the signed 64-bit range is clamped, an integer above
// it takes the high end, anything else (a fraction, a string, an integer below the signed range)
// the default.
template <typename T>
T clamp_field(const Json* v, uint64_t low, uint64_t high, T fallback) {
  if (v == nullptr) return fallback;
  switch (json::number_class(*v)) {
    case json::NumberClass::Int64: {
      int64_t i = *json::as_int64(*v);
      // The sign test comes before the unsigned casts; without it, -1 would cast to 2^64-1 and
      // clamp high. For max_per_day (1 to 24), 30 gives 24, and 0 or -5 give 1.
      if (i < 0 || static_cast<uint64_t>(i) < low) return static_cast<T>(low);
      if (static_cast<uint64_t>(i) > high) return static_cast<T>(high);
      return static_cast<T>(i);
    }
    // Numbers classed as unsigned or above the unsigned range lie past every high bound used here,
    // so they take it.
    case json::NumberClass::Uint64:
    case json::NumberClass::AboveUint64:
      return static_cast<T>(high);
    default:
      return fallback;
  }
}

// An array of strings only; none when any element is something else.
std::optional<std::vector<std::string>> strings_only(const Json* v) {
  // One non-string element voids the whole list rather than being skipped.
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get_ref<const std::string&>());
  }
  return out;
}

// The road names an evidence policy may list; any other name is dropped from roads without
// rejecting the policy.
constexpr std::array<std::string_view, 10> kReachRoads = {
    "direct", "front", "relay", "cdn_relay", "udp", "tcp", "transit", "carrier", "meet", "peer"};

// Decimal digits with an optional leading "+", at most 4,294,967,295; overflow refuses.
std::optional<uint32_t> day_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // n is at most 4,294,967,295 before each step, so n*10+9 cannot overflow 64 bits and the check
    // after it catches every too-large value. "+007" gives 7, while "4294967296", "" and "+" give
    // none.
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

std::optional<Market> read_market(const json::Json& v) {
  // Each name's position here is the index used below, so names and indices must stay in step.
  auto f = Fields::of(v,
                      {"obfuscation", "padding", "port_rotation_secs", "transports", "pq_psk",
                       "mtu_ladder", "use_relay", "hops"},
                      /*array_form=*/false);
  if (!f) return std::nullopt;
  Market m;
  m.obfuscation = text_or_empty((*f)[0]);
  m.padding = text_or_empty((*f)[1]);
  // Missing or unreadable members fall to defaults: empty texts, port rotation 0, false flags, and
  // 1 as the hops fallback handed to u8_or.
  m.port_rotation_secs = strict_i64((*f)[2]).value_or(0);
  m.transports = string_elements((*f)[3]);
  m.pq_psk = bool_or_false((*f)[4]);
  m.mtu_ladder = bool_or_false((*f)[5]);
  m.use_relay = bool_or_false((*f)[6]);
  m.hops = u8_or((*f)[7], 1);
  return m;
}

ReportPolicy read_report_policy(const json::Json& v) {
  ReportPolicy p;
  auto f = Fields::of(v, {"max_per_day", "min_age_s", "jitter_s", "batch_records"},
                      /*array_form=*/false);
  // Without readable members every field keeps its default. Each present field is clamped to its
  // range; for example, min_age_s 100 becomes 300.
  if (!f) return p;
  p.max_per_day = clamp_field<uint8_t>((*f)[0], 1, 24, p.max_per_day);
  p.min_age_s = clamp_field<uint32_t>((*f)[1], 300, 86'400, p.min_age_s);
  p.jitter_s = clamp_field<uint32_t>((*f)[2], 2'700, 21'600, p.jitter_s);
  p.batch_records = clamp_field<uint16_t>((*f)[3], 1, 256, p.batch_records);
  return p;
}

std::optional<EvidencePolicy> read_evidence_policy(const json::Json& v) {
  auto f = Fields::of(v, {"v", "roads", "slices", "v2", "hint", "lane_s"}, /*array_form=*/false);
  if (!f) return std::nullopt;
  const Json* version = (*f)[0];
  // Only version 1 is read; an absent v or any other value gives none.
  if (version == nullptr || json::as_int64(*version) != 1) return std::nullopt;
  auto roads = strings_only((*f)[1]);
  auto slices = strict_text((*f)[2]);
  const Json* v2 = (*f)[3];
  const Json* hint = (*f)[4];
  auto lanes = strings_only((*f)[5]);
  // All six members are required. A non-boolean v2 or hint, or a non-string element in roads or
  // lane_s, voids the whole policy.
  if (!roads || !slices || !lanes || v2 == nullptr || !v2->is_boolean() || hint == nullptr ||
      !hint->is_boolean())
    return std::nullopt;
  if (*slices != "off" && *slices != "shadow" && *slices != "on") return std::nullopt;
  EvidencePolicy p;
  // Unknown roads are dropped while the policy stays, and the given order is kept; lane_s is kept
  // unfiltered.
  for (auto& r : *roads)
    if (std::find(kReachRoads.begin(), kReachRoads.end(), r) != kReachRoads.end())
      p.roads.push_back(std::move(r));
  p.lane_s = std::move(*lanes);
  p.slices = std::move(*slices);
  p.v2 = v2->get<bool>();
  p.hint = hint->get<bool>();
  return p;
}

std::optional<ObsKey> read_obs_key(const json::Json& v) {
  auto f = Fields::of(v, {"id", "pub", "d", "test"}, /*array_form=*/false);
  if (!f) return std::nullopt;
  auto id = strict_text((*f)[0]);
  auto pub = strict_text((*f)[1]);
  const Json* d = (*f)[2];
  const Json* test = (*f)[3];
  // pub must be non-empty text; d is checked only against the id below.
  if (!id || !pub || pub->empty() || d == nullptr || test == nullptr || !test->is_boolean())
    return std::nullopt;
  // The test prefix first: "obs-test-d" does not start with "obs-d", so the order only matters
  // for reading the cohort.
  constexpr std::string_view kTest = "obs-test-d", kNormal = "obs-d";
  std::string_view rest = *id;
  bool is_test;
  if (rest.substr(0, kTest.size()) == kTest) {
    is_test = true;
    rest.remove_prefix(kTest.size());
  } else if (rest.substr(0, kNormal.size()) == kNormal) {
    is_test = false;
    rest.remove_prefix(kNormal.size());
  } else {
    return std::nullopt;
  }
  // The number after the prefix must equal d, and the prefix must agree with test. Id "obs-d42"
  // with d 42 and test false reads as day 42; the same id with test true is refused.
  auto day = day_number(rest);
  if (!day || json::as_uint64(*d) != uint64_t{*day} || test->get<bool>() != is_test)
    return std::nullopt;
  return ObsKey{std::move(*id), std::move(*pub), *day, is_test};
}

std::vector<ObsKey> read_obs_keys(const json::Json& v) {
  std::vector<ObsKey> keys;
  if (!v.is_array()) return keys;
  for (const auto& e : v)
    if (auto k = read_obs_key(e)) keys.push_back(std::move(*k));
  // Counts each (day, test) cohort. Every key of a repeated cohort is removed, not just the later
  // one: two keys with d 5 and test false both go, while one with d 5 and test true stays.
  std::map<std::pair<uint32_t, bool>, size_t> seen;
  for (const auto& k : keys) ++seen[{k.d, k.test}];
  std::erase_if(keys, [&](const ObsKey& k) { return seen[{k.d, k.test}] > 1; });
  return keys;
}

std::optional<LabelKey> read_label_key(const json::Json& v) {
  auto f = Fields::of(v, {"id", "pub"}, /*array_form=*/false);
  if (!f) return std::nullopt;
  auto id = strict_text((*f)[0]);
  auto pub = strict_text((*f)[1]);
  if (!id || !pub) return std::nullopt;
  constexpr std::string_view kPrefix = "label-";
  std::string_view digits = *id;
  // The id must be "label-" followed by one or more ASCII digits, such as "label-7".
  if (digits.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  digits.remove_prefix(kPrefix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto key = base64_decode(*pub);
  // pub must decode to exactly 32 bytes; the text is kept as given, not the decoded bytes.
  if (!key || key->size() != 32) return std::nullopt;
  return LabelKey{std::move(*id), std::move(*pub)};
}

std::vector<LabelKey> read_label_keys(const json::Json& v) {
  std::vector<LabelKey> keys;
  // A list of more than two elements yields no keys at all rather than the first two; bad elements
  // of a shorter list are dropped.
  if (!v.is_array() || v.size() > 2) return keys;
  for (const auto& e : v)
    if (auto k = read_label_key(e)) keys.push_back(std::move(*k));
  return keys;
}

}  // namespace zq::service
