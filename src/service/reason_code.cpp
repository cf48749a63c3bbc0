/*
 * Maps reason codes to their texts and classes through one table indexed by the code's value, and
 * maps the service's error bodies to codes. reason_of_error_body reads the error word from a JSON
 * body and looks it up in kErrorWords. reason_code_from_str searches the table in the other
 * direction. Values beyond the table read as an empty text and the transient class.
 */
#include "service/reason_code.h"

#include <array>

#include "base/json.h"

namespace zq::service {

namespace {

// One row of kRows: a code's dotted text and its class.
struct ReasonRow {
  std::string_view text;
  ReasonClass cls;
};

// One-letter names for the class column of kRows.
constexpr ReasonClass A = ReasonClass::AccountStop;
constexpr ReasonClass P = ReasonClass::Permission;
constexpr ReasonClass S = ReasonClass::Setup;
constexpr ReasonClass T = ReasonClass::Transient;

// Row i belongs to the ReasonCode whose value is i. The rows must therefore stay in the
// enumeration's order, and a new code needs its row at that same position.
constexpr std::array<ReasonRow, kReasonCodeCount> kRows{{
    {"net.working", T},
    {"net.idle", T},
    {"net.degraded", T},
    {"net.blocked_at_handshake", T},
    {"net.blocked_after_handshake", T},
    {"net.mtu_blackhole", T},
    {"net.exit_unreachable", T},
    {"net.underlay_down", T},
    {"net.interference", T},
    {"net.liveness_failed", T},
    {"cp.unreachable", T},
    {"cp.dns_blocked", T},
    {"cp.bad_request", T},
    {"cp.unauthorized", T},
    {"cp.https_required", T},
    {"cp.ticket_invalid", T},
    {"cp.ticket_expired", T},
    {"cp.ticket_in_use", T},
    {"cp.epoch_unknown", T},
    {"cp.tier_required", S},
    {"cp.tier_mismatch", T},
    {"cp.no_candidate", T},
    {"cp.node_unavailable", T},
    {"cp.multihop_unavailable", T},
    {"cp.quota_exceeded", A},
    {"cp.data_cap_reached", A},
    {"cp.client_too_old", A},
    {"cp.rate_limited", T},
    {"cp.suspended", A},
    {"cp.device_exists", T},
    {"cp.device_unknown", T},
    {"cp.already_linked", T},
    {"cp.account_unknown", T},
    {"cp.rail_disabled", T},
    {"cp.subscription_owned", T},
    {"cp.internal", T},
    {"cp.install_not_acked", T},
    {"cp.catalog_unsigned", T},
    {"cp.payload_too_large", T},
    {"cp.already_received", T},
    {"cp.access_blocked", T},
    {"session.revoked", T},
    {"session.quota_exceeded", A},
    {"session.billing_chargeback", A},
    {"session.budget_low", T},
    {"ne.no_voucher", A},
    {"ne.no_tun_fd", S},
    {"ne.settings_rejected", S},
    {"ne.settings_timeout", S},
    {"ne.quantum_start", S},
    {"ne.permission_denied", P},
    {"ne.config_stale", S},
    {"ne.session_ends_soon", T},
    {"ne.renew_gap", T},
    {"cp.ask_disabled", T},
    {"cp.ask_limit_reached", T},
    {"cp.ask_policy_denied", T},
    {"cp.ask_proof_insufficient", T},
    {"cp.seat_limit", T},
    {"cp.link_cooldown", T},
    {"cp.merge_refused", T},
    {"cp.seat_changes_limited", T},
    {"ne.pq_unsupported", T},
    {"ne.pq_failed", T},
    {"ne.machine_key_locked", T},
    {"cp.exit_offline", T},
    {"cp.exit_limit", T},
    {"cp.share_limit", T},
    {"cp.share_refused", T},
    {"cp.invite_invalid", T},
    {"cp.member_pending", T},
    {"session.share_ended", T},
    {"ne.no_wired_or_wifi", T},
    {"ne.host_unsupported", T},
    {"cp.router_limited", T},
    {"cp.cdn_allowance_exhausted", T},
    {"ne.dns_server_local", T},
}};

// The words the service may send, in the order they are searched.
constexpr std::array<std::pair<std::string_view, ReasonCode>, 34> kErrorWords{{
    {"bad_request", ReasonCode::CpBadRequest},
    {"ticket_invalid", ReasonCode::CpTicketInvalid},
    {"ticket_expired", ReasonCode::CpTicketExpired},
    {"epoch_unknown", ReasonCode::CpEpochUnknown},
    {"node_unavailable", ReasonCode::CpNodeUnavailable},
    {"rate_limited", ReasonCode::CpRateLimited},
    {"unauthorized", ReasonCode::CpUnauthorized},
    {"device_exists", ReasonCode::CpDeviceExists},
    {"device_unknown", ReasonCode::CpDeviceUnknown},
    {"account_unknown", ReasonCode::CpAccountUnknown},
    {"already_linked", ReasonCode::CpAlreadyLinked},
    {"suspended", ReasonCode::CpSuspended},
    {"tier_mismatch", ReasonCode::CpTierMismatch},
    {"quota_exceeded", ReasonCode::CpQuotaExceeded},
    {"data_cap_reached", ReasonCode::CpDataCapReached},
    {"client_too_old", ReasonCode::CpClientTooOld},
    {"tier_required", ReasonCode::CpTierRequired},
    {"ticket_in_use", ReasonCode::CpTicketInUse},
    {"no_candidate", ReasonCode::CpNoCandidate},
    {"multihop_unavailable", ReasonCode::CpMultihopUnavailable},
    {"rail_disabled", ReasonCode::CpRailDisabled},
    {"subscription_owned", ReasonCode::CpSubscriptionOwned},
    {"https_required", ReasonCode::CpHttpsRequired},
    {"payload_too_large", ReasonCode::CpPayloadTooLarge},
    {"already_received", ReasonCode::CpAlreadyReceived},
    {"ask_disabled", ReasonCode::CpAskDisabled},
    {"ask_limit_reached", ReasonCode::CpAskLimitReached},
    {"ask_policy_denied", ReasonCode::CpAskPolicyDenied},
    {"ask_proof_insufficient", ReasonCode::CpAskProofInsufficient},
    {"seat_limit", ReasonCode::CpSeatLimit},
    {"link_cooldown", ReasonCode::CpLinkCooldown},
    {"merge_refused", ReasonCode::CpMergeRefused},
    {"seat_changes_limited", ReasonCode::CpSeatChangesLimited},
    {"router_limited", ReasonCode::CpRouterLimited},
}};

// Guards every table lookup: a value at or past kReasonCodeCount has no row.
bool defined(ReasonCode code) { return static_cast<size_t>(code) < kReasonCodeCount; }

}  // namespace

std::string_view reason_code_str(ReasonCode code) {
  // An undefined code gives an empty text.
  if (!defined(code)) return {};
  return kRows[static_cast<size_t>(code)].text;
}

// Capitalizes the first lowercase letter after each "." or "_" and drops the separators, so
// cp.bad_request becomes CpBadRequest. An undefined code gives an empty name.
std::string reason_code_variant_name(ReasonCode code) {
  std::string name;
  bool word_start = true;
  for (char c : reason_code_str(code)) {
    if (c == '.' || c == '_') {
      word_start = true;
      continue;
    }
    name.push_back(word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    word_start = false;
  }
  return name;
}

ReasonCode reason_code_from_str(std::string_view text) {
  // A linear search over all rows; an unknown text gives ReasonCode::None.
  for (size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].text == text) return static_cast<ReasonCode>(i);
  return ReasonCode::None;
}

ReasonClass reason_class(ReasonCode code) {
  // Undefined codes are treated as transient.
  if (!defined(code)) return ReasonClass::Transient;
  return kRows[static_cast<size_t>(code)].cls;
}

std::string_view reason_class_name(ReasonClass cls) {
  switch (cls) {
    case ReasonClass::AccountStop:
      return "account_stop";
    case ReasonClass::Permission:
      return "permission";
    case ReasonClass::Setup:
      return "setup";
    case ReasonClass::Transient:
      return "transient";
  }
  // Reached only for a value outside the four named classes.
  return "transient";
}

bool is_account_stop(ReasonCode code) { return reason_class(code) == ReasonClass::AccountStop; }

ReasonCode reason_of_error_word(std::string_view word) {
  for (const auto& [w, code] : kErrorWords)
    if (w == word) return code;
  // Any word not listed gives cp.internal.
  return ReasonCode::CpInternal;
}

ReasonCode reason_of_error_body(std::string_view body) {
  auto parsed = json::parse(body);
  // Text that does not parse as JSON gives cp.unreachable, not cp.bad_request.
  if (!parsed) return ReasonCode::CpUnreachable;
  const json::Json& doc = *parsed;
  const json::Json* word = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end()) word = &*it;
  } else if (doc.is_array() && doc.size() == 1) {
    word = &doc[0];
  }
  // No error member, an array of any other length, or a word that is not a string gives
  // cp.unreachable. A string word that kErrorWords does not list gives cp.internal.
  if (word == nullptr || !word->is_string()) return ReasonCode::CpUnreachable;
  return reason_of_error_word(word->get_ref<const std::string&>());
}

ReasonCode reason_of_error_body(std::span<const uint8_t> body) {
  // The bytes are viewed as characters without being copied.
  return reason_of_error_body(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

ReasonCode diagnosis_reason(uint8_t verdict_index, bool layer_is_unknown, bool confirmed) {
  // Indices 2 and above become net.interference only when the layer is known and the verdict is
  // confirmed. Otherwise indices 0 to 7 give the codes of kRows[0] to kRows[7], so 3 gives
  // net.blocked_at_handshake.
  if (verdict_index >= 2 && !layer_is_unknown && confirmed) return ReasonCode::NetInterference;
  // Index 8, whose row is net.interference, and any higher index end here as None, so
  // net.interference comes only from the branch above.
  if (verdict_index > 7) return ReasonCode::None;
  return static_cast<ReasonCode>(verdict_index);
}

}  // namespace zq::service
