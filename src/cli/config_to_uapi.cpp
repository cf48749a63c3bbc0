/*
 * Turns a parsed TunnelConfig into the "key=value" lines of one UAPI "set" transaction and sends
 * them to a running device. build_uapi_lines writes the interface settings first, then
 * "replace_peers=true", then each peer's block through add_peer_lines, which resolves host-name
 * endpoints through the given Resolver on the way. The lines live in a UapiLines, which wipes
 * their bytes when it is dropped or reassigned, because they carry the private and preshared keys.
 * apply_config_over_uapi builds the lines once and then sends the same transaction again only
 * while the failure is an I/O one.
 */
#include "cli/config_to_uapi.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "base/secret.h"
#include "tunnel/key_text.h"
#include "uapi/client.h"

namespace zq::cli {

namespace {

using Error = tl::unexpected<std::string>;

// The advertised list a device gets when the configuration does not name one.
constexpr std::string_view kDefaultAdvertisedPorts =
    "10000-14999, 25000-29999, 30000-34999, 50000-52999, 54000-57999";
// Sent as "padding=24-96" when the configuration never names Padding; a Padding written "off"
// sends the empty value instead.
constexpr std::string_view kDefaultPadding = "24-96";
constexpr std::string_view kDefaultObfuscation = "auto";

std::string key_hex(const Secret<32>& key) { return tunnel::key_to_hex(key.array()); }

// Ranges joined by "," without blanks, the peer's candidate port form.
std::string compact_port_set(const tunnel::PortSet& set) {
  // Single-port ranges print as one number, so the ranges 80-80 and 1000-1999 give "80,1000-1999".
  std::string out;
  for (const auto& r : set.ranges()) {
    if (!out.empty()) out += ',';
    if (r.first == r.last) {
      out += fmt::format("{}", r.first);
    } else {
      out += fmt::format("{}-{}", r.first, r.last);
    }
  }
  return out;
}

// True only for a given auto or duration value; NotGiven, Empty and a given "off" all count as not
// rotating.
bool rotates(const MaybeEmpty<uapi::Interval>& interval) {
  return interval.given() && (interval.value.is_auto() || interval.value.is_duration());
}

// The peer's "port_rotation_interval" line, or nothing when the peer follows the interface.
std::optional<std::string> peer_rotation_line(const TunnelConfig& config, const PeerConfig& peer) {
  // A transit endpoint may rotate only when candidate ports give it other ports to move to.
  const bool free_to_rotate = !peer.endpoint_is_transit || peer.candidate_ports.on();
  const auto& own = peer.port_rotation_interval;
  if (own.given()) {
    // For example, a transit peer with no candidate ports and its own interval of 30s still gets
    // "port_rotation_interval=off".
    if (!own.value.is_off() && free_to_rotate) {
      return fmt::format("port_rotation_interval={}", own.value.to_string());
    }
    return std::string("port_rotation_interval=off");
  }
  // Returning nothing lets the peer follow the interface interval; in every other case the peer is
  // switched off explicitly, including when the interface never named an interval.
  if (rotates(config.port_rotation_interval) && free_to_rotate) return std::nullopt;
  return std::string("port_rotation_interval=off");
}

tl::expected<void, std::string> add_peer_lines(UapiLines& out, const TunnelConfig& config,
                                               const PeerConfig& peer, size_t number,
                                               const Resolver& resolver) {
  // Checked before any of this peer's lines are added; a failure discards the whole transaction,
  // and the UapiLines destructor wipes whatever was already added.
  if (!peer.allowed_ips.given() || peer.allowed_ips.value.empty()) {
    return Error(fmt::format("[Peer] {}: AllowedIPs is required", number));
  }
  // public_key must be the peer's first line, because in the UAPI it is the line that opens a new
  // peer section.
  out.add("public_key=" + key_hex(peer.public_key));
  if (peer.preshared_key.given()) out.add("preshared_key=" + key_hex(peer.preshared_key.value));
  if (peer.endpoint) {
    const auto addr = resolve_endpoints(*peer.endpoint, resolver);
    if (!addr) return Error(addr.error());
    out.add("endpoint=" + addr->to_string());
  }
  if (peer.relay_endpoint) {
    const auto addr = resolve_endpoints(*peer.relay_endpoint, resolver);
    if (!addr) return Error(addr.error());
    out.add("relay_endpoint=" + addr->to_string());
  }
  if (auto line = peer_rotation_line(config, peer)) out.add(std::move(*line));
  if (peer.candidate_ports.on()) {
    out.add("candidate_ports=" + compact_port_set(peer.candidate_ports.value));
  }
  // V1 is the default, so only V2 is written.
  if (peer.obfuscation_trailer == ObfuscationTrailer::V2) out.add("obfuscation_trailer=v2");
  if (peer.header_mask) out.add("header_mask=on");
  if (peer.persistent_keepalive.on()) {
    out.add(fmt::format("persistent_keepalive_interval={}", peer.persistent_keepalive.value));
  }
  // Sent before the allowed_ip lines so that the device replaces its list for this peer instead of
  // adding to it.
  out.add("replace_allowed_ips=true");
  for (const auto& net : peer.allowed_ips.value) {
    out.add("allowed_ip=" + net.to_string());
  }
  return {};
}

// A failure worth sending the same transaction again for: the socket could not be reached or
// the connection broke before an answer. Any answer from the device is final.
bool worth_retrying(const uapi::UapiError& error) {
  return error.kind() == uapi::UapiError::Kind::Io;
}

}  // namespace

// The self-move check matters because wipe() would otherwise erase the very lines being kept.
UapiLines& UapiLines::operator=(UapiLines&& other) noexcept {
  if (this != &other) {
    wipe();
    lines_ = std::move(other.lines_);
  }
  return *this;
}

void UapiLines::wipe() {
  // Overwrites each string's bytes in place; the vector's storage is then released by its own
  // destructor.
  for (auto& line : lines_) secure_wipe(line.data(), line.size());
}

Resolver system_resolver() {
  return [](const std::string& host,
            uint16_t port) -> tl::expected<std::vector<SocketAddr>, std::string> {
    // c_str() would cut the name at an embedded NUL, so a different host would be looked up.
    if (host.find('\0') != std::string::npos) return Error("invalid host name");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for datagram sockets only keeps one answer per address instead of one per socket
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const std::string service = fmt::format("{}", port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
      // "No such name" is an empty answer rather than an error; resolve_endpoints turns that into
      // "resolved to nothing".
      if (rc == EAI_NONAME || rc == EAI_NODATA) return std::vector<SocketAddr>{};
      if (rc == EAI_SYSTEM) return Error(os_error_text(errno));
      return Error(gai_strerror(rc));
    }
    std::vector<SocketAddr> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // Address and port only: a link-local scope would reach the UAPI as "%<n>", which the
      // server does not take.
      const auto sa = SocketAddr::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
      // Addresses that from_sockaddr rejects are skipped. Rebuilding from the IP and the port
      // drops any scope.
      if (sa) out.push_back(SocketAddr(sa->ip(), port));
    }
    ::freeaddrinfo(res);
    return out;
  };
}

tl::expected<SocketAddr, std::string> resolve_endpoints(const Endpoint& endpoint,
                                                        const Resolver& resolver) {
  if (const auto* sa = std::get_if<SocketAddr>(&endpoint)) return *sa;
  const auto& hp = std::get<HostPort>(endpoint);
  const auto found = resolver(hp.host, hp.port);
  if (!found) return Error(fmt::format("resolving {}:{}: {}", hp.host, hp.port, found.error()));
  if (found->empty()) return Error(fmt::format("{}:{} resolved to nothing", hp.host, hp.port));
  // The first answer is taken whatever its family, so the resolver's order decides between IPv4
  // and IPv6.
  return found->front();
}

tl::expected<UapiLines, std::string> build_uapi_lines(const TunnelConfig& config,
                                                      const Resolver& resolver) {
  UapiLines out;
  // An Empty PrivateKey fails here as well, since only Given counts.
  if (!config.private_key.given()) return Error("[Interface] PrivateKey is required");
  out.add("private_key=" + key_hex(config.private_key.value));
  if (config.listen_port) out.add(fmt::format("listen_port={}", *config.listen_port));
  // A fwmark written "off" is sent as 0.
  if (config.fwmark.state == Toggle::Off) out.add("fwmark=0");
  if (config.fwmark.on()) out.add(fmt::format("fwmark={}", config.fwmark.value));

  // "off" sends the empty value, which the device reads as "clear this setting".
  if (config.ports.on()) out.add("ports=" + config.ports.value.to_string());
  if (config.ports.state == Toggle::Off) out.add("ports=");
  // Not given means the default list; off sends the empty value that clears the device's list.
  switch (config.advertised_ports.state) {
    case Toggle::On:
      out.add("advertised_ports=" + config.advertised_ports.value.to_string());
      break;
    case Toggle::NotGiven:
      out.add(fmt::format("advertised_ports={}", kDefaultAdvertisedPorts));
      break;
    case Toggle::Off:
      out.add("advertised_ports=");
      break;
  }
  switch (config.padding.state) {
    case Toggle::On:
      out.add("padding=" + config.padding.value.to_string());
      break;
    case Toggle::NotGiven:
      out.add(fmt::format("padding={}", kDefaultPadding));
      break;
    case Toggle::Off:
      out.add("padding=");
      break;
  }
  switch (config.obfuscation.presence) {
    case Presence::Given:
      out.add(fmt::format("obfuscation={}", uapi::obfuscation_mode_text(config.obfuscation.value)));
      break;
    case Presence::NotGiven:
      out.add(fmt::format("obfuscation={}", kDefaultObfuscation));
      break;
    case Presence::Empty:
      break;
  }
  // An empty interval becomes "off", while a NotGiven interval leaves the device value untouched.
  switch (config.port_rotation_interval.presence) {
    case Presence::Given:
      out.add("port_rotation_interval=" + config.port_rotation_interval.value.to_string());
      break;
    case Presence::Empty:
      out.add("port_rotation_interval=off");
      break;
    case Presence::NotGiven:
      break;
  }
  if (config.rotation_ready) {
    out.add(fmt::format("rotation_ready={}", *config.rotation_ready ? "true" : "false"));
  }
  if (config.post_quantum.given()) {
    out.add(fmt::format("pq_psk={}", tunnel::pq_mode_text(config.post_quantum.value)));
  }
  // Comes after every interface line and before the first public_key, so the peer set is replaced
  // by exactly the peers that follow.
  out.add("replace_peers=true");

  // Peers are numbered from 0 in the errors, so the third peer is reported as "[Peer] 2".
  for (size_t i = 0; i < config.peers.size(); ++i) {
    const auto added = add_peer_lines(out, config, config.peers[i], i, resolver);
    if (!added) return Error(added.error());
  }
  return out;
}

ApplyOptions ApplyOptions::defaults() {
  ApplyOptions o;
  o.socket_dir = uapi::uapi_socket_dir();
  o.resolver = system_resolver();
  return o;
}

tl::expected<void, std::string> apply_config_over_uapi(std::string_view iface,
                                                       const TunnelConfig& config,
                                                       const ApplyOptions& options) {
  // An empty resolver in the options falls back to getaddrinfo.
  const Resolver resolver = options.resolver ? options.resolver : system_resolver();
  const auto lines = build_uapi_lines(config, resolver);
  if (!lines) return Error(lines.error());

  // Reported as is only when attempts is 0 or less and the loop never runs.
  std::string last_error = "no attempt made";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // Each attempt sends the identical lines; with the defaults of 100 attempts and a 50 ms pause,
    // the wait lasts about five seconds.
    const auto sent = uapi::uapi_set(options.socket_dir, iface, lines->lines());
    if (sent) return {};
    last_error = sent.error().to_string();
    // Any answer from the device, even an error, ends the loop at once.
    if (!worth_retrying(sent.error())) break;
    std::this_thread::sleep_for(options.pause);
  }
  return Error(fmt::format("configuring {} over UAPI failed: {}", iface, last_error));
}

tl::expected<void, std::string> apply_config_over_uapi(std::string_view iface,
                                                       const TunnelConfig& config) {
  return apply_config_over_uapi(iface, config, ApplyOptions::defaults());
}

}  // namespace zq::cli
