// The typed model of a UAPI "get" reply: the device's interface keys and one record per peer.
// The parser is strict about the values that identify things (keys, addresses, ports, interface
// settings) and lenient about counters, which are simply absent when they do not parse. It also
// holds the UAPI client's error type, which every UAPI operation returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/ip_address.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_mode.h"
#include "uapi/value_types.h"

namespace zq::uapi {

// What a UAPI exchange failed with.
class UapiError {
 public:
  enum class Kind : uint8_t {
    Io,       // a system error while connecting, writing or reading
    Message,  // a text of the client's own or of the reply parser
    Errno,    // the device answered with a non-zero errno
  };
  static UapiError io(std::string system_text) { return {Kind::Io, std::move(system_text), 0}; }
  static UapiError message(std::string text) { return {Kind::Message, std::move(text), 0}; }
  static UapiError from_errno(int32_t value) { return {Kind::Errno, {}, value}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }  // the system text or the message
  int32_t errno_value() const { return errno_; }
  // "uapi I/O error: {}", the message itself, or "uapi returned errno={}".
  std::string to_string() const;

 private:
  UapiError(Kind k, std::string d, int32_t e) : kind_(k), detail_(std::move(d)), errno_(e) {}
  Kind kind_;
  std::string detail_;
  int32_t errno_;
};

struct HandshakeTime {
  uint64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const HandshakeTime&) const = default;
};

// One peer block of a "get" reply. Fields are absent (or false, or empty) until their line is
// read; each is named after the key it comes from.
struct UapiPeer {
  crypto::Key public_key{};
  bool mesh = false;  // "identity=mesh"
  std::optional<uint64_t> mesh_last_rx_ms;
  bool mesh_via_relay = false;
  bool exit_serve = false;
  std::optional<Secret<32>> preshared_key;
  std::optional<uint16_t> persistent_keepalive_interval;  // absent when 0
  std::optional<Interval> port_rotation_interval;
  std::optional<uint64_t> port_rotation_age_ms;
  bool port_experiment = false;
  std::optional<std::string> pq_state;
  std::optional<uint64_t> pq_resets;
  std::optional<uint64_t> rx_data_on_control;
  std::optional<std::string> rotation_state;
  std::optional<bool> on_home_port;
  std::optional<uint8_t> dial_rung;
  std::optional<uint64_t> rotations_ok;
  std::optional<uint64_t> rotations_failed;
  std::optional<uint64_t> rotations_inconclusive;
  std::optional<uint64_t> rotation_rescues;
  std::optional<std::string> mtu_ladder;
  // Every "qlink_" line as (key, value), in reply order.
  std::vector<std::pair<std::string, std::string>> qlink;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  std::optional<std::string> path_type;
  std::optional<std::string> path_reason;
  std::optional<uint16_t> active_remote_port;
  std::optional<uint16_t> live_remote_port;
  std::optional<tunnel::PortSet> peer_ports;
  std::vector<IpPrefix> allowed_ips;
  // Set only when both "last_handshake_time_sec" and "..._nsec" were given for this block.
  std::optional<HandshakeTime> last_handshake;
  std::optional<uint64_t> rx_bytes;
  std::optional<uint64_t> tx_bytes;
  std::optional<uint64_t> tx_packets;
  std::optional<uint64_t> rx_packets;
  std::optional<uint64_t> tx_keepalives;
  std::optional<uint64_t> rx_keepalives;
  std::optional<uint64_t> rx_data_packets;
  std::optional<uint64_t> rx_data_wire_bytes;
  std::optional<uint64_t> tx_ledgers;
  std::optional<uint64_t> rx_ledgers;
  std::optional<uint64_t> tx_probes;
  std::optional<uint64_t> rx_probes;
  std::optional<uint32_t> handshake_inits_sent;
  std::optional<uint32_t> peer_handshake_inits_received;
  std::optional<uint64_t> peer_packets_sent_to_us;
  std::optional<uint64_t> peer_packets_received_from_us;
  std::optional<uint64_t> tx_packets_at_last_ledger;
  std::optional<uint64_t> tx_data_packets_at_last_ledger;
  std::optional<uint16_t> peer_source_port_as_seen;
  std::optional<bool> peer_egress_ok;
  std::optional<bool> exit_egress_ok;
  std::optional<uint64_t> exit_packets_received_from_us;
  std::optional<uint64_t> exit_packets_sent_to_us;
  std::optional<uint64_t> tx_data_packets_at_exit_ledger;
  std::optional<uint64_t> packets_expected;
  std::optional<uint64_t> packets_received;
  std::optional<uint64_t> replay_invalid_counter;
  std::optional<uint64_t> replay_duplicate_counter;
  std::optional<uint32_t> estimated_rtt_ms;
  std::optional<uint64_t> rx_idle_ms;
  std::optional<uint64_t> tx_idle_ms;
};

// The interface part of a "get" reply and its peers in reply order.
struct UapiDevice {
  std::optional<Secret<32>> private_key;
  std::optional<crypto::Key> own_public_key;
  std::optional<uint16_t> listen_port;
  std::optional<crypto::Key> mesh_public_key;
  std::optional<uint16_t> mesh_listen_port;
  std::optional<uint64_t> mtu;
  std::optional<uint32_t> fwmark;
  std::optional<tunnel::PortSet> advertised_ports;
  std::optional<tunnel::PortSet> ports;
  std::optional<PaddingRange> padding;
  std::optional<ObfuscationMode> obfuscation;
  std::optional<bool> rotation_ready;   // unknown unless exactly "true" or "false"
  std::optional<bool> rotation_ladder;  // same
  std::optional<uint64_t> path_challenges_answered;
  std::optional<uint64_t> own_mapping_peers;
  std::optional<uint64_t> own_mapping_keepalive;
  std::optional<std::string> dial_memory;
  std::optional<tunnel::PqMode> pq_psk;  // unknown when it does not parse
  std::optional<uint64_t> pq_exchanges;
  std::optional<uint64_t> pq_refused;
  std::vector<UapiPeer> peers;
};

// Reads a whole "get" reply. Fails on the first bad line with the text users see ("invalid uapi
// line: {}", "unknown uapi key {}", "invalid listen_port", "endpoint without public_key", ...),
// with "missing errno in uapi response" when no "errno=" line came, and with the Errno kind when
// the last "errno=" line is not 0. Nothing of the model is returned on failure.
tl::expected<UapiDevice, UapiError> parse_uapi_state(std::string_view text);

}  // namespace zq::uapi
