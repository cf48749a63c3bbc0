/*
 * Builds and reads the pieces of a blind-signature ticket exchange. ticket_message forms the bytes
 * that blind_ticket blinds and that finalize_ticket rebuilds to unblind and check. A BlindTicket
 * carries the epoch id, session public key and nonce between those two calls, so both see the same
 * message. issue_request_body writes the issuer request. decode_issue_response reads the answer
 * through helpers that count each field's members, and parse_issue_answer maps that result to a
 * ReasonCode. The plain ticket message is wiped after each use.
 */
#include "service/ticket.h"

#include <cstring>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/blind_rsa.h"
#include "crypto/crypto.h"

namespace zq::service {

namespace {

// Leads every ticket message. finalize_ticket rebuilds the message with the same tag, so a change
// here makes every outstanding blinded request fail to verify.
constexpr std::string_view kDomainTag = "quor-ticket-v1";
constexpr size_t kMaxScope = 64;

using Enc = std::array<uint8_t, 32>;
// Builds an encoding whose middle 30 bytes are all 0xff, with the given first and last bytes;
// several table entries take this shape.
constexpr Enc ff_tail(uint8_t first, uint8_t last) {
  Enc e{};
  e.fill(0xff);
  e[0] = first;
  e[31] = last;
  return e;
}
// Reads 64 lowercase hex digits at compile time, with no validation of the input.
constexpr Enc from_hex(std::string_view h) {
  Enc e{};
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < 32; ++i)
    e[i] = static_cast<uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
  return e;
}

// The twelve little-endian encodings of small order: 0, 1, p - 1, p, p + 1, the two
// order-8 points and those two plus p, and 2p - 1, 2p, 2p + 1 (p = 2^255 - 19).
constexpr std::array<Enc, 12> kSmallOrder{{
    Enc{},
    from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
    ff_tail(0xec, 0x7f),
    ff_tail(0xed, 0x7f),
    ff_tail(0xee, 0x7f),
    from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    from_hex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
    from_hex("cdeb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880"),
    from_hex("4c9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7"),
    ff_tail(0xd9, 0xff),
    ff_tail(0xda, 0xff),
    ff_tail(0xdb, 0xff),
}};

// The scope alphabet. It has no quote or backslash, which issue_request_body relies on.
bool scope_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/';
}

// Duplicates pass the parser so that listed() can count them per field and name the repeated field
// in its error. Repeats of unlisted members are simply ignored.
constexpr json::ParseOptions kTicketLiteral{
    .refuse_duplicates = false, .max_depth = 64, .literal = true};
constexpr std::string_view kRecord = "IssueResponse";

std::string ticket_field_error(std::string_view what, std::string_view field) {
  return fmt::format("{} field `{}` in struct {}", what, field, kRecord);
}

// The one member of a listed field: none when absent, an error when repeated.
tl::expected<const json::Json*, std::string> listed(const json::Json& o, std::string_view name) {
  // A null pointer in the result stands for absent; callers decide whether absence is an error.
  const size_t n = json::member_count(o, name);
  if (n > 1) return tl::unexpected(ticket_field_error("duplicate", name));
  return n == 0 ? nullptr : json::first_member(o, name);
}

tl::expected<std::optional<int64_t>, std::string> optional_int(const json::Json& o,
                                                               std::string_view name) {
  auto m = listed(o, name);
  if (!m) return tl::unexpected(m.error());
  // An absent member and a JSON null both give no value; any other value that as_int64 refuses is
  // an error.
  if (*m == nullptr || (*m)->is_null()) return std::nullopt;
  const auto v = json::as_int64(**m);
  if (!v)
    return tl::unexpected(ticket_field_error("invalid type for", name) + ", expected an integer");
  return v;
}

tl::expected<std::vector<std::string>, std::string> text_list(const json::Json* m,
                                                              std::string_view name) {
  // m must be non-null; both callers check for absence first.
  if (!m->is_array()) return tl::unexpected(ticket_field_error("invalid type for", name));
  std::vector<std::string> out;
  for (const auto& e : *m) {
    if (!e.is_string()) return tl::unexpected(ticket_field_error("invalid element in", name));
    out.push_back(e.get<std::string>());
  }
  return out;
}

tl::expected<std::string, std::string> required_text(const json::Json& o, std::string_view name) {
  auto m = listed(o, name);
  if (!m) return tl::unexpected(m.error());
  if (*m == nullptr) return tl::unexpected(ticket_field_error("missing", name));
  if (!(*m)->is_string()) return tl::unexpected(ticket_field_error("invalid type for", name));
  return (*m)->get<std::string>();
}

}  // namespace

bool is_ticket_scope(std::string_view scope) {
  // Byte checks run first; the loop then walks the pieces between slashes. For example, "a/b" and
  // "a/./b" pass, "a//b" fails on its empty middle, "/a" and "a/" fail on an empty end piece, and
  // "a/../b" fails on "..".
  if (scope.empty() || scope.size() > kMaxScope) return false;
  for (char c : scope)
    if (!scope_byte(c)) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = scope.find('/', start);
    const std::string_view seg = scope.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_small_order_x25519(std::span<const uint8_t, 32> key) {
  // An exact match against each of the twelve entries; any other byte pattern passes.
  for (const Enc& e : kSmallOrder)
    if (std::memcmp(e.data(), key.data(), 32) == 0) return true;
  return false;
}

tl::expected<std::vector<uint8_t>, TicketMessageFault> ticket_message(
    std::string_view scope, std::span<const uint8_t, 32> session_public, const TicketNonce& nonce) {
  if (!is_ticket_scope(scope)) return tl::unexpected(TicketMessageFault::BadScope);
  if (is_small_order_x25519(session_public))
    return tl::unexpected(TicketMessageFault::SmallOrderKey);
  // The key enters the message only as its SHA-256, so a 6-byte epoch id gives 14 + 6 + 32 = 52
  // bytes before the nonce.
  const auto key_hash = crypto::sha256(session_public);
  std::vector<uint8_t> msg;
  msg.reserve(kDomainTag.size() + scope.size() + key_hash.size() + nonce.size());
  msg.insert(msg.end(), kDomainTag.begin(), kDomainTag.end());
  msg.insert(msg.end(), scope.begin(), scope.end());
  msg.insert(msg.end(), key_hash.begin(), key_hash.end());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  return msg;
}

tl::expected<BlindTicket, ReasonCode> blind_ticket(std::string_view epoch_id, Tier tier,
                                                   std::span<const uint8_t> epoch_key,
                                                   const RandomFill& fill) {
  BlindTicket t;
  // fill is checked for emptiness before its first call. A false return from any draw ends the
  // call with cp.internal, and the partly built ticket is dropped.
  if (!fill || !fill(t.session_private.mut_span())) return tl::unexpected(ReasonCode::CpInternal);
  // Derived before the message is built, because the message hashes the public key.
  t.session_public = crypto::x25519_public_key(t.session_private.array());
  if (!fill(t.nonce)) return tl::unexpected(ReasonCode::CpInternal);
  auto key = crypto::RsaPublicKey::from_spki(epoch_key);
  if (!key) return tl::unexpected(ReasonCode::CpEpochUnknown);
  auto msg = ticket_message(epoch_id, t.session_public, t.nonce);
  if (!msg) return tl::unexpected(ReasonCode::CpBadRequest);
  // The same fill supplies the blinding randomness.
  auto blinded = crypto::blind(*key, *msg, fill);
  // Wiped whether or not blinding succeeded, so only blinded output leaves this function.
  secure_wipe(msg->data(), msg->size());
  if (!blinded) return tl::unexpected(ReasonCode::CpInternal);
  // Fields are set only after every step has succeeded.
  t.epoch_id = std::string(epoch_id);
  t.blinded = std::move(blinded->blinded);
  t.blind_secret = std::move(blinded->inv);
  t.tier = tier;
  return t;
}

tl::expected<std::vector<uint8_t>, ReasonCode> decode_epoch_spki(std::string_view spki) {
  auto bytes = base64_decode(spki);
  if (!bytes) return tl::unexpected(ReasonCode::CpEpochUnknown);
  return *std::move(bytes);
}

tl::expected<std::string, ReasonCode> issue_request_body(std::string_view epoch_id,
                                                         const BlindTicket& ticket) {
  // Checked again because the id goes into the JSON unescaped; a passing id cannot contain a quote
  // or backslash, so it cannot break out of its string.
  if (!is_ticket_scope(epoch_id)) return tl::unexpected(ReasonCode::CpBadRequest);
  // Only the nonce's hash is sent; the nonce itself stays in the ticket for the voucher.
  const auto nonce_hash = crypto::sha256(ticket.nonce);
  // The doubled braces are fmt escapes for literal braces.
  return fmt::format(R"({{"epoch_id":"{}","blinded":["{}"],"nonce_hash":["{}"]}})", epoch_id,
                     hex_encode(ticket.blinded), hex_encode(nonce_hash));
}

tl::expected<IssueResponse, std::string> decode_issue_response(std::string_view body) {
  auto parsed = json::parse(body, kTicketLiteral);
  if (!parsed)
    return tl::unexpected(fmt::format("{}, expected struct {}", parsed.error(), kRecord));
  const json::Json& o = *parsed;
  if (!o.is_object())
    return tl::unexpected(fmt::format("invalid type: expected struct {}", kRecord));
  IssueResponse r;
  auto tier_text = required_text(o, "tier");
  if (!tier_text) return tl::unexpected(tier_text.error());
  const auto tier = parse_tier(*tier_text);
  // A tier text that parse_tier does not know is an error, not a default.
  if (!tier) return tl::unexpected(ticket_field_error("unknown tier in", "tier"));
  r.tier = *tier;
  auto epoch = required_text(o, "epoch_id");
  if (!epoch) return tl::unexpected(epoch.error());
  r.epoch_id = *std::move(epoch);
  auto remaining = optional_int(o, "remaining_today");
  if (!remaining) return tl::unexpected(remaining.error());
  r.remaining_today = *remaining;
  auto ttl = optional_int(o, "ticket_ttl");
  if (!ttl) return tl::unexpected(ttl.error());
  r.ticket_ttl = *ttl;
  auto sigs = listed(o, "sigs");
  if (!sigs) return tl::unexpected(sigs.error());
  // sigs is required, while tags below is optional; a missing tags leaves r.tags empty.
  if (*sigs == nullptr) return tl::unexpected(ticket_field_error("missing", "sigs"));
  auto sig_list = text_list(*sigs, "sigs");
  if (!sig_list) return tl::unexpected(sig_list.error());
  r.sigs = *std::move(sig_list);
  auto tags = listed(o, "tags");
  if (!tags) return tl::unexpected(tags.error());
  if (*tags != nullptr) {
    auto tag_list = text_list(*tags, "tags");
    if (!tag_list) return tl::unexpected(tag_list.error());
    r.tags = *std::move(tag_list);
  }
  auto budget = optional_int(o, "ticket_budget_bytes");
  if (!budget) return tl::unexpected(budget.error());
  r.ticket_budget_bytes = *budget;
  return r;
}

tl::expected<IssueResponse, ReasonCode> parse_issue_answer(uint16_t status, std::string_view body) {
  // Any status other than 200 is read as an error answer, even when the body would decode as an
  // IssueResponse.
  if (status != 200) return tl::unexpected(reason_of_error_body(body));
  auto r = decode_issue_response(body);
  // The descriptive error text is dropped; callers see only cp.bad_request.
  if (!r) return tl::unexpected(ReasonCode::CpBadRequest);
  return *std::move(r);
}

std::optional<TicketTag> decode_ticket_tag(std::string_view text, bool present) {
  // 32 hex digits decode to 16 bytes. The length is checked before decoding, and the size after
  // it.
  if (!present || text.size() != 32) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  TicketTag tag{};
  std::memcpy(tag.data(), bytes->data(), 16);
  return tag;
}

tl::expected<Voucher, ReasonCode> finalize_ticket(const BlindTicket& ticket,
                                                  std::string_view blind_sig_hex,
                                                  std::span<const uint8_t> epoch_key,
                                                  int64_t ttl_secs, int64_t minted_at,
                                                  const std::optional<TicketTag>& tag,
                                                  uint64_t budget_bytes) {
  auto blind_sig = hex_decode(blind_sig_hex);
  if (!blind_sig) return tl::unexpected(ReasonCode::CpBadRequest);
  auto key = crypto::RsaPublicKey::from_spki(epoch_key);
  if (!key) return tl::unexpected(ReasonCode::CpEpochUnknown);
  // Rebuilt from the ticket's stored fields. A stored epoch id that fails the scope rule, or a
  // small-order key, gives cp.ticket_invalid here rather than cp.bad_request.
  auto msg = ticket_message(ticket.epoch_id, ticket.session_public, ticket.nonce);
  if (!msg) return tl::unexpected(ReasonCode::CpTicketInvalid);
  auto sig = crypto::finalize(*key, *msg, *blind_sig, ticket.blind_secret.span());
  // Wiped before the result is checked, so it is cleared on failure too.
  secure_wipe(msg->data(), msg->size());
  if (!sig) return tl::unexpected(ReasonCode::CpTicketInvalid);
  Voucher v;
  v.epoch_id = ticket.epoch_id;
  v.nonce = ticket.nonce;
  v.sig = *std::move(sig);
  v.sk_priv = ticket.session_private;
  v.sk_pub = ticket.session_public;
  v.tier = ticket.tier;
  v.minted_at = minted_at;
  v.ttl_secs = ttl_secs;
  // Without a tag, the voucher gets a default-constructed tag and a budget of 0, whatever
  // budget_bytes was.
  v.tag = tag.value_or(TicketTag{});
  v.budget_bytes = tag ? budget_bytes : 0;
  v.presented = Presented::never();
  return v;
}

}  // namespace zq::service
