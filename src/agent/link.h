// The router's account: the account verbs the control socket hands to the main loop (link
// preview, link commit, sign-out, identity replacement, account creation), the service's account
// answers read leniently, and what a POST /v1/me answer changes in the loop's facts.
//
// I/O contract: every operation runs on the main loop's thread and blocks it in cp_call (20 s
// and at most one re-registration per call; account creation makes up to three calls). Each
// answers the control socket's Reply and the AccountOutcome the loop applies; nothing here
// throws or touches the loop's records itself. The errors are words:
//   "cp.unreachable"   no answer came (a WARN names the path)
//   "cp.<word>"        the service refused, with details where its body has them
//   "not_available"    a sign-out the service does not offer (404 without an "error")
//   "bad_reply"        an answer this router cannot use; nothing changes
//   "io"               the identity replacement signed out but could not store the new key
//
// An account number is a credential: it is held in a SecretText, goes into the request body and,
// for a created account, once into the creating client's reply; never into a log line, an error
// text or a file. Texts of the service that the reply passes on (nicknames, platforms, last
// fours) are filtered first.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "agent/contract.h"
#include "agent/signed_call.h"
#include "agent/state.h"
#include "base/secret.h"

namespace zq::agent {

inline constexpr std::string_view kLinkPath = "/v1/account/link";
inline constexpr std::string_view kSignoutPath = "/v1/account/signout";
inline constexpr std::string_view kCreatePath = "/v1/account/create";
inline constexpr std::string_view kMePath = "/v1/me";
inline constexpr std::string_view kPairPath = "/v1/device/pair";

// What an account verb gives the main loop besides its reply.
namespace account {
struct Keep {
  bool operator==(const Keep&) const = default;
};
struct Linked {
  bool permanent = true;
  bool operator==(const Linked&) const = default;
};
struct SignedOut {
  bool operator==(const SignedOut&) const = default;
};
struct IdentityReplaced {
  bool operator==(const IdentityReplaced&) const = default;
};
}  // namespace account
using AccountOutcome =
    std::variant<account::Keep, account::Linked, account::SignedOut, account::IdentityReplaced>;

struct AccountAnswer {
  Reply reply;
  AccountOutcome outcome;
  bool operator==(const AccountAnswer&) const = default;
};

// ---- the service's answers ----
// Read leniently: unknown keys are ignored, absent fields take the defaults below, a JSON null
// counts as an absent optional field. A body that is not a JSON object, a required field that is
// missing, or a field of another type does not read.

struct MeAccount {
  bool linked = false;
  std::optional<std::string> account_id_last4;
  bool removable = false;
  bool operator==(const MeAccount&) const = default;
};
struct MeCarrier {
  std::optional<std::string> state;
  bool operator==(const MeCarrier&) const = default;
};
// POST /v1/me, status 200. "mesh" is not read.
struct Me {
  std::string tier;
  std::optional<std::string> blocked;
  MeAccount account;
  std::optional<std::string> desired_location;
  std::optional<int64_t> desired_at;  // Unix seconds
  std::optional<MeCarrier> carrier;
  std::optional<int64_t> max_hops;
  bool operator==(const Me&) const = default;
};
// POST /v1/device/pair, status 201: `code` and `expires_at` required.
struct PairCode {
  std::string code;
  int64_t expires_at = 0;  // Unix seconds
  bool permanent = true;
  bool operator==(const PairCode&) const = default;
};
// One device holding a seat; `ref` required. A list entry that does not read is skipped.
struct Candidate {
  std::string ref;
  std::string platform;
  std::optional<std::string> nickname;
  bool active_this_month = false;
  bool pays_for_premium = false;
  bool operator==(const Candidate&) const = default;
};
struct PreviewWire {
  std::string outcome;
  std::optional<std::string> account_id_last4;
  std::optional<std::string> current_account_id_last4;
  bool permanent = true;
  bool duplicate_subscription = false;
  std::optional<int64_t> seats_used;
  std::optional<int64_t> seats_max;
  std::optional<bool> seat_required;
  std::optional<std::vector<Candidate>> seat_candidates;
  bool operator==(const PreviewWire&) const = default;
};
struct Released {
  std::string platform;
  std::optional<std::string> nickname;
  bool operator==(const Released&) const = default;
};
struct CommitWire {
  bool linked = false;
  bool already_linked = false;
  std::optional<std::string> account_id_last4;
  bool permanent = true;
  std::optional<Released> released_device;
  bool operator==(const CommitWire&) const = default;
};
struct SignoutWire {
  bool signed_out = false;
  bool keeps_premium = false;
  std::optional<std::string> account_id_last4;
  bool operator==(const SignoutWire&) const = default;
};
// POST /v1/account/create: `account_number` required, taken as it came (see create_account).
struct Made {
  SecretText account_number;
};

std::optional<Me> read_me(std::string_view body);
std::optional<PairCode> read_pair_code(std::string_view body);
std::optional<PreviewWire> read_preview(std::string_view body);
std::optional<CommitWire> read_commit(std::string_view body);
std::optional<SignoutWire> read_signout(std::string_view body);
// Wipes what it parsed on the way; the caller wipes `body`.
std::optional<Made> read_made(std::string_view body);

// A device as the reply shows it.
struct DeviceView {
  std::string ref;
  std::string platform;
  std::optional<std::string> nickname;
  bool operator==(const DeviceView&) const = default;
};
// None unless `ref` is exactly 64 hex digits (either case, kept as it came). A platform that is
// not 1 to 16 of a-z, 0-9, "_" and "-" becomes "other". The nickname loses every control
// character (code points below 32 and 127 to 159, and bytes that are not UTF-8) and is cut to
// its first 64 characters.
std::optional<DeviceView> sanitize_device_view(std::string_view ref, std::string_view platform,
                                               const std::optional<std::string>& nickname);

// ---- requests ----

// Every hex digit of `text` in lower case, anything else dropped.
SecretText normalize_account_number(std::string_view text);
// {"account_number":"<n>","preview":true} for a preview, else {"account_number":"<n>"} and
// ,"release_device":"<r lower-cased>" when given: compact, keys in that order, not escaped (the
// control socket lets through only hex digits, with separators that normalizing drops).
SecretText account_body(const SecretText& number, bool preview,
                        const std::optional<std::string>& release_device = std::nullopt);

// The call's result as a body to read (any 2xx), or the error reply (see the contract above).
// Details of a refusal, each only when its check passes: "retry_at", "seats_used", "seats_max"
// (integers), "reason" ("cap" or "seniority"), "account_last4" and "requested_account_last4"
// (short identifiers of "account_id_last4" and "requested_account_id_last4").
tl::expected<std::string, Reply> cp_request(const tl::expected<SignedReply, std::string>& result,
                                            std::string_view path);

// A reader of an accepted body: the answer, or none when the body cannot be used.
using AnswerReader = std::function<std::optional<AccountAnswer>(std::string_view body)>;
// cp_request, then the reader; an unusable body is bad_reply.
AccountAnswer account_call(const tl::expected<SignedReply, std::string>& result,
                           std::string_view path, const AnswerReader& reader);
// The error "bad_reply", outcome Keep.
AccountAnswer bad_reply();

// The readers of the three link answers, as account_call takes them.
std::optional<AccountAnswer> preview_answer(std::string_view body);
std::optional<AccountAnswer> commit_answer(std::string_view body);
std::optional<AccountAnswer> signout_answer(std::string_view body);

// ---- the account verbs ----
// `account` is the control socket's checked number (check_account_number).

AccountAnswer link_preview(CallContext& ctx, std::string_view account);
// Logs INFO "linked through the control socket" with `permanent`; outcome Linked.
AccountAnswer link_commit(CallContext& ctx, std::string_view account,
                          const std::optional<std::string>& release_device);
// Logs INFO "signed out through the control socket"; outcome SignedOut.
AccountAnswer sign_out(CallContext& ctx);
// The sign-out, then a new key from ctx.io.fill written to "machine.key" in ctx.state_dir.
// The data gains "replaced": true and the outcome is IdentityReplaced; a key that cannot be made
// or stored answers "io" with SignedOut and leaves the old file as it was.
AccountAnswer replace_identity(CallContext& ctx);
// POST /v1/account/create, then the link commit for the new number at once (repeated once when
// unreachable). Only a link that succeeds shows the number: "account_number" in eight groups of
// four joined by "-", and "shown_once": true.
AccountAnswer create_account(CallContext& ctx);
// The verb a control connection handed over.
AccountAnswer run_account_request(CallContext& ctx, const PendingRequest& request);

// ---- /v1/me ----

// The acknowledgement of a phone-commanded exit that the next /v1/me carries.
struct MeReport {
  int64_t applied_at = 0;                   // the command's `desired_at`
  std::optional<std::string> applied_code;  // why it was not applied: "pinned", "unknown", ...
  bool operator==(const MeReport&) const = default;
};
// "{}" without a report; else {"applied_at":n} and "applied_code" when given, compact, in that
// order.
std::string me_body(const std::optional<MeReport>& report);

// The loop's facts a /v1/me answer decides.
struct AccountFacts {
  bool linked = false;
  std::optional<std::string> account_last4;  // a short identifier
  bool account_removable = false;
  std::optional<std::string> blocked;
  std::string tier_word = "free";  // the status record's tier
  std::optional<std::string> pair_code;
  int64_t pair_expires_at = 0;  // Unix seconds
  std::optional<std::string> carrier_state;
  std::optional<uint8_t> max_hops;              // none: no limit
  std::optional<std::string> desired_location;  // the phone-commanded exit taken
  std::optional<int64_t> desired_at;
  bool operator==(const AccountFacts&) const = default;
};

// What the loop does beyond the facts themselves.
struct MeChanges {
  bool became_linked = false;    // print the linked message, remove "LINK-THIS-ROUTER.txt"
  bool became_unlinked = false;  // wipe the carrier memory book
  bool state_changed = false;    // persist `state`
  bool operator==(const MeChanges&) const = default;
};

// Applies one /v1/me answer. `me` none is a 200 whose body did not read: every field at its
// default, except that the hop limit stays and the memory book is not wiped. A tier that is not
// empty is confirmed at `now` (one confirmed again within six hours keeps its time); the phone
// choice is taken only when `remote_location_allowed`, else only its stamp is marked seen.
MeChanges apply_me(const std::optional<Me>& me, int64_t now, bool remote_location_allowed,
                   State& state, AccountFacts& facts);
// apply_me of an answer: a status other than 200 changes nothing.
MeChanges apply_me_reply(const SignedReply& reply, int64_t now, bool remote_location_allowed,
                         State& state, AccountFacts& facts);

}  // namespace zq::agent
