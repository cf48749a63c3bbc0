// Capture lines and their redaction. The capture is a privacy-reduced record of what the engine
// was given and what it decided: location ids and country codes become per-session pseudonyms
// ("L1", "C1"), boot tags become "same" or "other", the memory and improve texts are emptied, the
// catalog is replaced by the pseudonyms of its locations and every wall time is made relative to
// the session's first input. It therefore cannot replay decisions that read the catalog, the
// memory or the UTC day; exact replays use the trace (session/trace.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "session/durations.h"
#include "session/types.h"

namespace zq::session {

inline constexpr const char* kCaptureFormat = "quor-session-capture/2";
inline constexpr const char* kCaptureProfile = "zq";

enum class PseudonymKind : uint8_t { Location = 0, Country = 1 };

// One capture session's state, from its header to the next start.
struct RedactionState {
  std::string last_status = "idle";
  std::optional<std::string> last_code;
  bool ask_base_set = false;
  uint32_t ask_base = 0;
  std::map<std::string, std::string> locations;  // real id -> "L<n>"
  std::map<std::string, std::string> countries;  // real code -> "C<n>"
  int64_t wall_base = 0;
  uint64_t mono_base = 0;
  uint64_t seed = 0;
};

// A state whose bases come from the given times (the wall base floored to a whole second).
RedactionState new_redaction_state(int64_t wall_ms, uint64_t mono_ms, uint64_t seed);

SessionInput clone_session_input(const SessionInput& input);
StatusSnapshot clone_status_snapshot(const StatusSnapshot& snapshot);

// (t, {"t": t, "in": ...}). The input is not changed.
std::pair<uint64_t, json::Json> redact_input(RedactionState& state, const SessionInput& input);
// {"t": t, "out": ...}; updates the sticky status and code and, once, the ask-id base.
json::Json redact_decision(RedactionState& state, uint64_t t, const SessionOutput& output);

std::string pseudonymise_id(RedactionState& state, PseudonymKind kind, const std::string& text);
// Distinct pseudonyms of the texts in ascending number order; new texts are numbered in the order
// of their seeded hash, so the numbers do not depend on the order of the list.
std::vector<std::string> pseudonymise_id_list(RedactionState& state, PseudonymKind kind,
                                              const std::vector<std::string>& texts);

// The seeded order key: FNV-1a 64 from (offset basis XOR seed), then the splitmix64 finaliser.
uint64_t fnv1a64(uint64_t seed, std::string_view text);
uint64_t splitmix64_finish(uint64_t h);

json::Json capture_header(int64_t build);

// Signed a - b, held at the int64 bounds.
int64_t saturating_sub(int64_t a, int64_t b);

}  // namespace zq::session
