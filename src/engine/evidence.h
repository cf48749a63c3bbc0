// The evidence document: what the road outcomes of a session's exit hop showed, with the signed
// country label of the network when the label may go with it, and the policy test that decides
// which roads give evidence. The agent keeps the store per session and calls these on its own
// data, outside the engine and its lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/label.h"

namespace zq::engine {

// One road outcome of the exit hop.
struct EvidenceItem {
  uint8_t family = 0;                 // bit 0: IPv6
  uint8_t road = 0;                   // 0 udp, 1 tcp, 2 transit, 3 cdn
  uint8_t dir = 0;                    // 1 up, 2 down, 3 both
  uint8_t out = 0;                    // ReachOutcome
  std::array<uint8_t, 16> road_id{};  // the id of the exit hop's endpoint
  uint8_t count = 0;                  // at most 7
  uint64_t network_key = 0;
};

// The evidence policy of one endpoint.
struct EvidencePolicyEntry {
  uint8_t own = 0;  // the endpoint's own flag, which decides transit
  uint8_t on = 0;   // 1: the policy is on
  std::array<uint8_t, 16> endpoint{};
  uint8_t road_mask = 0;  // bit n for road code n
};

// The label the service gave for one network, with the items gathered there.
struct LabelRecord {
  std::string network_key_text;
  std::optional<service::Label> label;
  int32_t label_count = 0;
  uint64_t learned_on = 0;  // the network key the label was learned on
  bool eligible = false;
  std::vector<EvidenceItem> items;
};

struct EvidenceStore {
  int64_t pending_request_id = -1;  // -1: none
  std::array<uint8_t, 16> session{};
  int32_t label_threshold = 0;
  std::vector<EvidencePolicyEntry> policy;
  std::optional<LabelRecord> record;
};

struct EvidenceRequest {
  std::string network_key_text;
  int64_t request_id = 0;
  std::array<uint8_t, 16> session{};
  std::string document;
  bool operator==(const EvidenceRequest&) const = default;
};

inline constexpr size_t kMaxEvidenceDocument = 2'048;
inline constexpr uint64_t kMinEvidenceUsage = 65'536;

// Takes out the store's label record of `network_key_text` (it is used once) and builds its
// document when the record has items, is eligible, the usage reached 65,536 and a request id
// is pending.
std::optional<EvidenceRequest> evidence_for(EvidenceStore& store, std::string_view network_key_text,
                                            uint64_t usage);
// The document of `items`, with the record's label when every item is of the record's network
// and the label count reached the threshold. Nothing when the document passes 2,048 bytes or
// no request id is pending; otherwise the pending id is taken.
std::optional<EvidenceRequest> build_evidence(EvidenceStore& store, const LabelRecord& record,
                                              std::span<const EvidenceItem> items);
// Whether road code `road` gives evidence under the endpoint's policy.
bool evidence_road_allowed(uint8_t road, const EvidencePolicyEntry& entry);

}  // namespace zq::engine
