// The connect request and its answer. A session starts with one POST "/v1/connect" to the
// session host, paid with one anonymous ticket (a Voucher) and carrying the router's session
// key and wishes; the answer describes the session and the chain of hops the tunnel is
// configured from. This file builds the request, reads the answer and plans which endpoint of
// the chain to dial. It does no I/O.
//
//   Voucher -> build_connect_request -> POST /v1/connect ("Authorization: Ticket ...")
//   -> parse_connect_answer -> exit_hop / entry_hop / plan_hop_endpoints
//
// What the agent makes of `bind`, `install`, the carrier texts, `route_reason`, `fwd`,
// `transport` and `psk_mode` is the agent's business; they are only read here.
//
// Secrets: the authorization value is a bearer ticket until the service spends it, the meeting
// secret keys the meeting road, and `session_secret` authenticates the session's later requests.
// All three live in wiped buffers and nothing here formats or logs them. The agent writes the
// session files that hold them at mode 0600.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/secret.h"
#include "service/catalog_policies.h"
#include "service/reason_code.h"
#include "service/voucher.h"

namespace zq::service {

// The wiped credential text, shared with the carrier's hop rows.
using zq::SecretText;

// What build_connect_request gives: the body to POST, and the "Authorization" header's value.
struct ConnectRequest {
  std::string body;
  SecretText authorization;  // "Ticket " + URL-safe base64 (no padding) of id || nonce || sig
};

// The capability word the request always carries.
inline constexpr std::string_view kQlinkCap = "qlink_v1";

// The body and the authorization value for paying a session with `voucher`. The body is one
// compact JSON object with its members in ascending byte order of their names: budget_bytes
// and tag (only when the voucher's tag is not all zero), caps (the caller's words in order,
// then "qlink_v1" when absent), hops, ipv6 (true), location, meet_eph (the X25519 public key of
// the meeting secret, standard padded base64), require (empty), session_pubkey (the voucher's
// sk_pub, standard padded base64), transit_cc (only when given), transport ("wg"). Texts from
// the caller reach the body only through the JSON writer. Cannot fail.
ConnectRequest build_connect_request(const Voucher& voucher, std::string_view location,
                                     uint8_t hops, const std::optional<std::string>& transit_cc,
                                     const std::vector<std::string>& caps,
                                     const Secret<32>& meet_secret);

// The records of the answer, their fields in the published order. Every record may also arrive
// as a JSON array of its field values in that order.
//
// Elsewhere in the design `via` is described as a list and `push` as optional; the answer's
// own definition, followed here, has one `Via` record (or null) and a required `push`.
struct Overlay {
  std::string v4;
  std::optional<std::string> v6;
  bool operator==(const Overlay&) const = default;
};

struct Push {
  std::string ws;  // where the session's push channel is opened
  bool operator==(const Push&) const = default;
};

struct Carrier {
  std::string url;  // the hop's carrier road
  bool operator==(const Carrier&) const = default;
};

struct Via {
  std::string cc;
  std::string city;
  bool operator==(const Via&) const = default;
};

// One server of the chain.
struct Hop {
  std::string role;      // "exit" for the exit server
  std::string endpoint;  // "host:port", UDP
  std::string pubkey;    // standard base64 of the 32-byte tunnel key
  std::vector<std::string> allowed_ips;
  std::string transport;
  std::string psk_mode;
  uint16_t keepalive = 0;  // seconds
  bool wide_dial = false;
  std::vector<uint16_t> alt_ports;
  bool trailer_v2 = false;
  bool header_mask = false;
  std::optional<Carrier> carrier;
  std::optional<Via> via;
  std::optional<std::string> route_reason;
  bool fwd = false;
  bool operator==(const Hop&) const = default;
};

struct ConnectResponse {
  std::string session;  // the session identifier
  SecretText session_secret;
  int64_t expires_at = 0;  // Unix seconds
  Overlay overlay;
  std::vector<std::string> dns;
  std::optional<uint64_t> budget_bytes;
  Push push;
  std::vector<Hop> hops;
  std::string bind;
  std::string install;
  std::optional<std::string> carrier_alt;
  std::optional<std::string> carrier_next;
  std::optional<std::string> carrier_refused;
  bool operator==(const ConnectResponse&) const = default;
};

// The body as a ConnectResponse, whole or not at all: one JSON value and nothing but
// whitespace after it; members not listed are ignored; a listed field given twice, of the
// wrong JSON type (null only where the field may be null), or a required one missing makes it
// unreadable. So does any text holding a control character (below 0x20, or 0x7F): those texts
// go into session files, configuration and UAPI lines and request headers, where a line break
// would smuggle in a line of the service's choosing. The error names the record
// ("... in struct Hop").
tl::expected<ConnectResponse, std::string> decode_connect_response(std::string_view body);

// A status other than 200 gives reason_of_error_body of the body; a 200 whose body does not
// read as above gives cp.bad_request.
tl::expected<ConnectResponse, ReasonCode> parse_connect_answer(uint16_t status,
                                                               std::string_view body);

// The first hop whose role is "exit", else the last hop; nullptr for an empty list.
const Hop* exit_hop(const std::vector<Hop>& hops);
// The first hop whose role is not "exit"; nullptr when there is none.
const Hop* entry_hop(const std::vector<Hop>& hops);

// The port-rotation record the agent passes from its market settings.
struct RotationRecord {
  int64_t interval_secs = 0;
  static RotationRecord of(const Market& market) { return {market.port_rotation_secs}; }
};

// How the tunnel's port rotation is set up. Elsewhere in the design: the rotation decision's
// on/off mode, its seconds and its peer-off mark; hop_flags' {mode, interval seconds, flag}.
struct RotationSetting {
  bool on = false;
  int64_t interval_secs = 0;
  bool fixed_port = false;
  bool operator==(const RotationSetting&) const = default;
};

// Which endpoint to dial. Elsewhere in the design: the dial endpoint, the relay endpoint, the
// candidate-port list and the transit flag (`via_entry`).
struct HopPlan {
  std::string endpoint;
  std::optional<std::string> relay_endpoint;
  std::optional<std::string> ports;  // decimal ports joined by "," without blanks
  RotationSetting rotation;
  bool via_entry = false;
  bool operator==(const HopPlan&) const = default;
};

// With a record whose interval is above 0 and `allowed`: on = !no_port_list, fixed_port =
// no_port_list || !wide_dial. Otherwise off, fixed_port = no_port_list || !(allowed &&
// wide_dial). interval_secs is the record's, or 0. hop_flags is this function with the installed
// header's record and no_port_list = its transit_veto.
RotationSetting port_rotation_setting(const std::optional<RotationRecord>& record, bool allowed,
                                      bool wide_dial, bool no_port_list);

// The endpoint to dial for the hops and the hops mode number (0 single, 1 automatic, 2 always,
// 3 always_three). Mode 0, or no entry hop: the exit hop's endpoint. Mode 1 with an entry hop:
// the exit hop's endpoint, relayed through the entry hop's. Any other mode with an entry hop:
// the entry hop's endpoint, and with `rotation_allowed` and the exit hop's wide_dial a port
// list of the entry endpoint's port and then its alt_ports; one bad alternative port (0 or a
// repeat) discards the whole list. cp.bad_request for an empty list.
tl::expected<HopPlan, ReasonCode> plan_hop_endpoints(const std::vector<Hop>& hops, uint32_t mode,
                                                     const std::optional<RotationRecord>& record,
                                                     bool rotation_allowed);

// The port after the last ":" of a "host:port" endpoint, when it is a decimal 16-bit number and
// the host is not an IPv6 address left without brackets.
std::optional<uint16_t> endpoint_port(std::string_view endpoint);

}  // namespace zq::service
