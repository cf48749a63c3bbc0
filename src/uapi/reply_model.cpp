/*
 * Parses the text of a "get" reply into a UapiDevice, and renders UapiError for display.
 * ReplyParser walks the reply line by line and keeps one open peer block: a public_key line closes
 * the previous block into the device's peer list and opens the next. Keys recognised as peer keys
 * go to that block, and all others go to the interface. Lenient peer counters and texts are looked
 * up in static tables of member pointers and stay absent when a value does not parse; a bad value
 * for a strict key fails the whole parse. The errno line may appear anywhere and is judged only
 * after every line has parsed.
 */
#include "uapi/reply_model.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>

#include "tunnel/key_text.h"

namespace zq::uapi {

// Io errors get a prefix, Message errors show their own text, and Errno errors give the number,
// such as "uapi returned errno=-22".
std::string UapiError::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("uapi I/O error: {}", detail_);
    case Kind::Message:
      return detail_;
    case Kind::Errno:
      return fmt::format("uapi returned errno={}", errno_);
  }
  // A kind outside the three cases falls back to the detail text.
  return detail_;
}

// ---- the reply parser ----

namespace {

using Fail = tl::unexpected<UapiError>;

Fail reply_error(std::string text) {
  return tl::make_unexpected(UapiError::message(std::move(text)));
}

// Passes T's own maximum as the parse limit before the narrowing cast; when parsing yields
// nothing, the result is nullopt.
template <typename T>
std::optional<T> decimal(std::string_view v) {
  auto n = parse_decimal(v, std::numeric_limits<T>::max());
  if (!n) return std::nullopt;
  return static_cast<T>(*n);
}

std::optional<int32_t> signed_decimal32(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // A minus sign allows one more than a plus: "-2147483648" is read as 2147483648 and negated
  // through int64 to INT32_MIN, while "+2147483648" exceeds the limit.
  const uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
  auto n = parse_digits(v, limit);
  if (!n) return std::nullopt;
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(*n)) : static_cast<int32_t>(*n);
}

// Counters a peer block may carry; a value that does not parse or fit leaves the field absent.
using U64Field = std::optional<uint64_t> UapiPeer::*;
using U32Field = std::optional<uint32_t> UapiPeer::*;
using U16Field = std::optional<uint16_t> UapiPeer::*;

// Function-local statics: each table is built once, on first use, and its string_view keys point
// at string literals that last for the whole program.
const std::unordered_map<std::string_view, U64Field>& peer_u64_fields() {
  static const std::unordered_map<std::string_view, U64Field> m = {
      {"mesh_last_rx_ms", &UapiPeer::mesh_last_rx_ms},
      {"pq_resets", &UapiPeer::pq_resets},
      {"rx_data_on_control", &UapiPeer::rx_data_on_control},
      {"rotations_ok", &UapiPeer::rotations_ok},
      {"rotations_failed", &UapiPeer::rotations_failed},
      {"rotations_inconclusive", &UapiPeer::rotations_inconclusive},
      {"rotation_rescues", &UapiPeer::rotation_rescues},
      {"tx_packets", &UapiPeer::tx_packets},
      {"rx_packets", &UapiPeer::rx_packets},
      {"tx_keepalives", &UapiPeer::tx_keepalives},
      {"rx_keepalives", &UapiPeer::rx_keepalives},
      {"rx_data_packets", &UapiPeer::rx_data_packets},
      {"rx_data_wire_bytes", &UapiPeer::rx_data_wire_bytes},
      {"tx_ledgers", &UapiPeer::tx_ledgers},
      {"rx_ledgers", &UapiPeer::rx_ledgers},
      {"tx_probes", &UapiPeer::tx_probes},
      {"rx_probes", &UapiPeer::rx_probes},
      {"peer_packets_sent_to_us", &UapiPeer::peer_packets_sent_to_us},
      {"peer_packets_received_from_us", &UapiPeer::peer_packets_received_from_us},
      {"tx_packets_at_last_ledger", &UapiPeer::tx_packets_at_last_ledger},
      {"tx_data_packets_at_last_ledger", &UapiPeer::tx_data_packets_at_last_ledger},
      {"exit_packets_received_from_us", &UapiPeer::exit_packets_received_from_us},
      {"exit_packets_sent_to_us", &UapiPeer::exit_packets_sent_to_us},
      {"tx_data_packets_at_exit_ledger", &UapiPeer::tx_data_packets_at_exit_ledger},
      {"packets_expected", &UapiPeer::packets_expected},
      {"packets_received", &UapiPeer::packets_received},
      {"replay_invalid_counter", &UapiPeer::replay_invalid_counter},
      {"replay_duplicate_counter", &UapiPeer::replay_duplicate_counter},
      {"rx_idle_ms", &UapiPeer::rx_idle_ms},
      {"tx_idle_ms", &UapiPeer::tx_idle_ms},
  };
  return m;
}

const std::unordered_map<std::string_view, U32Field>& peer_u32_fields() {
  static const std::unordered_map<std::string_view, U32Field> m = {
      {"handshake_inits_sent", &UapiPeer::handshake_inits_sent},
      {"peer_handshake_inits_received", &UapiPeer::peer_handshake_inits_received},
      {"estimated_rtt_ms", &UapiPeer::estimated_rtt_ms},
  };
  return m;
}

const std::unordered_map<std::string_view, U16Field>& peer_u16_fields() {
  static const std::unordered_map<std::string_view, U16Field> m = {
      {"live_remote_port", &UapiPeer::live_remote_port},
      {"peer_source_port_as_seen", &UapiPeer::peer_source_port_as_seen},
  };
  return m;
}

using TextField = std::optional<std::string> UapiPeer::*;
const std::unordered_map<std::string_view, TextField>& peer_text_fields() {
  static const std::unordered_map<std::string_view, TextField> m = {
      {"pq_state", &UapiPeer::pq_state},       {"rotation_state", &UapiPeer::rotation_state},
      {"mtu_ladder", &UapiPeer::mtu_ladder},   {"path_type", &UapiPeer::path_type},
      {"path_reason", &UapiPeer::path_reason},
  };
  return m;
}

using FlagField = std::optional<bool> UapiPeer::*;
const std::unordered_map<std::string_view, FlagField>& peer_flag_fields() {
  static const std::unordered_map<std::string_view, FlagField> m = {
      {"on_home_port", &UapiPeer::on_home_port},
      {"peer_egress_ok", &UapiPeer::peer_egress_ok},
      {"exit_egress_ok", &UapiPeer::exit_egress_ok},
  };
  return m;
}

// Peer keys with a strict value or a special rule (the maps above hold the lenient ones).
bool is_strict_peer_key(std::string_view k) {
  static constexpr std::string_view keys[] = {"identity",
                                              "endpoint",
                                              "relay_endpoint",
                                              "preshared_key",
                                              "rx_bytes",
                                              "tx_bytes",
                                              "exit_serve",
                                              "mesh_via_relay",
                                              "port_experiment",
                                              "peer_ports",
                                              "allowed_ip",
                                              "active_remote_port",
                                              "port_rotation_age_ms",
                                              "port_rotation_interval",
                                              "persistent_keepalive_interval",
                                              "dial_rung"};
  for (auto key : keys)
    if (key == k) return true;
  return false;
}

// Decides where a line goes: a key that matches here needs an open peer block, and anything else
// is treated as an interface key; every qlink_ key counts as a peer key.
bool is_peer_key(std::string_view k) {
  return is_strict_peer_key(k) || k.starts_with("qlink_") || peer_u64_fields().count(k) ||
         peer_u32_fields().count(k) || peer_u16_fields().count(k) || peer_text_fields().count(k) ||
         peer_flag_fields().count(k);
}

// State carried across lines: dev_ collects the result, peer_ is the block being filled, hs_sec_
// and hs_nsec_ hold handshake halves waiting for their block, and errno_ is the last errno value
// seen.
class ReplyParser {
 public:
  tl::expected<UapiDevice, UapiError> run(std::string_view text) {
    size_t start = 0;
    // The "<=" lets a final line without a trailing newline be read; when the text ends with "\n",
    // the extra pass sees an empty line and stops.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      std::string_view line = text.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Blank lines, such as the one that ends a reply, are skipped rather than ending the parse.
      if (line.empty()) continue;
      // The first bad line stops the parse, so a malformed reply reports that line even when it
      // also carries a nonzero errno.
      if (auto r = line_(line); !r) return tl::make_unexpected(r.error());
    }
    // The last peer has no following public_key to close it.
    close_block();
    if (!errno_) return reply_error("missing errno in uapi response");
    // A nonzero errno becomes an Errno error even when every other line parsed; only errno=0
    // yields the device.
    if (*errno_ != 0) return tl::make_unexpected(UapiError::from_errno(*errno_));
    return std::move(dev_);
  }

 private:
  tl::expected<void, UapiError> line_(std::string_view line) {
    // Splits at the first "=", so a value may itself contain "=".
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return reply_error(fmt::format("invalid uapi line: {}", line));
    const std::string_view k = line.substr(0, eq);
    const std::string_view v = line.substr(eq + 1);

    if (k == "errno") {
      auto n = signed_decimal32(v);
      if (!n) return reply_error("invalid errno value");
      // A later errno line replaces an earlier one.
      errno_ = *n;
      return {};
    }
    if (k == "public_key") {
      // Because each public_key closes the previous block, peers land in dev_.peers in the order
      // the reply lists them.
      close_block();
      auto key = tunnel::parse_key(v);
      if (!key) return reply_error(fmt::format("invalid public_key: {}", key.error()));
      peer_.emplace();
      peer_->public_key = *key;
      return {};
    }
    // Held aside and given to the block that closes next.
    if (k == "last_handshake_time_sec") {
      // The dump writes these after the peer's other keys; they wait here until close_block.
      auto n = decimal<uint64_t>(v);
      if (!n) return reply_error("invalid last_handshake_time_sec");
      hs_sec_ = *n;
      return {};
    }
    if (k == "last_handshake_time_nsec") {
      auto n = decimal<uint32_t>(v);
      if (!n) return reply_error("invalid last_handshake_time_nsec");
      hs_nsec_ = *n;
      return {};
    }
    if (is_peer_key(k)) {
      // Example: "rx_bytes=10" before any public_key fails with "rx_bytes without public_key".
      if (!peer_) return reply_error(fmt::format("{} without public_key", k));
      return peer_line(*peer_, k, v);
    }
    // Interface keys are still accepted after a peer block has opened; they go to dev_, not to the
    // peer.
    return interface_line(k, v);
  }

  tl::expected<void, UapiError> interface_line(std::string_view k, std::string_view v) {
    UapiDevice& d = dev_;
    if (k == "private_key" || k == "own_public_key" || k == "mesh_public_key") {
      auto key = tunnel::parse_key(v);
      if (!key) return reply_error(fmt::format("invalid {}: {}", k, key.error()));
      if (k == "private_key") {
        // The parsed key is copied into the Secret and the temporary is wiped at once, so only the
        // Secret still holds it.
        d.private_key.emplace(*key);
        secure_wipe(key->data(), key->size());
      } else if (k == "own_public_key") {
        d.own_public_key = *key;
      } else {
        d.mesh_public_key = *key;
      }
      return {};
    }
    if (k == "listen_port" || k == "mesh_listen_port") {
      auto n = decimal<uint16_t>(v);
      if (!n) return reply_error(fmt::format("invalid {}", k));
      (k == "listen_port" ? d.listen_port : d.mesh_listen_port) = *n;
      return {};
    }
    if (k == "mtu") {
      auto n = decimal<uint64_t>(v);
      if (!n) return reply_error("invalid mtu");
      d.mtu = *n;
      return {};
    }
    if (k == "fwmark") {
      auto n = decimal<uint32_t>(v);
      if (!n) return reply_error("invalid fwmark");
      d.fwmark = *n;
      return {};
    }
    if (k == "ports" || k == "advertised_ports") {
      auto set = tunnel::PortSet::parse(v);
      if (!set) return reply_error(fmt::format("invalid {}: {}", k, set.error()));
      (k == "ports" ? d.ports : d.advertised_ports) = std::move(*set);
      return {};
    }
    if (k == "padding") {
      auto p = parse_padding_range(v);
      if (!p) return reply_error(fmt::format("invalid padding: {}", p.error()));
      d.padding = *p;
      return {};
    }
    if (k == "obfuscation") {
      auto m = parse_obfuscation_mode(v);
      if (!m) return reply_error(fmt::format("invalid obfuscation: {}", m.error()));
      d.obfuscation = *m;
      return {};
    }
    // Only "true" and "false" set a value; any other text stores an absent value rather than
    // failing.
    if (k == "rotation_ready" || k == "rotation_ladder") {
      std::optional<bool> b;
      if (v == "true") b = true;
      if (v == "false") b = false;
      (k == "rotation_ready" ? d.rotation_ready : d.rotation_ladder) = b;
      return {};
    }
    if (k == "pq_psk") {
      auto m = tunnel::parse_pq_mode(v);
      // An unknown mode text leaves pq_psk absent rather than failing.
      d.pq_psk = m ? std::optional<tunnel::PqMode>(*m) : std::nullopt;
      return {};
    }
    if (k == "dial_memory") {
      d.dial_memory = std::string(v);
      return {};
    }
    static const std::unordered_map<std::string_view, std::optional<uint64_t> UapiDevice::*>
        counters = {
            {"path_challenges_answered", &UapiDevice::path_challenges_answered},
            {"own_mapping_peers", &UapiDevice::own_mapping_peers},
            {"own_mapping_keepalive", &UapiDevice::own_mapping_keepalive},
            {"pq_exchanges", &UapiDevice::pq_exchanges},
            {"pq_refused", &UapiDevice::pq_refused},
        };
    if (auto it = counters.find(k); it != counters.end()) {
      // A counter value that does not parse is stored as absent, like the lenient peer counters.
      d.*(it->second) = decimal<uint64_t>(v);
      return {};
    }
    // Written by the dump while the mesh default route is on; nothing here keeps it, but a
    // reply that carries it is a valid reply.
    if (k == "mesh_default_route") return {};
    return reply_error(fmt::format("unknown uapi key {}", k));
  }

  tl::expected<void, UapiError> peer_line(UapiPeer& p, std::string_view k, std::string_view v) {
    // qlink_ lines are kept as raw key/value pairs in arrival order, repeats included, so several
    // qlink_road lines all survive.
    if (k.starts_with("qlink_")) {
      p.qlink.emplace_back(std::string(k), std::string(v));
      return {};
    }
    if (auto it = peer_u64_fields().find(k); it != peer_u64_fields().end()) {
      // A lenient value that does not parse sets the field to absent, replacing any earlier value
      // for the same key.
      p.*(it->second) = decimal<uint64_t>(v);
      return {};
    }
    if (auto it = peer_u32_fields().find(k); it != peer_u32_fields().end()) {
      p.*(it->second) = decimal<uint32_t>(v);
      return {};
    }
    if (auto it = peer_u16_fields().find(k); it != peer_u16_fields().end()) {
      p.*(it->second) = decimal<uint16_t>(v);
      return {};
    }
    if (auto it = peer_text_fields().find(k); it != peer_text_fields().end()) {
      p.*(it->second) = std::string(v);
      return {};
    }
    if (auto it = peer_flag_fields().find(k); it != peer_flag_fields().end()) {
      // Flags arrive as numbers: "1" and "7" give true, "0" gives false, and a non-number leaves
      // the field absent.
      auto n = decimal<uint64_t>(v);
      p.*(it->second) = n ? std::optional<bool>(*n != 0) : std::nullopt;
      return {};
    }
    if (k == "dial_rung") {
      // dial_rung is lenient too: a value above 255, or a non-number, leaves it absent.
      p.dial_rung = decimal<uint8_t>(v);
      return {};
    }
    if (k == "identity") {
      // Any identity other than "mesh", even a later one, sets mesh back to false.
      p.mesh = v == "mesh";
      return {};
    }
    if (k == "exit_serve") {
      // Only the exact text counts ("true" here and for mesh_via_relay, "1" for port_experiment);
      // anything else reads as false, not as an error.
      p.exit_serve = v == "true";
      return {};
    }
    if (k == "mesh_via_relay") {
      p.mesh_via_relay = v == "true";
      return {};
    }
    if (k == "port_experiment") {
      p.port_experiment = v == "1";
      return {};
    }
    if (k == "endpoint" || k == "relay_endpoint") {
      // This program's server prints an IPv6 link-local endpoint with its scope.
      auto sa = SocketAddr::parse(v, SocketAddr::Zone::Numeric);
      if (!sa) return reply_error(fmt::format("invalid {}", k));
      (k == "endpoint" ? p.endpoint : p.relay_endpoint) = *sa;
      return {};
    }
    if (k == "preshared_key") {
      auto key = tunnel::parse_key(v);
      if (!key) return reply_error(fmt::format("invalid preshared_key: {}", key.error()));
      p.preshared_key.emplace(*key);
      secure_wipe(key->data(), key->size());
      return {};
    }
    if (k == "rx_bytes" || k == "tx_bytes") {
      auto n = decimal<uint64_t>(v);
      if (!n) return reply_error(fmt::format("invalid {}", k));
      (k == "rx_bytes" ? p.rx_bytes : p.tx_bytes) = *n;
      return {};
    }
    if (k == "active_remote_port") {
      auto n = decimal<uint16_t>(v);
      if (!n) return reply_error("invalid active_remote_port");
      p.active_remote_port = *n;
      return {};
    }
    if (k == "port_rotation_age_ms") {
      auto n = decimal<uint64_t>(v);
      if (!n) return reply_error("invalid port_rotation_age_ms");
      p.port_rotation_age_ms = *n;
      return {};
    }
    if (k == "persistent_keepalive_interval") {
      auto n = decimal<uint16_t>(v);
      if (!n) return reply_error("invalid persistent_keepalive_interval");
      // 0 maps to absent, matching the dump, which writes no line for a zero interval.
      p.persistent_keepalive_interval = *n == 0 ? std::nullopt : std::optional<uint16_t>(*n);
      return {};
    }
    if (k == "port_rotation_interval") {
      auto i = parse_interval(v);
      if (!i) return reply_error(fmt::format("invalid port_rotation_interval: {}", i.error()));
      p.port_rotation_interval = *i;
      return {};
    }
    if (k == "peer_ports") {
      auto set = tunnel::PortSet::parse(v);
      if (!set) return reply_error(fmt::format("invalid peer_ports: {}", set.error()));
      p.peer_ports = std::move(*set);
      return {};
    }
    if (k == "allowed_ip") {
      auto prefix = IpPrefix::parse(v, IpPrefix::Length::Required);
      if (!prefix) return reply_error(prefix.error());
      p.allowed_ips.push_back(*prefix);
      return {};
    }
    return reply_error(fmt::format("unknown uapi key {}", k));
  }

  void close_block() {
    if (peer_) {
      // A time is attached only when both halves were seen; either half alone is dropped when the
      // block closes.
      if (hs_sec_ && hs_nsec_) peer_->last_handshake = HandshakeTime{*hs_sec_, *hs_nsec_};
      dev_.peers.push_back(std::move(*peer_));
      peer_.reset();
      // Cleared with the block so that one peer's time is never given to the next.
      hs_sec_.reset();
      hs_nsec_.reset();
    }
  }

  UapiDevice dev_;
  std::optional<UapiPeer> peer_;
  std::optional<uint64_t> hs_sec_;
  std::optional<uint32_t> hs_nsec_;
  std::optional<int32_t> errno_;
};

}  // namespace

// A fresh parser for each call, so no state carries from one reply to another.
tl::expected<UapiDevice, UapiError> parse_uapi_state(std::string_view text) {
  return ReplyParser().run(text);
}

}  // namespace zq::uapi
