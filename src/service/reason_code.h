// Reason codes: the one vocabulary for why something failed or what state a session is in.
// A code is one byte; its dotted text ("net.working", "cp.ticket_expired") is what the state
// hook, the status object, logs and captures show, and what the service sends back as an error
// word (without its "cp." prefix). The numbering is stored in records of other parts of the
// program, so the order below never changes. Nothing here fails, keeps state or does I/O.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zq::service {

enum class ReasonCode : uint8_t {
  NetWorking = 0,
  NetIdle = 1,
  NetDegraded = 2,
  NetBlockedAtHandshake = 3,
  NetBlockedAfterHandshake = 4,
  NetMtuBlackhole = 5,
  NetExitUnreachable = 6,
  NetUnderlayDown = 7,
  NetInterference = 8,
  NetLivenessFailed = 9,
  CpUnreachable = 10,
  CpDnsBlocked = 11,
  CpBadRequest = 12,
  CpUnauthorized = 13,
  CpHttpsRequired = 14,
  CpTicketInvalid = 15,
  CpTicketExpired = 16,
  CpTicketInUse = 17,
  CpEpochUnknown = 18,
  CpTierRequired = 19,
  CpTierMismatch = 20,
  CpNoCandidate = 21,
  CpNodeUnavailable = 22,
  CpMultihopUnavailable = 23,
  CpQuotaExceeded = 24,
  CpDataCapReached = 25,
  CpClientTooOld = 26,
  CpRateLimited = 27,
  CpSuspended = 28,
  CpDeviceExists = 29,
  CpDeviceUnknown = 30,
  CpAlreadyLinked = 31,
  CpAccountUnknown = 32,
  CpRailDisabled = 33,
  CpSubscriptionOwned = 34,
  CpInternal = 35,
  CpInstallNotAcked = 36,
  CpCatalogUnsigned = 37,
  CpPayloadTooLarge = 38,
  CpAlreadyReceived = 39,
  CpAccessBlocked = 40,
  SessionRevoked = 41,
  SessionQuotaExceeded = 42,
  SessionBillingChargeback = 43,
  SessionBudgetLow = 44,
  NeNoVoucher = 45,
  NeNoTunFd = 46,
  NeSettingsRejected = 47,
  NeSettingsTimeout = 48,
  NeQuantumStart = 49,
  NePermissionDenied = 50,
  NeConfigStale = 51,
  NeSessionEndsSoon = 52,
  NeRenewGap = 53,
  CpAskDisabled = 54,
  CpAskLimitReached = 55,
  CpAskPolicyDenied = 56,
  CpAskProofInsufficient = 57,
  CpSeatLimit = 58,
  CpLinkCooldown = 59,
  CpMergeRefused = 60,
  CpSeatChangesLimited = 61,
  NePqUnsupported = 62,
  NePqFailed = 63,
  NeMachineKeyLocked = 64,
  CpExitOffline = 65,
  CpExitLimit = 66,
  CpShareLimit = 67,
  CpShareRefused = 68,
  CpInviteInvalid = 69,
  CpMemberPending = 70,
  SessionShareEnded = 71,
  NeNoWiredOrWifi = 72,
  NeHostUnsupported = 73,
  CpRouterLimited = 74,
  CpCdnAllowanceExhausted = 75,
  NeDnsServerLocal = 76,
  // No reason, wherever a reason is optional; also what a failed lookup yields.
  None = 255,
};

// The number of defined codes (0 to 76).
inline constexpr size_t kReasonCodeCount = 77;

// How the session engine treats a code when it decides whether to keep retrying.
enum class ReasonClass : uint8_t {
  AccountStop = 0,  // stops automatic retries
  Permission = 1,   // always stops them
  Setup = 2,        // stops them once the same code has repeated more than twice
  Transient = 3,    // never stops them
};

// The dotted text of a code; empty for None (which has no text: callers show it by their own
// rule, the state hook as "-").
std::string_view reason_code_str(ReasonCode code);

// The code's variant name, which some messages show ("generating a machine key: CpInternal"):
// the dotted text in CamelCase without the dot ("ne.dns_server_local" -> "NeDnsServerLocal").
// Empty for None.
std::string reason_code_variant_name(ReasonCode code);

// The exact inverse of reason_code_str: byte-for-byte comparison, no trimming or case folding;
// no match yields None.
ReasonCode reason_code_from_str(std::string_view text);

// The class of a defined code; None counts as transient (it never stops a retry).
ReasonClass reason_class(ReasonCode code);
std::string_view reason_class_name(ReasonClass cls);  // "account_stop", "permission", ...

bool is_account_stop(ReasonCode code);

// The code named by one of the service's error words ("ticket_expired" -> cp.ticket_expired).
// A word outside the service's vocabulary, also one whose "cp." form exists such as
// "exit_offline", yields cp.internal.
ReasonCode reason_of_error_word(std::string_view word);

// The code of a service error answer body: {"error": "<word>"} or ["<word>"]. A body that is not
// JSON, not of that shape, or whose word is not a string yields cp.unreachable; otherwise the
// word's code as reason_of_error_word gives it. Never yields None.
ReasonCode reason_of_error_body(std::span<const uint8_t> body);
ReasonCode reason_of_error_body(std::string_view body);

// The reason of a network diagnosis, from its verdict index (0 Working .. 7 UnderlayDown, the
// order of codes 0 to 7), whether its layer is Unknown and whether its confidence is Confirmed:
// net.interference when an interference claim is allowed (verdict index at least 2, a known
// layer, confirmed), otherwise the code whose number is the verdict index. The diagnosis types
// live below this library's reach, so callers pass these three facts.
ReasonCode diagnosis_reason(uint8_t verdict_index, bool layer_is_unknown, bool confirmed);

}  // namespace zq::service
