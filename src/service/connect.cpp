/*
 * Builds the connect request from a voucher, decodes the connect answer into a ConnectResponse,
 * and chooses endpoints and port rotation from its hops. build_connect_request gives a one-line
 * JSON body and a Ticket authorization; parse_connect_answer turns status and body into a response
 * or a ReasonCode, and plan_hop_endpoints then works on that response's hops. Decoding is strict:
 * Reader reports the first missing, repeated or mistyped field by name, and one failure rejects
 * the whole answer. The private key copy, ticket text, session secret text and parsed document
 * strings are wiped once used.
 */
#include "service/connect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"

namespace zq::service {

// ---- the request ----

ConnectRequest build_connect_request(const Voucher& voucher, std::string_view location,
                                     uint8_t hops, const std::optional<std::string>& transit_cc,
                                     const std::vector<std::string>& caps,
                                     const Secret<32>& meet_secret) {
  // Caller caps keep their order and any repeats; kQlinkCap is appended only when missing, so the
  // list always holds it.
  json::Json cap_list = json::Json::array();
  for (const std::string& c : caps) cap_list.push_back(c);
  if (std::find(caps.begin(), caps.end(), kQlinkCap) == caps.end())
    cap_list.push_back(std::string(kQlinkCap));

  // The secret is copied into a plain key only to derive its public half, and that copy is wiped
  // at once; only the public key enters the body.
  crypto::Key meet_private = meet_secret.array();
  const crypto::Key meet_public = crypto::x25519_public_key(meet_private);
  crypto::wipe(meet_private.data(), meet_private.size());

  json::Json body = json::Json::object();
  body["location"] = std::string(location);
  body["session_pubkey"] = base64_encode(voucher.sk_pub);
  body["hops"] = hops;
  body["ipv6"] = true;
  body["transport"] = "wg";
  body["require"] = json::Json::array();
  body["caps"] = std::move(cap_list);
  // An all-zero tag means untagged: tag and budget_bytes are then left out of the body, not sent
  // as zeros.
  const bool tagged =
      std::any_of(voucher.tag.begin(), voucher.tag.end(), [](uint8_t b) { return b != 0; });
  if (tagged) {
    body["tag"] = hex_encode(voucher.tag);
    body["budget_bytes"] = voucher.budget_bytes;
  }
  if (transit_cc) body["transit_cc"] = *transit_cc;
  body["meet_eph"] = base64_encode(meet_public);

  ConnectRequest out;
  out.body = json::dump_sorted_line(body);

  // id || nonce || sig, assembled and encoded in wiped memory only.
  SecretBytes ticket(voucher.epoch_id.size() + voucher.nonce.size() + voucher.sig.size());
  uint8_t* p = ticket.data();
  std::memcpy(p, voucher.epoch_id.data(), voucher.epoch_id.size());
  p += voucher.epoch_id.size();
  std::memcpy(p, voucher.nonce.data(), voucher.nonce.size());
  p += voucher.nonce.size();
  // An empty signature skips the copy, so memcpy is never handed the data pointer of an empty
  // buffer.
  if (voucher.sig.size() != 0) std::memcpy(p, voucher.sig.data(), voucher.sig.size());
  std::string encoded = base64url_encode(ticket.span());
  std::string value;
  // 7 is the length of "Ticket ".
  value.reserve(7 + encoded.size());
  value.append("Ticket ").append(encoded);
  out.authorization = SecretText(value);
  // The plain std::string temporaries are overwritten before they are freed.
  secure_wipe(encoded.data(), encoded.size());
  secure_wipe(value.data(), value.size());
  return out;
}

// ---- the answer ----

namespace {

using json::Json;

// Duplicates get past the parser so that Reader::fields can count them and name the repeated field
// in its error; nesting deeper than 64 fails to parse.
constexpr json::ParseOptions kConnectLiteral{
    .refuse_duplicates = false, .max_depth = 64, .literal = true};

// The listed fields of one record in its object form (by name) or its array form (by
// position). Values are nullptr where absent.
template <size_t N>
using FieldValues = std::array<const Json*, N>;

// Reads the fields of one record type and names it in every error, e.g. "missing field `ws` in
// struct Push". Each method answers the value or that message, and callers stop at the first
// error.
class Reader {
 public:
  explicit Reader(std::string_view record) : record_(record) {}

  template <size_t N>
  tl::expected<FieldValues<N>, std::string> fields(const Json& v,
                                                   const std::array<std::string_view, N>& names) {
    FieldValues<N> out{};
    if (v.is_object()) {
      for (size_t i = 0; i < N; ++i) {
        // Counted per listed name, so a repeated "ws" fails with "duplicate field"; unlisted
        // members are never counted, so their repeats pass.
        const size_t n = json::member_count(v, names[i]);
        if (n > 1) return fail("duplicate field", names[i]);
        out[i] = n == 1 ? json::first_member(v, names[i]) : nullptr;
      }
      return out;
    }
    // By position: fewer elements than N leave the tail nullptr, more elements fail.
    if (v.is_array()) {
      if (v.size() > N)
        return tl::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                          v.size(), record_, N));
      for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
      return out;
    }
    return tl::unexpected(fmt::format("invalid type: expected struct {}", record_));
  }

  tl::expected<std::string, std::string> text(const Json* v, std::string_view name) {
    if (v == nullptr) return fail("missing field", name);
    return text_value(*v, name);
  }

  tl::expected<std::optional<std::string>, std::string> text_or_null(const Json* v,
                                                                     std::string_view name) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto t = text_value(*v, name);
    if (!t) return tl::unexpected(t.error());
    return *std::move(t);
  }

  // With required false an absent field is an empty list; a present non-array, or any element that
  // is not clean text, fails the whole field.
  tl::expected<std::vector<std::string>, std::string> texts(const Json* v, std::string_view name,
                                                            bool required) {
    if (v == nullptr) {
      if (required) return fail("missing field", name);
      return std::vector<std::string>{};
    }
    if (!v->is_array()) return fail("invalid type for field", name);
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Json& e : *v) {
      auto t = text_value(e, name);
      if (!t) return tl::unexpected(t.error());
      out.push_back(*std::move(t));
    }
    return out;
  }

  tl::expected<int64_t, std::string> i64(const Json* v, std::string_view name) {
    if (v == nullptr) return fail("missing field", name);
    const auto n = json::as_int64(*v);
    if (!n) return fail("invalid type for field", name);
    return *n;
  }

  tl::expected<std::optional<uint64_t>, std::string> u64_or_null(const Json* v,
                                                                 std::string_view name) {
    if (v == nullptr || v->is_null()) return std::nullopt;
    const auto n = json::as_uint64(*v);
    if (!n) return fail("invalid type for field", name);
    return *n;
  }

  // Takes a present value; e.g. 70000 or -1 fails as an invalid type.
  tl::expected<uint16_t, std::string> u16(const Json& v, std::string_view name) {
    const auto n = json::as_uint64(v);
    if (!n || *n > 0xffff) return fail("invalid type for field", name);
    return static_cast<uint16_t>(*n);
  }

  // Absent reads as false, but null is not a boolean and fails.
  tl::expected<bool, std::string> flag(const Json* v, std::string_view name) {
    if (v == nullptr) return false;
    if (!v->is_boolean()) return fail("invalid type for field", name);
    return v->get<bool>();
  }

  tl::unexpected<std::string> fail(std::string_view what, std::string_view name) const {
    return tl::unexpected(fmt::format("{} `{}` in struct {}", what, name, record_));
  }

 private:
  // Rejects bytes below 0x20 and 0x7f, e.g. a tab or newline; bytes from 0x80 up pass, so UTF-8
  // text is kept.
  tl::expected<std::string, std::string> text_value(const Json& v, std::string_view name) {
    if (!v.is_string()) return fail("invalid type for field", name);
    const auto& s = v.get_ref<const std::string&>();
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) return fail("control character in field", name);
    }
    return s;
  }

  std::string_view record_;
};

// Unwraps an expected into `dst`, or returns its error from the enclosing function.
#define ZQ_TAKE(dst, expr)                                  \
  do {                                                      \
    auto zq_take_ = (expr);                                 \
    if (!zq_take_) return tl::unexpected(zq_take_.error()); \
    dst = *std::move(zq_take_);                             \
  } while (false)

// v4 is required; v6 may be absent or null.
tl::expected<Overlay, std::string> read_overlay(const Json* v) {  // v is present
  Reader r("Overlay");
  FieldValues<2> f;
  ZQ_TAKE(f, r.fields<2>(*v, {"v4", "v6"}));
  Overlay o;
  ZQ_TAKE(o.v4, r.text(f[0], "v4"));
  ZQ_TAKE(o.v6, r.text_or_null(f[1], "v6"));
  return o;
}

tl::expected<Push, std::string> read_push(const Json* v) {  // v is present
  Reader r("Push");
  FieldValues<1> f;
  ZQ_TAKE(f, r.fields<1>(*v, {"ws"}));
  Push p;
  ZQ_TAKE(p.ws, r.text(f[0], "ws"));
  return p;
}

tl::expected<std::optional<Carrier>, std::string> read_carrier(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  Reader r("Carrier");
  FieldValues<1> f;
  ZQ_TAKE(f, r.fields<1>(*v, {"url"}));
  Carrier c;
  ZQ_TAKE(c.url, r.text(f[0], "url"));
  return c;
}

tl::expected<std::optional<Via>, std::string> read_via(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  Reader r("Via");
  FieldValues<2> f;
  ZQ_TAKE(f, r.fields<2>(*v, {"cc", "city"}));
  Via via;
  ZQ_TAKE(via.cc, r.text(f[0], "cc"));
  ZQ_TAKE(via.city, r.text(f[1], "city"));
  return via;
}

constexpr std::array<std::string_view, 15> kHopFields = {
    "role",        "endpoint",  "pubkey",    "allowed_ips",  "transport",
    "psk_mode",    "keepalive", "wide_dial", "alt_ports",    "trailer_v2",
    "header_mask", "carrier",   "via",       "route_reason", "fwd"};

tl::expected<Hop, std::string> read_hop(const Json& v) {
  Reader r("Hop");
  FieldValues<15> f;
  ZQ_TAKE(f, r.fields<15>(v, kHopFields));
  Hop h;
  ZQ_TAKE(h.role, r.text(f[0], "role"));
  ZQ_TAKE(h.endpoint, r.text(f[1], "endpoint"));
  ZQ_TAKE(h.pubkey, r.text(f[2], "pubkey"));
  ZQ_TAKE(h.allowed_ips, r.texts(f[3], "allowed_ips", true));
  ZQ_TAKE(h.transport, r.text(f[4], "transport"));
  ZQ_TAKE(h.psk_mode, r.text(f[5], "psk_mode"));
  // keepalive is required, and u16 takes a value rather than a pointer, so its absence is checked
  // here first.
  if (f[6] == nullptr) return r.fail("missing field", "keepalive");
  ZQ_TAKE(h.keepalive, r.u16(*f[6], "keepalive"));
  ZQ_TAKE(h.wide_dial, r.flag(f[7], "wide_dial"));
  // alt_ports is optional; each element must fit 0 to 65535, and 0 passes here only to be refused
  // later by port_list.
  if (f[8] != nullptr) {
    if (!f[8]->is_array()) return r.fail("invalid type for field", "alt_ports");
    for (const Json& e : *f[8]) {
      uint16_t port = 0;
      ZQ_TAKE(port, r.u16(e, "alt_ports"));
      h.alt_ports.push_back(port);
    }
  }
  ZQ_TAKE(h.trailer_v2, r.flag(f[9], "trailer_v2"));
  ZQ_TAKE(h.header_mask, r.flag(f[10], "header_mask"));
  ZQ_TAKE(h.carrier, read_carrier(f[11]));
  ZQ_TAKE(h.via, read_via(f[12]));
  ZQ_TAKE(h.route_reason, r.text_or_null(f[13], "route_reason"));
  ZQ_TAKE(h.fwd, r.flag(f[14], "fwd"));
  return h;
}

constexpr std::array<std::string_view, 13> kResponseFields = {
    "session",      "session_secret", "expires_at",     "overlay", "dns",
    "budget_bytes", "push",           "hops",           "bind",    "install",
    "carrier_alt",  "carrier_next",   "carrier_refused"};

tl::expected<ConnectResponse, std::string> read_response(const Json& v) {
  Reader r("ConnectResponse");
  FieldValues<13> f;
  ZQ_TAKE(f, r.fields<13>(v, kResponseFields));
  ConnectResponse c;
  ZQ_TAKE(c.session, r.text(f[0], "session"));
  {
    // Read by hand rather than through ZQ_TAKE so the plain copy can be wiped once SecretText
    // holds the text.
    auto s = r.text(f[1], "session_secret");
    if (!s) return tl::unexpected(s.error());
    c.session_secret = SecretText(*s);
    secure_wipe(s->data(), s->size());
  }
  ZQ_TAKE(c.expires_at, r.i64(f[2], "expires_at"));
  if (f[3] == nullptr) return r.fail("missing field", "overlay");
  ZQ_TAKE(c.overlay, read_overlay(f[3]));
  ZQ_TAKE(c.dns, r.texts(f[4], "dns", false));
  ZQ_TAKE(c.budget_bytes, r.u64_or_null(f[5], "budget_bytes"));
  if (f[6] == nullptr) return r.fail("missing field", "push");
  ZQ_TAKE(c.push, read_push(f[6]));
  // hops must be present and an array, but an empty array reads; plan_hop_endpoints then answers
  // CpBadRequest because there is no exit hop.
  if (f[7] == nullptr) return r.fail("missing field", "hops");
  if (!f[7]->is_array()) return r.fail("invalid type for field", "hops");
  for (const Json& e : *f[7]) {
    Hop hop;
    ZQ_TAKE(hop, read_hop(e));
    c.hops.push_back(std::move(hop));
  }
  ZQ_TAKE(c.bind, r.text(f[8], "bind"));
  ZQ_TAKE(c.install, r.text(f[9], "install"));
  ZQ_TAKE(c.carrier_alt, r.text_or_null(f[10], "carrier_alt"));
  ZQ_TAKE(c.carrier_next, r.text_or_null(f[11], "carrier_next"));
  ZQ_TAKE(c.carrier_refused, r.text_or_null(f[12], "carrier_refused"));
  return c;
}

#undef ZQ_TAKE

// Wipes the parsed document's strings (the session secret among them) when it goes.
struct WipedJson {
  Json value;
  // Runs as decode_connect_response returns, after read_response has taken what it needs; arrays
  // and objects are walked recursively so every string value is reached.
  ~WipedJson() { wipe(value); }
  static void wipe(Json& v) {
    if (v.is_string()) {
      auto& s = v.get_ref<std::string&>();
      secure_wipe(s.data(), s.size());
    } else if (v.is_structured()) {
      for (auto& e : v) wipe(e);
    }
  }
};

}  // namespace

tl::expected<ConnectResponse, std::string> decode_connect_response(std::string_view body) {
  auto parsed = json::parse(body, kConnectLiteral);
  if (!parsed) {
    // The parser's text may quote what it last read, which can be the session secret.
    secure_wipe(parsed.error().data(), parsed.error().size());
    return tl::unexpected(std::string("invalid JSON, expected struct ConnectResponse"));
  }
  WipedJson doc{*std::move(parsed)};
  return read_response(doc.value);
}

tl::expected<ConnectResponse, ReasonCode> parse_connect_answer(uint16_t status,
                                                               std::string_view body) {
  // Any status but 200 is classed by its error body; a 200 whose body does not decode becomes
  // CpBadRequest and the decoder's message is dropped.
  if (status != 200) return tl::unexpected(reason_of_error_body(body));
  auto r = decode_connect_response(body);
  if (!r) return tl::unexpected(ReasonCode::CpBadRequest);
  return *std::move(r);
}

// ---- the hops ----

const Hop* exit_hop(const std::vector<Hop>& hops) {
  // First hop whose role is "exit", else the last hop; e.g. roles entry, middle give the middle
  // hop. Null only for an empty list.
  for (const Hop& h : hops)
    if (h.role == "exit") return &h;
  return hops.empty() ? nullptr : &hops.back();
}

const Hop* entry_hop(const std::vector<Hop>& hops) {
  // First hop whose role is not "exit"; with no "exit" role this can be the hop exit_hop picks,
  // e.g. a single hop is both entry and exit.
  for (const Hop& h : hops)
    if (h.role != "exit") return &h;
  return nullptr;
}

std::optional<uint16_t> endpoint_port(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = endpoint.substr(0, colon);
  // An IPv6 host must be bracketed, or the "port" found is the address's last group.
  if (host.find(':') != std::string_view::npos &&
      !(host.size() >= 2 && host.front() == '[' && host.back() == ']'))
    return std::nullopt;
  const std::string_view digits = endpoint.substr(colon + 1);
  // At most five digits keeps port below 100,000, so the uint32_t cannot overflow; 65536 to 99999
  // fail below.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 0xffff) return std::nullopt;
  return static_cast<uint16_t>(port);
}

RotationSetting port_rotation_setting(const std::optional<RotationRecord>& record, bool allowed,
                                      bool wide_dial, bool no_port_list) {
  // interval_secs is copied in every case, 0 without a record. Rotation is on only with a positive
  // interval, permission and a port list; fixed_port is set unless rotation is allowed, the exit
  // dials wide and a port list exists. e.g. interval 30, allowed, wide_dial, list present gives on
  // and not fixed; the same without permission gives off and fixed.
  RotationSetting s;
  s.interval_secs = record ? record->interval_secs : 0;
  if (record && record->interval_secs > 0 && allowed) {
    s.on = !no_port_list;
    s.fixed_port = no_port_list || !wide_dial;
  } else {
    s.on = false;
    s.fixed_port = no_port_list || !(allowed && wide_dial);
  }
  return s;
}

namespace {

// The entry endpoint's port, then the alternative ports; none when one of them is missing, 0
// or a repeat, or when there is no alternative.
std::optional<std::string> port_list(const Hop& entry) {
  // e.g. endpoint "x:51820" with alt_ports 443, 8443 gives "51820,443,8443"; alt_ports 51820 or 0
  // gives none, as does an endpoint whose port does not read.
  if (entry.alt_ports.empty()) return std::nullopt;
  const auto first = endpoint_port(entry.endpoint);
  if (!first) return std::nullopt;
  std::vector<uint16_t> ports{*first};
  for (const uint16_t p : entry.alt_ports) {
    if (p == 0 || std::find(ports.begin(), ports.end(), p) != ports.end()) return std::nullopt;
    ports.push_back(p);
  }
  return fmt::format("{}", fmt::join(ports, ","));
}

}  // namespace

tl::expected<HopPlan, ReasonCode> plan_hop_endpoints(const std::vector<Hop>& hops, uint32_t mode,
                                                     const std::optional<RotationRecord>& record,
                                                     bool rotation_allowed) {
  const Hop* exit = exit_hop(hops);
  // Only an empty hop list has no exit hop.
  if (exit == nullptr) return tl::unexpected(ReasonCode::CpBadRequest);
  const Hop* entry = entry_hop(hops);
  HopPlan plan;
  bool no_port_list = false;
  // Mode 0, or no entry hop, dials the exit; mode 1 dials the exit with the entry as
  // relay_endpoint; any other mode dials the entry and offers a port list only when rotation is
  // allowed and the exit dials wide. no_port_list stays false in modes 0 and 1, so there
  // fixed_port follows only permission and wide_dial.
  if (mode == 0 || entry == nullptr) {
    plan.endpoint = exit->endpoint;
  } else if (mode == 1) {
    plan.endpoint = exit->endpoint;
    plan.relay_endpoint = entry->endpoint;
  } else {
    plan.endpoint = entry->endpoint;
    plan.via_entry = true;
    if (rotation_allowed && exit->wide_dial) plan.ports = port_list(*entry);
    no_port_list = !plan.ports.has_value();
  }
  plan.rotation = port_rotation_setting(record, rotation_allowed, exit->wide_dial, no_port_list);
  return plan;
}

}  // namespace zq::service
