// The agent's persisted state, "state.json" in the state directory: the tier the service last
// confirmed, the session last applied, the ticket wallet and the stamp of the last
// phone-commanded exit seen.
//
// Reading is all or nothing: a missing or unreadable file, text that is not UTF-8, a key given
// twice or one voucher that does not read make the whole document the default State, without a
// log line (a damaged file must never stop the agent; the next write replaces it). Writing
// renders the one pretty form below and replaces the file only when its bytes change, so a
// router's flash is not worn by confirmations that change nothing.
//
// The vouchers' signatures and session keys are secrets: they live in wiped buffers, and the
// rendered and read texts that hold them are wiped once used. Nothing here logs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"
#include "service/tier.h"
#include "service/voucher.h"

namespace zq::agent {

inline constexpr const char* kStateFile = "state.json";
// A tier confirmed again within this many seconds keeps its stored confirmation time.
inline constexpr uint64_t kConfirmKeepSecs = 21'600;
// How long a confirmed tier stays in force without a new confirmation, either way of now.
inline constexpr uint64_t kTierFreshSecs = 604'800;

struct State {
  std::optional<std::string> confirmed_tier;  // the word as the service sent it
  int64_t confirmed_at = 0;                   // Unix seconds
  std::optional<std::string> location;        // location id of the session last applied
  std::vector<service::Voucher> vouchers;     // the wallet, in order
  int64_t session_expires = 0;                // Unix seconds; 0: none
  int64_t desired_seen_at = 0;                // 0: none
};

// The stored form of one voucher: an object with its keys in their fixed order, byte strings in
// padded standard base64, and "presented" only when set ("Never", {"At": key} or
// {"SiblingAt": key}). The probe's hold files use the same form.
json::Json voucher_to_json(const service::Voucher& v);
// Strict: every required key present with its type, base64 canonical ("base64" in the error
// when it does not decode, "length" when the bytes have the wrong count), a tier word exactly
// "free", "pro" or "premium"; "tag" and "budget_bytes" default to zeros; "presented" absent or
// null is unset. Unknown keys are ignored.
tl::expected<service::Voucher, std::string> voucher_from_json(const json::Json& value);

// The document's text: two-space indent, one key per line, ": " after each key, the keys in
// their fixed order, null for an absent text, no line feed after the closing brace.
std::string render_state(const State& state);
// The document read from text, or why it does not read.
tl::expected<State, std::string> parse_state(std::string_view text);

// The state stored in `dir`, or the default State when there is none that reads.
State load_state(const std::string& dir);
// Renders and writes "state.json" in `dir` (see write_if_changed). A tier equal to the stored
// one and confirmed again less than six hours after the stored confirmation (the difference
// taken as unsigned, so a clock stepped back writes the new time) keeps the stored time.
// Answers whether the file was rewritten, or the write's error.
tl::expected<bool, std::string> state_to_json(const State& state, const std::string& dir);
// state_to_json with a failure logged (WARN "could not persist state", field `error`) and
// otherwise ignored: the agent carries on with the state it holds and tries again next time.
void persist_state(const State& state, const std::string& dir);

// The tier in force at `now`: the confirmed one while its confirmation lies within a week of
// now, either way (inclusive); free otherwise, and when no known tier word is stored.
service::Tier fresh_within_week(const State& state, int64_t now);

}  // namespace zq::agent
