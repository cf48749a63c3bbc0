/*
 * Turns catalog text into a Catalog in two passes. parse_catalog parses the JSON and files each of
 * the sixteen known values into a slot array, by name in the object form or by position in the
 * array form. read_fields then converts the slots in order. It rejects only faults of the frame
 * and lets the record readers drop bad entries. A slot left null means the field was absent and
 * yields its default.
 */
#include "service/catalog.h"

#include <array>
#include <utility>

#include "service/catalog_read.h"

namespace zq::service {

using namespace catalog_read;  // NOLINT: the readers are this file's vocabulary

namespace {

// The names in document order. A name's index here is its Field value and its position in the
// array form, so this list and the enum below must stay in step.
constexpr std::array<std::string_view, 16> kFields = {
    "generated_at",   "expires_at",      "locations", "epochs",
    "relays",         "fronts",          "markets",   "ech",
    "smart_avoid_cc", "ech_hostile",     "ech_extra", "report_keys",
    "report_policy",  "evidence_policy", "obs_keys",  "label_keys"};

enum Field : size_t {
  kGeneratedAt,
  kExpiresAt,
  kLocations,
  kEpochs,
  kRelays,
  kFronts,
  kMarkets,
  kEch,
  kSmartAvoidCc,
  kEchHostile,
  kEchExtra,
  kReportKeys,
  kReportPolicy,
  kEvidencePolicy,
  kObsKeys,
  kLabelKeys,
};

// Wraps a message as the error result; every rejection in this file goes through it.
tl::unexpected<CatalogError> reject(std::string what) {
  return tl::unexpected(CatalogError{std::move(what)});
}

// A record list: must be an array; the elements that do not read are dropped.
template <typename T>
bool read_records(const Json* v, std::optional<T> (*read)(const Json&), std::vector<T>& out) {
  // An absent list leaves `out` empty and is no fault; only a present value that is not an array
  // rejects the catalog.
  if (v == nullptr) return true;
  if (!v->is_array()) return false;
  out.reserve(v->size());
  for (const auto& e : *v)
    if (auto r = read(e)) out.push_back(std::move(*r));
  return true;
}

// The market map: a later value of a repeated name replaces the earlier one before it is read.
bool read_markets(const Json* v, std::map<std::string, Market>& out) {
  if (v == nullptr) return true;
  if (!v->is_object()) return false;
  // Keeps only the last value of each name. If that value does not read, the name is left out
  // entirely; there is no fallback to an earlier value.
  std::map<std::string_view, const Json*> latest;
  for (const auto& [name, value] : v->get_ref<const Json::object_t&>()) latest[name] = &value;
  for (const auto& [name, value] : latest) {
    // A market value that is not an object is skipped, not a reason to reject.
    if (!value->is_object()) continue;
    if (auto m = read_market(*value)) out.emplace(std::string(name), std::move(*m));
  }
  return true;
}

tl::expected<Catalog, CatalogError> read_fields(const std::array<const Json*, 16>& f) {
  Catalog c;
  // Both timestamps are required and must fit a signed 64-bit integer; the conditional picks which
  // member receives the value.
  for (size_t i : {kGeneratedAt, kExpiresAt}) {
    if (f[i] == nullptr) return reject(std::string(kFields[i]) + " missing");
    auto t = json::as_int64(*f[i]);
    if (!t) return reject(std::string(kFields[i]) + " is not a signed 64-bit integer");
    (i == kGeneratedAt ? c.generated_at : c.expires_at) = *t;
  }
  auto not_array = [](size_t i) { return reject(std::string(kFields[i]) + " is not an array"); };
  if (!read_records(f[kLocations], read_location, c.locations)) return not_array(kLocations);
  if (!read_records(f[kEpochs], read_epoch, c.epochs)) return not_array(kEpochs);
  if (!read_records(f[kRelays], read_relay, c.relays)) return not_array(kRelays);
  if (!read_records(f[kFronts], read_front, c.fronts)) return not_array(kFronts);
  if (!read_markets(f[kMarkets], c.markets)) return reject("markets is not an object");
  // Absent and JSON null both leave ech unset; only another type rejects.
  if (const Json* ech = f[kEch]; ech != nullptr && !ech->is_null()) {
    if (!ech->is_string()) return reject("ech is neither null nor a string");
    c.ech = ech->get_ref<const std::string&>();
  }
  // smart_avoid_cc and ech_extra get their slot even when it is null, and no shape of theirs
  // rejects here. ech_hostile rejects when present and not an array.
  c.smart_avoid_cc = country_codes(f[kSmartAvoidCc]);
  if (const Json* hostile = f[kEchHostile]; hostile != nullptr) {
    if (!hostile->is_array()) return not_array(kEchHostile);
    c.ech_hostile = string_elements(hostile);
  }
  c.ech_extra = string_elements(f[kEchExtra]);
  if (!read_records(f[kReportKeys], read_report_key, c.report_keys)) return not_array(kReportKeys);
  // The policy and key fields are read only when present. When absent, report_policy keeps its
  // default values and the others stay empty.
  if (f[kReportPolicy] != nullptr) c.report_policy = read_report_policy(*f[kReportPolicy]);
  if (f[kEvidencePolicy] != nullptr) c.evidence_policy = read_evidence_policy(*f[kEvidencePolicy]);
  if (f[kObsKeys] != nullptr) c.obs_keys = read_obs_keys(*f[kObsKeys]);
  if (f[kLabelKeys] != nullptr) c.label_keys = read_label_keys(*f[kLabelKeys]);
  return c;
}

}  // namespace

tl::expected<Catalog, CatalogError> parse_catalog(std::string_view document) {
  auto doc = json::parse(document, {.literal = true});
  if (!doc) return reject(doc.error());
  // One slot per field, all null until filled.
  std::array<const Json*, 16> f{};
  if (doc->is_object()) {
    for (const auto& [name, value] : doc->get_ref<const Json::object_t&>()) {
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (name != kFields[i]) continue;
        // A known name seen a second time rejects; an unknown name, even repeated, is ignored.
        if (f[i] != nullptr) return reject(std::string(kFields[i]) + " given twice");
        f[i] = &value;
        break;
      }
    }
  } else if (doc->is_array()) {
    // The array form fills slots by position. For example, [100, 200] sets generated_at 100 and
    // expires_at 200 and leaves the other fourteen absent; seventeen values reject.
    if (doc->size() > kFields.size()) return reject("more than sixteen values");
    for (size_t i = 0; i < doc->size(); ++i) f[i] = &(*doc)[i];
  } else {
    return reject("neither an object nor an array");
  }
  return read_fields(f);
}

}  // namespace zq::service
