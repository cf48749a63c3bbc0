// The service's catalog: the signed description of itself that the router reads to find its
// exits, ticket epochs, relays and fronts, per-market settings, report and observation keys and
// policies. One bad record never costs the router its whole catalog: only faults of the
// document's frame reject it (not JSON, anything but whitespace after it, a top-level value
// that is neither an object nor an array, one of the sixteen fields given twice, generated_at or
// expires_at missing or not a signed 64-bit integer, a record list or ech_hostile that is not
// an array, markets not an object, ech neither null nor a string); every other fault drops its
// record, entry or policy, or gives its default, silently. For repeated members the rule of
// catalog_read.h holds.
//
// parse_catalog takes text that has already been accepted by the signature check (the agent and
// the control-plane engine pass only accepted text, and the session engine reads the text of its
// catalog event, which came the same way). A Catalog is a plain value, read once and never
// changed: share it read-only (CatalogRef) on any thread. Nothing here keeps state or logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "service/catalog_policies.h"
#include "service/catalog_records.h"

namespace zq::service {

// The sixteen fields in the document's order.
struct Catalog {
  int64_t generated_at = 0;
  int64_t expires_at = 0;
  std::vector<Location> locations;
  std::vector<Epoch> epochs;
  std::vector<Relay> relays;
  std::vector<Front> fronts;
  std::map<std::string, Market> markets;  // by name, bytewise ascending
  std::optional<std::string> ech;
  std::vector<std::string> smart_avoid_cc;  // two upper-case ASCII letters each
  std::vector<std::string> ech_hostile;
  std::vector<std::string> ech_extra;
  std::vector<ReportKey> report_keys;
  ReportPolicy report_policy;
  std::optional<EvidencePolicy> evidence_policy;
  std::vector<ObsKey> obs_keys;
  std::vector<LabelKey> label_keys;  // at most two
  bool operator==(const Catalog&) const = default;
};

using CatalogRef = std::shared_ptr<const Catalog>;

// Why a document was rejected, for logs and tests; it carries no reason code (callers that
// answer with one use cp.bad_request).
struct CatalogError {
  std::string what;
};

// The document is an object of the sixteen fields (others ignored) or an array of their values
// in order (the first two required, missing trailing values defaulted, more than sixteen
// rejected).
tl::expected<Catalog, CatalogError> parse_catalog(std::string_view document);

}  // namespace zq::service
