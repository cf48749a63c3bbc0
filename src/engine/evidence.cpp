/*
 * Builds the evidence document as one JSON line: a version, the record's signed country label when
 * it may go along, and one object per road-outcome item with short keys and named values.
 * evidence_for takes the store's record out once, tests eligibility and usage, then hands off to
 * build_evidence. build_evidence also uses up the store's single pending request id, so a later
 * call gets nothing until that id is set again. evidence_road_allowed is a separate policy test on
 * one road code.
 */
#include "engine/evidence.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "engine/report_records.h"

namespace zq::engine {
namespace {

// Out-of-range codes fall back to the first name in each table rather than failing: an unknown
// road writes "udp", an unknown direction "unknown".
constexpr std::string_view kRoadNames[] = {"udp", "tcp", "transit", "cdn"};
constexpr const auto& kOutNames = kReachOutcomeNames;
constexpr std::string_view kDirNames[] = {"unknown", "up", "down", "both"};

// The members of every object are written in the order they are added.
json::Json item_json(const EvidenceItem& item) {
  json::Json o = json::Json::object();
  o["rc"] = base64url_encode(item.road_id);
  o["road"] = std::string(item.road < std::size(kRoadNames) ? kRoadNames[item.road] : "udp");
  // Only bit 0 of the family counts; every other bit is ignored.
  o["fam"] = (item.family & 1) != 0 ? "v6" : "v4";
  o["out"] = std::string(item.out < std::size(kOutNames) ? kOutNames[item.out] : "works");
  o["bsb"] = item.count;
  o["dir"] = std::string(item.dir < std::size(kDirNames) ? kDirNames[item.dir] : "unknown");
  return o;
}

bool label_goes_in(const EvidenceStore& store, const LabelRecord& record,
                   std::span<const EvidenceItem> items) {
  if (items.empty() || !record.label) return false;
  const uint64_t key = items.front().network_key;
  if (!std::all_of(items.begin(), items.end(),
                   [&](const EvidenceItem& i) { return i.network_key == key; }))
    return false;
  if (record.learned_on != key) return false;
  // The stored count is taken one higher, saturating at the int32 maximum so the increment cannot
  // overflow; with a threshold of 3, a stored count of 2 is already enough.
  const int32_t count = record.label_count == std::numeric_limits<int32_t>::max()
                            ? record.label_count
                            : record.label_count + 1;
  return count >= store.label_threshold;
}

}  // namespace

std::optional<EvidenceRequest> build_evidence(EvidenceStore& store, const LabelRecord& record,
                                              std::span<const EvidenceItem> items) {
  json::Json doc = json::Json::object();
  doc["v"] = 1;
  if (label_goes_in(store, record, items)) {
    json::Json cc = json::Json::object();
    cc["cc"] = record.label->cc;
    cc["d"] = record.label->d;
    cc["sig"] = record.label->sig;
    doc["cc"] = std::move(cc);
  }
  json::Json list = json::Json::array();
  for (const auto& item : items) list.push_back(item_json(item));
  doc["items"] = std::move(list);
  std::string text = json::dump_line(doc);
  // The size test runs on the finished text, so a document over 2,048 bytes is dropped whole, and
  // in that case the pending id is left untouched.
  if (text.size() > kMaxEvidenceDocument || store.pending_request_id < 0) return std::nullopt;
  // Taking the id leaves -1 behind, so each pending id serves exactly one document.
  const int64_t id = std::exchange(store.pending_request_id, -1);
  return EvidenceRequest{record.network_key_text, id, store.session, std::move(text)};
}

std::optional<EvidenceRequest> evidence_for(EvidenceStore& store, std::string_view network_key_text,
                                            uint64_t usage) {
  if (!store.record || store.record->network_key_text != network_key_text) return std::nullopt;
  // The record is moved out and reset before any test, so a record that fails the tests below is
  // gone as well.
  const LabelRecord record = std::move(*store.record);
  store.record.reset();
  if (record.items.empty() || !record.eligible || usage < kMinEvidenceUsage ||
      store.pending_request_id < 0)
    return std::nullopt;
  return build_evidence(store, record, record.items);
}

bool evidence_road_allowed(uint8_t road, const EvidencePolicyEntry& entry) {
  // A policy counts only when on is exactly 1, and road codes of 8 and up cannot have a bit in the
  // 8-bit mask.
  if (entry.on != 1 || road >= 8 || (entry.road_mask & (1u << road)) == 0) return false;
  // Transit, code 2, also needs the endpoint's own flag.
  return road == 2 ? entry.own != 0 : true;
}

}  // namespace zq::engine
