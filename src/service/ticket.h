// Anonymous tickets: a router pays for a session with an RSA blind signature (RFC 9474,
// RSABSSA-SHA384-PSS-Deterministic) by the current epoch's key over a message that binds a
// fresh X25519 session key and a nonce; the issuer signs without seeing the message.
//
//   blind_ticket -> issue_request_body -> POST /v1/tokens/issue (device-signed)
//   -> parse_issue_answer -> decode_ticket_tag -> finalize_ticket -> Voucher
//
// Every failure is a ReasonCode and nothing of a failed attempt survives. The session private
// key and the blinding secret never leave the router (only the blinded message and the nonce's
// hash are sent); both, and the finished signature, live in wiped buffers, and the formatters
// show only the epoch and tier. A refusing random source gives cp.internal, never a weaker
// key, nonce, salt or blinding factor.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/secret.h"
#include "service/device_key.h"
#include "service/reason_code.h"
#include "service/tier.h"
#include "service/voucher.h"

namespace zq::service {

// A ticket request in progress, kept in memory between the issue request and its answer.
struct BlindTicket {
  std::string epoch_id;
  std::vector<uint8_t> blinded;  // the blinded message, modulus length
  SecretBytes blind_secret;      // the inverse of the blinding factor, needed to unblind
  TicketNonce nonce{};
  Secret<32> session_private;  // X25519; RFC 7748 clamping applies when it is used
  std::array<uint8_t, 32> session_public{};
  Tier tier = Tier::Free;
};

// Why a ticket message cannot be built.
enum class TicketMessageFault : uint8_t { BadScope, SmallOrderKey };

// The scope rule: 1 to 64 bytes of ASCII letters, digits, "-", ".", "_" and "/"; split at "/",
// no segment empty or "..". Epoch identifiers must pass it.
bool is_ticket_scope(std::string_view scope);

// One of the twelve 32-byte X25519 encodings of small order.
bool is_small_order_x25519(std::span<const uint8_t, 32> key);

// "quor-ticket-v1" || scope || SHA-256(session public key) || nonce: the scope's length plus 62.
tl::expected<std::vector<uint8_t>, TicketMessageFault> ticket_message(
    std::string_view scope, std::span<const uint8_t, 32> session_public, const TicketNonce& nonce);

// A fresh session key and nonce, and the ticket message blinded under the epoch key (DER
// SubjectPublicKeyInfo bytes). cp.internal when the random source fails or blinding fails,
// cp.epoch_unknown when the key is not a usable RSA public key, cp.bad_request when the message
// cannot be built (the epoch id is not a valid scope).
tl::expected<BlindTicket, ReasonCode> blind_ticket(std::string_view epoch_id, Tier tier,
                                                   std::span<const uint8_t> epoch_key,
                                                   const RandomFill& fill = system_random_fill());

// An Epoch's spki text (standard padded base64) as bytes; cp.epoch_unknown when it does not
// decode.
tl::expected<std::vector<uint8_t>, ReasonCode> decode_epoch_spki(std::string_view spki);

// The issue request body, one line:
//   {"epoch_id":"<id>","blinded":["<hex>"],"nonce_hash":["<hex of SHA-256(nonce)>"]}
// The id is written unescaped, so it must pass the scope rule (cp.bad_request otherwise): it
// reaches this call apart from the ticket that was checked.
tl::expected<std::string, ReasonCode> issue_request_body(std::string_view epoch_id,
                                                         const BlindTicket& ticket);

// The issuer's answer, its fields in their published order. Other members of the same object
// (quota facts, report and observation tokens) belong to other readers and are ignored here.
struct IssueResponse {
  Tier tier = Tier::Free;
  std::string epoch_id;
  std::optional<int64_t> remaining_today;
  std::optional<int64_t> ticket_ttl;  // seconds
  std::vector<std::string> sigs;      // blind signatures, lowercase hex, one per blinded message
  std::vector<std::string> tags;      // ticket tags, 32 hex digits each
  std::optional<int64_t> ticket_budget_bytes;

  bool operator==(const IssueResponse&) const = default;
};

// The body as an IssueResponse: one JSON object and nothing after it; tier, epoch_id and sigs
// required; optional numbers absent or null; a listed field given twice or of the wrong type
// makes it unreadable. The error names "struct IssueResponse".
tl::expected<IssueResponse, std::string> decode_issue_response(std::string_view body);

// A status other than 200 gives reason_of_error_body of the body; a 200 whose body is not a
// readable IssueResponse gives cp.bad_request.
tl::expected<IssueResponse, ReasonCode> parse_issue_answer(uint16_t status, std::string_view body);

// The 16-byte tag, when `present` and the text is 32 hex digits (either case); else none.
std::optional<TicketTag> decode_ticket_tag(std::string_view text, bool present);

// Unblinds the issuer's blind signature (lowercase hex; odd length or a non-hex character is
// cp.bad_request), checks it under the epoch key over the rebuilt ticket message with
// OpenSSL's own RSA-PSS verify, and gives the Voucher. A key that does not read is
// cp.epoch_unknown; a signature of the wrong length, at or above n, or that does not verify
// is cp.ticket_invalid. `budget_bytes` is kept only with a tag.
tl::expected<Voucher, ReasonCode> finalize_ticket(const BlindTicket& ticket,
                                                  std::string_view blind_sig_hex,
                                                  std::span<const uint8_t> epoch_key,
                                                  int64_t ttl_secs, int64_t minted_at,
                                                  const std::optional<TicketTag>& tag,
                                                  uint64_t budget_bytes);

}  // namespace zq::service

template <>
struct fmt::formatter<zq::service::BlindTicket> : fmt::formatter<std::string_view> {
  auto format(const zq::service::BlindTicket& t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "blind ticket(epoch {}, tier {})", t.epoch_id,
                          zq::service::tier_name(t.tier));
  }
};
