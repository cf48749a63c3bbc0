/*
 * Checks the reason-code module against a fixed table: each code's number, dotted text, class and
 * account-stop flag, and the round trip from text back to code. It also pins how strings outside
 * the table, the words the service sends, whole error bodies and diagnosis verdicts turn into
 * codes, and the CamelCase variant names. kAll and kVariantNames are both indexed by code number,
 * so a new code needs a row in each, in number order, or the size checks fail.
 */
#include "service/reason_code.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace zq::service {
namespace {

// One row of kAll; cls is compared with the integer value of reason_class, and 0 is the class for
// which is_account_stop must be true.
struct Expected {
  int code;
  const char* text;
  int cls;
};

// Every code with its text and class, as the service and the stored records know them.
const std::vector<Expected> kAll = {
    {0, "net.working", 3},
    {1, "net.idle", 3},
    {2, "net.degraded", 3},
    {3, "net.blocked_at_handshake", 3},
    {4, "net.blocked_after_handshake", 3},
    {5, "net.mtu_blackhole", 3},
    {6, "net.exit_unreachable", 3},
    {7, "net.underlay_down", 3},
    {8, "net.interference", 3},
    {9, "net.liveness_failed", 3},
    {10, "cp.unreachable", 3},
    {11, "cp.dns_blocked", 3},
    {12, "cp.bad_request", 3},
    {13, "cp.unauthorized", 3},
    {14, "cp.https_required", 3},
    {15, "cp.ticket_invalid", 3},
    {16, "cp.ticket_expired", 3},
    {17, "cp.ticket_in_use", 3},
    {18, "cp.epoch_unknown", 3},
    {19, "cp.tier_required", 2},
    {20, "cp.tier_mismatch", 3},
    {21, "cp.no_candidate", 3},
    {22, "cp.node_unavailable", 3},
    {23, "cp.multihop_unavailable", 3},
    {24, "cp.quota_exceeded", 0},
    {25, "cp.data_cap_reached", 0},
    {26, "cp.client_too_old", 0},
    {27, "cp.rate_limited", 3},
    {28, "cp.suspended", 0},
    {29, "cp.device_exists", 3},
    {30, "cp.device_unknown", 3},
    {31, "cp.already_linked", 3},
    {32, "cp.account_unknown", 3},
    {33, "cp.rail_disabled", 3},
    {34, "cp.subscription_owned", 3},
    {35, "cp.internal", 3},
    {36, "cp.install_not_acked", 3},
    {37, "cp.catalog_unsigned", 3},
    {38, "cp.payload_too_large", 3},
    {39, "cp.already_received", 3},
    {40, "cp.access_blocked", 3},
    {41, "session.revoked", 3},
    {42, "session.quota_exceeded", 0},
    {43, "session.billing_chargeback", 0},
    {44, "session.budget_low", 3},
    {45, "ne.no_voucher", 0},
    {46, "ne.no_tun_fd", 2},
    {47, "ne.settings_rejected", 2},
    {48, "ne.settings_timeout", 2},
    {49, "ne.quantum_start", 2},
    {50, "ne.permission_denied", 1},
    {51, "ne.config_stale", 2},
    {52, "ne.session_ends_soon", 3},
    {53, "ne.renew_gap", 3},
    {54, "cp.ask_disabled", 3},
    {55, "cp.ask_limit_reached", 3},
    {56, "cp.ask_policy_denied", 3},
    {57, "cp.ask_proof_insufficient", 3},
    {58, "cp.seat_limit", 3},
    {59, "cp.link_cooldown", 3},
    {60, "cp.merge_refused", 3},
    {61, "cp.seat_changes_limited", 3},
    {62, "ne.pq_unsupported", 3},
    {63, "ne.pq_failed", 3},
    {64, "ne.machine_key_locked", 3},
    {65, "cp.exit_offline", 3},
    {66, "cp.exit_limit", 3},
    {67, "cp.share_limit", 3},
    {68, "cp.share_refused", 3},
    {69, "cp.invite_invalid", 3},
    {70, "cp.member_pending", 3},
    {71, "session.share_ended", 3},
    {72, "ne.no_wired_or_wifi", 3},
    {73, "ne.host_unsupported", 3},
    {74, "cp.router_limited", 3},
    {75, "cp.cdn_allowance_exhausted", 3},
    {76, "ne.dns_server_local", 3},
};

// Walks every row in both directions, so a code whose text is shared, misspelled or missing from
// the parser fails at the row that names it.
TEST(ReasonCode, EveryCodeHasItsTextAndClassAndRoundTrips) {
  // ASSERT rather than EXPECT stops the test when a code is added or removed without its row; kAll
  // holds codes 0 to 76, so the count must be 77.
  ASSERT_EQ(kAll.size(), kReasonCodeCount);
  for (const auto& e : kAll) {
    SCOPED_TRACE(e.text);
    // The numbers in kAll are cast straight to the enum, which holds only because the codes run
    // from 0 without gaps.
    const auto code = static_cast<ReasonCode>(e.code);
    EXPECT_EQ(reason_code_str(code), e.text);
    EXPECT_EQ(reason_code_from_str(e.text), code);
    EXPECT_EQ(static_cast<int>(reason_class(code)), e.cls);
    // The account-stop rows are exactly those with class 0, for example 24 cp.quota_exceeded and
    // 45 ne.no_voucher; every other class must give false.
    EXPECT_EQ(is_account_stop(code), e.cls == 0);
  }
}

// Spot checks at the start, middle and end of the range tie enumerator names to numbers and texts,
// so a reordered enumerator shows up even if kAll were edited to match.
TEST(ReasonCode, NamedValuesMatchTheirNumbers) {
  EXPECT_EQ(static_cast<int>(ReasonCode::NetWorking), 0);
  EXPECT_EQ(static_cast<int>(ReasonCode::CpInternal), 35);
  EXPECT_EQ(reason_code_str(ReasonCode::NeNoVoucher), "ne.no_voucher");
  EXPECT_EQ(reason_code_str(ReasonCode::CpCdnAllowanceExhausted), "cp.cdn_allowance_exhausted");
  EXPECT_EQ(reason_code_str(ReasonCode::NeDnsServerLocal), "ne.dns_server_local");
}

// Parsing is an exact match: changed case, leading or trailing whitespace, a trailing newline, a
// missing prefix, a bare prefix and the empty string all give None rather than a near code.
TEST(ReasonCode, TextsOutsideTheTableGiveNone) {
  for (const char* text : {"NET.WORKING", " net.working", "net.working ", "working", "",
                           "ticket_expired", "net.", "ne.dns_server_local\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reason_code_from_str(text), ReasonCode::None);
  }
  // None has no text and counts as transient, not as an account stop, so a missing reason never
  // ends an account.
  EXPECT_EQ(reason_code_str(ReasonCode::None), "");
  EXPECT_EQ(reason_class(ReasonCode::None), ReasonClass::Transient);
  EXPECT_FALSE(is_account_stop(ReasonCode::None));
}

TEST(ReasonCode, ClassNames) {
  EXPECT_EQ(reason_class_name(ReasonClass::AccountStop), "account_stop");
  EXPECT_EQ(reason_class_name(ReasonClass::Permission), "permission");
  EXPECT_EQ(reason_class_name(ReasonClass::Setup), "setup");
  EXPECT_EQ(reason_class_name(ReasonClass::Transient), "transient");
}

// Every error word the service sends must map to the code whose text is the word with the cp.
// prefix, for example ticket_expired to cp.ticket_expired.
TEST(ReasonCode, EveryServiceWordMapsToItsCpCode) {
  const std::vector<std::string> words = {
      "bad_request",        "ticket_invalid",         "ticket_expired",
      "epoch_unknown",      "node_unavailable",       "rate_limited",
      "unauthorized",       "device_exists",          "device_unknown",
      "account_unknown",    "already_linked",         "suspended",
      "tier_mismatch",      "quota_exceeded",         "data_cap_reached",
      "client_too_old",     "tier_required",          "ticket_in_use",
      "no_candidate",       "multihop_unavailable",   "rail_disabled",
      "subscription_owned", "https_required",         "payload_too_large",
      "already_received",   "ask_disabled",           "ask_limit_reached",
      "ask_policy_denied",  "ask_proof_insufficient", "seat_limit",
      "link_cooldown",      "merge_refused",          "seat_changes_limited",
      "router_limited"};
  std::set<ReasonCode> seen;
  for (const auto& w : words) {
    SCOPED_TRACE(w);
    const ReasonCode code = reason_of_error_word(w);
    EXPECT_EQ(reason_code_str(code), "cp." + w);
    seen.insert(code);
  }
  // The 34 words must give 34 distinct codes, so no two words fall onto the same code.
  EXPECT_EQ(seen.size(), words.size());
}

// A body counts only as an object whose error field is a string, or a one-element array holding a
// string; other fields may sit beside it. A string that is not one of the service's words gives
// CpInternal, even when a cp. code of that name exists, and any other shape, broken JSON or
// non-JSON text gives CpUnreachable.
TEST(ReasonCode, ErrorBodies) {
  struct Case {
    const char* body;
    ReasonCode want;
  };
  const std::vector<Case> cases = {
      {R"({"error":"ticket_expired"})", ReasonCode::CpTicketExpired},
      {R"(["ticket_expired"])", ReasonCode::CpTicketExpired},
      {R"({"error":"router_limited","detail":"x"})", ReasonCode::CpRouterLimited},
      // Words whose "cp." form exists but which the service never sends.
      {R"({"error":"exit_offline"})", ReasonCode::CpInternal},
      {R"({"error":"internal"})", ReasonCode::CpInternal},
      {R"({"error":"cp.ticket_expired"})", ReasonCode::CpInternal},
      {R"({"error":"TICKET_EXPIRED"})", ReasonCode::CpInternal},
      {R"({"error":""})", ReasonCode::CpInternal},
      // Not the answer's shape.
      {R"({"error":7})", ReasonCode::CpUnreachable},
      {R"({"error":null})", ReasonCode::CpUnreachable},
      {R"({"message":"ticket_expired"})", ReasonCode::CpUnreachable},
      {R"([])", ReasonCode::CpUnreachable},
      {R"(["ticket_expired","x"])", ReasonCode::CpUnreachable},
      {R"([7])", ReasonCode::CpUnreachable},
      {R"("ticket_expired")", ReasonCode::CpUnreachable},
      {"", ReasonCode::CpUnreachable},
      {"<html>bad gateway</html>", ReasonCode::CpUnreachable},
      {R"({"error":"ticket_expired")", ReasonCode::CpUnreachable},
  };
  // Both overloads, text and bytes, are run on each body and must agree.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(reason_of_error_body(std::string_view(c.body)), c.want);
    // Copied into a std::string so the byte span covers exactly the body's characters.
    const std::string s(c.body);
    EXPECT_EQ(reason_of_error_body(
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())),
              c.want);
  }
}

// Verdicts 0 to 7 map to the network codes with the same numbers. Verdict 2 becomes
// NetInterference only with the layer known and the finding confirmed; verdict 5 with a known
// layer and confirmation does too, while with the layer unknown it stays NetMtuBlackhole. Verdicts
// 0 and 1 stay working and idle even when confirmed.
TEST(ReasonCode, DiagnosisReason) {
  struct Case {
    uint8_t verdict;
    bool layer_unknown;
    bool confirmed;
    ReasonCode want;
  };
  const std::vector<Case> cases = {
      {2, false, true, ReasonCode::NetInterference},  // Degraded at the exit, confirmed
      {2, false, false, ReasonCode::NetDegraded},     // only corroborated
      {2, true, true, ReasonCode::NetDegraded},       // layer unknown
      {0, false, true, ReasonCode::NetWorking},       // working is never interference
      {1, false, true, ReasonCode::NetIdle},          // nor is idle
      {5, false, true, ReasonCode::NetInterference},
      {5, true, true, ReasonCode::NetMtuBlackhole},
      {3, false, false, ReasonCode::NetBlockedAtHandshake},
      {4, true, false, ReasonCode::NetBlockedAfterHandshake},
      {6, false, false, ReasonCode::NetExitUnreachable},
      {7, false, false, ReasonCode::NetUnderlayDown},
  };
  for (const auto& c : cases) {
    // The flags print as 0 or 1 run on after the verdict, so the case {2, true, true} shows as
    // 211.
    SCOPED_TRACE(testing::Message() << int(c.verdict) << c.layer_unknown << c.confirmed);
    EXPECT_EQ(diagnosis_reason(c.verdict, c.layer_unknown, c.confirmed), c.want);
  }
}

// Variant names in code order, as messages such as "generating a machine key: {}" show them.
const char* const kVariantNames[] = {
    "NetWorking",
    "NetIdle",
    "NetDegraded",
    "NetBlockedAtHandshake",
    "NetBlockedAfterHandshake",
    "NetMtuBlackhole",
    "NetExitUnreachable",
    "NetUnderlayDown",
    "NetInterference",
    "NetLivenessFailed",
    "CpUnreachable",
    "CpDnsBlocked",
    "CpBadRequest",
    "CpUnauthorized",
    "CpHttpsRequired",
    "CpTicketInvalid",
    "CpTicketExpired",
    "CpTicketInUse",
    "CpEpochUnknown",
    "CpTierRequired",
    "CpTierMismatch",
    "CpNoCandidate",
    "CpNodeUnavailable",
    "CpMultihopUnavailable",
    "CpQuotaExceeded",
    "CpDataCapReached",
    "CpClientTooOld",
    "CpRateLimited",
    "CpSuspended",
    "CpDeviceExists",
    "CpDeviceUnknown",
    "CpAlreadyLinked",
    "CpAccountUnknown",
    "CpRailDisabled",
    "CpSubscriptionOwned",
    "CpInternal",
    "CpInstallNotAcked",
    "CpCatalogUnsigned",
    "CpPayloadTooLarge",
    "CpAlreadyReceived",
    "CpAccessBlocked",
    "SessionRevoked",
    "SessionQuotaExceeded",
    "SessionBillingChargeback",
    "SessionBudgetLow",
    "NeNoVoucher",
    "NeNoTunFd",
    "NeSettingsRejected",
    "NeSettingsTimeout",
    "NeQuantumStart",
    "NePermissionDenied",
    "NeConfigStale",
    "NeSessionEndsSoon",
    "NeRenewGap",
    "CpAskDisabled",
    "CpAskLimitReached",
    "CpAskPolicyDenied",
    "CpAskProofInsufficient",
    "CpSeatLimit",
    "CpLinkCooldown",
    "CpMergeRefused",
    "CpSeatChangesLimited",
    "NePqUnsupported",
    "NePqFailed",
    "NeMachineKeyLocked",
    "CpExitOffline",
    "CpExitLimit",
    "CpShareLimit",
    "CpShareRefused",
    "CpInviteInvalid",
    "CpMemberPending",
    "SessionShareEnded",
    "NeNoWiredOrWifi",
    "NeHostUnsupported",
    "CpRouterLimited",
    "CpCdnAllowanceExhausted",
    "NeDnsServerLocal",
};

// Each variant name is the dotted text with every part, split on dots and underscores, capitalized
// and joined, for example cp.cdn_allowance_exhausted gives CpCdnAllowanceExhausted.
TEST(ReasonCode, VariantNameIsTheDottedTextInCamelCase) {
  // A compile-time check, so a name list out of step with the code count stops the build instead
  // of failing at run time.
  static_assert(std::size(kVariantNames) == kReasonCodeCount);
  for (size_t i = 0; i < kReasonCodeCount; ++i) {
    const auto code = static_cast<ReasonCode>(i);
    // On a mismatch the dotted text is printed with the failure to show which code is wrong.
    EXPECT_EQ(reason_code_variant_name(code), kVariantNames[i]) << reason_code_str(code);
  }
  EXPECT_EQ(reason_code_variant_name(ReasonCode::CpInternal), "CpInternal");
  EXPECT_EQ(reason_code_variant_name(ReasonCode::NeDnsServerLocal), "NeDnsServerLocal");
  // None has no variant name, as it has no text.
  EXPECT_EQ(reason_code_variant_name(ReasonCode::None), "");
}

}  // namespace
}  // namespace zq::service
