// The lines of a UAPI "set" request read into typed operations, before anything touches the
// device. Each line is checked on its own; the first line that is refused ends the request
// there: the operations of the lines before it are kept (they are applied), nothing after it is
// read, and the refusal's errno (22 for a bad key or value, 71 for a line without "=") becomes
// the request's answer unless applying an earlier operation already failed.
//
// Interface keys come first; the first "public_key" line opens the peer sections. A peer
// section becomes one PeerSection when the next "public_key" line or the end arrives; a section
// in which a line is refused is dropped whole. A section names only what it changes: a field it
// does not mention keeps the peer's current value, and its "allowed_ip" lines add to the peer's
// prefixes unless "replace_allowed_ips=true" came first in the section.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip_address.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_mode.h"
#include "uapi/value_types.h"

namespace zq::uapi {

// A setting a line may leave alone, clear or set: nullopt when the section does not name it;
// an empty inner value when it clears it.
template <typename T>
using Change = std::optional<std::optional<T>>;

using KeySecret = Secret<32>;

namespace op {
struct Roam {
  std::string iface;  // may be empty: a link change without an interface
};
struct Ports {
  std::optional<tunnel::PortSet> ports;  // empty: cleared
};
struct Fwmark {
  uint32_t mark = 0;  // 0: none (still set on every socket)
};
struct PqPsk {
  tunnel::PqMode mode = tunnel::PqMode::Off;
};
struct Padding {
  std::optional<PaddingRange> range;  // empty: cleared
};
struct MtuLadder {
  uint16_t top = 0;  // at least 1280; the device caps it at its interface MTU
};
struct PrivateKey {
  std::optional<KeySecret> key;  // empty: an all-zero key, which removes the interface key
};
struct ListenPort {
  uint16_t port = 0;
};
struct Obfuscation {
  std::optional<ObfuscationMode> mode;  // empty: cleared (counts as off)
};
struct DialMemory {
  std::string text;  // read by the device with today's day number; never refused
};
struct ReplacePeers {};
struct LivenessProbe {
  IpAddress source;
  IpAddress destination;
  uint16_t port = 0;
};
struct RotationReady {
  bool on = false;
};
struct RotationLadder {
  bool on = false;
};
struct MeshPrivateKey {
  std::optional<KeySecret> key;  // empty: empty value or all-zero key, the mesh identity goes
};
struct MeshListenPort {
  uint16_t port = 0;  // 0: the mesh pair is only closed
};
struct AdvertisedPorts {
  std::optional<tunnel::PortSet> ports;  // empty: cleared
};
struct MeshDefaultRoute {
  bool on = false;
};
struct PortRotationInterval {
  uint32_t seconds = 0;  // 0: rotation off; else 120..86,400
};
}  // namespace op

struct PeerSection {
  crypto::Key public_key{};
  bool remove = false;
  bool mesh = false;  // the identity: session unless "identity=mesh"
  Change<SocketAddr> endpoint;
  Change<SocketAddr> relay_endpoint;
  Change<KeySecret> preshared_key;               // an all-zero key clears it
  std::optional<uint16_t> persistent_keepalive;  // 0: off
  // "port_rotation_interval": true for "off"; false clears the peer's own interval (empty
  // value, or "auto" or a duration, which a peer cannot hold).
  std::optional<bool> rotation_off;
  Change<tunnel::PortSet> candidate_ports;
  std::optional<tunnel::PqMode> pq_mode;
  std::optional<bool> trailer_v2;
  std::optional<bool> header_mask;
  std::optional<bool> exit_serve;
  bool replace_allowed_ips = false;
  std::vector<IpPrefix> allowed_ips;  // in the order given
};

using SetOperation =
    std::variant<op::Roam, op::Ports, op::Fwmark, op::PqPsk, op::Padding, op::MtuLadder,
                 op::PrivateKey, op::ListenPort, op::Obfuscation, op::DialMemory, op::ReplacePeers,
                 op::LivenessProbe, op::RotationReady, op::RotationLadder, op::MeshPrivateKey,
                 op::MeshListenPort, op::AdvertisedPorts, op::MeshDefaultRoute,
                 op::PortRotationInterval, PeerSection>;

struct SetTransaction {
  std::vector<SetOperation> operations;  // in the order of their lines
  uint32_t refusal = 0;                  // errno of the refused line, 0 when none
  size_t refused_line = 0;               // its index among the lines (valid when refusal != 0)
  std::string reason;                    // why, without the value (never logged with secrets)
};

// Where the operations go: the device binding, or a stand-in in tests. `apply` returns 0 or the
// errno that ends the transaction.
class SetTarget {
 public:
  virtual ~SetTarget() = default;
  virtual uint32_t apply(const SetOperation& operation) = 0;
};

// Applies the operations in order; the first one that fails ends the transaction with its errno.
// When all succeed the answer is the refused line's errno (0 when none was refused).
uint32_t run_set_transaction(const SetTransaction& transaction, SetTarget& target);

// What the device's peer update takes for one section, every field decided.
struct PeerUpdate {
  crypto::Key public_key{};
  bool remove = false;
  bool mesh = false;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  std::vector<IpPrefix> allowed_ips;
  std::optional<uint16_t> persistent_keepalive;  // never 0: off is "not given"
  std::optional<KeySecret> preshared_key;
  bool rotation_off = false;
  std::optional<tunnel::PortSet> candidate_ports;
  bool trailer_v2 = false;
  bool header_mask = false;
  bool exit_serve = false;
  std::optional<tunnel::PqMode> pq_mode;
};

// A section over the peer's current settings (none: a new peer, which starts from the unset
// values): what the section names wins, what it leaves out stays; its allowed IPs are added to
// the current ones (each prefix once, current ones first) unless it replaced them.
PeerUpdate merge_peer_section(const PeerSection& section, const std::optional<PeerUpdate>& current);
// The same with the allowed IPs already merged (merge_allowed_ips over the peer's current
// ones): the costly part of a large section, done before the device is held.
PeerUpdate merge_peer_section(const PeerSection& section, const std::optional<PeerUpdate>& current,
                              std::vector<IpPrefix> merged_allowed_ips);
// A section's allowed IPs over the peer's current ones, in linear time: each prefix once
// (compared masked), current ones first, unless the section replaced them.
std::vector<IpPrefix> merge_allowed_ips(const PeerSection& section, std::vector<IpPrefix> current);

// Reads the lines of a "set" request (the "set=1" line and the ending empty line excluded).
SetTransaction parse_set_lines(const std::vector<std::string>& lines);

// Single values as the "set" keys read them; exposed for the tests and the fuzzer.
std::optional<bool> parse_uapi_bool(std::string_view text);  // exactly "true" or "false"
std::optional<IpPrefix> parse_allowed_ip(std::string_view text);
std::optional<SocketAddr> parse_uapi_endpoint(std::string_view text);
std::optional<op::LivenessProbe> parse_liveness_probe(std::string_view text);
// The interface's rotation interval in seconds: empty or "off" is 0 (off); "auto" 900 s; a
// duration clamped to 120..86,400 s. nullopt when the text is no interval.
std::optional<uint32_t> parse_rotation_interval(std::string_view text);

}  // namespace zq::uapi
