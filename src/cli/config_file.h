// The tunnel configuration file: WireGuard's [Interface]/[Peer] format with the wg-quick fields
// (Address, MTU, PreUp, PostUp, PreDown, PostDown) and this program's own keys for port sets,
// padding, obfuscation, the post-quantum exchange, port rotation, header masking, relays and
// carrier roads. `zq run`, `zq setconf`, the router agent's session.conf and the probe all read
// it through `parse_config`, which does no I/O and resolves no names.
//
// Every optional field tells "not given" (the key never appeared) apart from the states it can
// be given in; keys are kept in wiped buffers and no error message carries a value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/ip_address.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_mode.h"
#include "uapi/value_types.h"

namespace zq::cli {

// A field that is not given, given with an empty value, or given with a value.
enum class Presence : uint8_t { NotGiven, Empty, Given };
template <typename T>
struct MaybeEmpty {
  Presence presence = Presence::NotGiven;
  T value{};  // meaningful only when Given
  bool given() const { return presence == Presence::Given; }
  bool operator==(const MaybeEmpty&) const = default;
};

// A field that is not given, switched off, or given with a value.
enum class Toggle : uint8_t { NotGiven, Off, On };
template <typename T>
struct MaybeOff {
  Toggle state = Toggle::NotGiven;
  T value{};  // meaningful only when On
  bool on() const { return state == Toggle::On; }
  bool operator==(const MaybeOff&) const = default;
};

// A host name with a port; the name is resolved by whoever applies the configuration.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// A peer endpoint as written: a socket address or a host name with a port.
using Endpoint = std::variant<SocketAddr, HostPort>;

enum class ObfuscationTrailer : uint8_t { V1 = 1, V2 = 2 };

struct PeerConfig {
  Secret<32> public_key;  // required (not secret, but kept like every key)
  MaybeEmpty<Secret<32>> preshared_key;
  std::optional<Endpoint> endpoint;  // not given and given empty both mean none
  std::optional<Endpoint> relay_endpoint;
  bool endpoint_is_transit = false;
  MaybeEmpty<std::vector<IpPrefix>> allowed_ips;
  MaybeOff<tunnel::PortSet> peer_ports;
  MaybeOff<tunnel::PortSet> candidate_ports;
  bool header_mask = false;
  ObfuscationTrailer obfuscation_trailer = ObfuscationTrailer::V1;
  MaybeOff<uint16_t> persistent_keepalive;  // when On, never 0
  MaybeEmpty<uapi::Interval> port_rotation_interval;
};

struct TunnelConfig {
  MaybeEmpty<Secret<32>> private_key;
  std::optional<uint16_t> listen_port;
  MaybeOff<uint32_t> fwmark;
  std::optional<uint16_t> mtu;
  MaybeEmpty<std::vector<IpPrefix>> addresses;
  std::vector<std::string> pre_up;
  std::vector<std::string> post_up;
  std::vector<std::string> pre_down;
  std::vector<std::string> post_down;
  MaybeOff<tunnel::PortSet> ports;
  MaybeOff<tunnel::PortSet> advertised_ports;
  MaybeOff<uapi::PaddingRange> padding;
  MaybeEmpty<uapi::ObfuscationMode> obfuscation;
  MaybeEmpty<tunnel::PqMode> post_quantum;
  MaybeEmpty<uapi::Interval> port_rotation_interval;
  std::optional<bool> rotation_ready;
  std::vector<PeerConfig> peers;
};

// A parse failure: the message and the 1-based line it concerns (0 when none).
struct ConfigError {
  std::string message;
  size_t line = 0;
  std::string to_string() const;  // "line <n>: <message>", or the message alone without a line
};

// Parses a whole configuration text; stops at the first bad line.
tl::expected<TunnelConfig, ConfigError> parse_config(std::string_view text);

// The value form of Endpoint and RelayEndpoint.
tl::expected<Endpoint, std::string> parse_endpoint(std::string_view text);

// Empties the endpoint and the relay endpoint of every peer whose public key is `public_key`, so
// that the tunnel does not dial that peer itself (a carrier runtime reaches it). True when at
// least one peer matched.
bool clear_peer_endpoints(std::vector<PeerConfig>& peers,
                          const std::array<uint8_t, 32>& public_key);

}  // namespace zq::cli
