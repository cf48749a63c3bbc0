// A parsed tunnel configuration turned into one UAPI "set" transaction and sent to the running
// device of an interface. The lines begin with the interface settings and "replace_peers=true",
// so every application replaces the device's whole peer set; settings the configuration leaves
// unset keep their device values, except advertised ports, padding and obfuscation, which get
// their defaults, and Ports, AdvertisedPorts and Padding written "off", which send the empty
// value that clears them (so a later `setconf` really replaces what an earlier one set).
//
// Used by `zq run` once its device is up, by `zq setconf` on a running device, by the router
// agent for its session and by the probe for its probe device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/config_file.h"
#include "uapi/client.h"

namespace zq::cli {

// Looks a host name up: every address of the answer, in the resolver's order, each with `port`.
// Errors are the resolver's own text.
using Resolver = std::function<tl::expected<std::vector<SocketAddr>, std::string>(
    const std::string& host, uint16_t port)>;

// The system resolver (getaddrinfo).
Resolver system_resolver();

// One socket address for an endpoint: a socket-address endpoint unchanged; a host name looked up
// and the first address of the answer taken, whatever its family. Errors: "{}:{} resolved to
// nothing" and "resolving {}:{}: {}" (name, port, the resolver's error).
tl::expected<SocketAddr, std::string> resolve_endpoints(const Endpoint& endpoint,
                                                        const Resolver& resolver);

// The "key=value" lines of a configuration, in transaction order. They hold the private and
// preshared keys, so the buffers are wiped when the value is dropped.
class UapiLines {
 public:
  UapiLines() = default;
  UapiLines(UapiLines&&) noexcept = default;
  UapiLines& operator=(UapiLines&& other) noexcept;
  UapiLines(const UapiLines&) = delete;
  UapiLines& operator=(const UapiLines&) = delete;
  ~UapiLines() { wipe(); }

  void add(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  void wipe();
  std::vector<std::string> lines_;
};

// Builds the lines; resolves host-name endpoints on the way. Errors, before anything is sent:
// "[Interface] PrivateKey is required", "[Peer] {}: AllowedIPs is required" (the peer's number
// from 0), or the resolver's message.
tl::expected<UapiLines, std::string> build_uapi_lines(const TunnelConfig& config,
                                                      const Resolver& resolver);

struct ApplyOptions {
  // The directory of the devices' UAPI sockets.
  std::string socket_dir = uapi::uapi_socket_dir();
  // Attempts while the device's socket cannot be reached, and the pause after each.
  int attempts = 100;
  std::chrono::milliseconds pause{50};
  // Empty: the system resolver.
  Resolver resolver;

  // The socket directory of running devices, 100 attempts 50 ms apart, the system resolver.
  static ApplyOptions defaults();
};

// Builds the lines and sends them as one "set" transaction to the device of `iface`. While the
// socket cannot be reached (the device is still starting, or not running) the whole transaction
// is sent again after a pause, up to `attempts` times. An answer from the device ends it at once:
// a refused key or value (errno 22), a line without "=" (71), a request it does not know (5) or
// any other error number is not made right by sending the same lines again. Failure of the
// transaction: "configuring {} over UAPI failed: {}" (interface, the client's error text).
tl::expected<void, std::string> apply_config_over_uapi(std::string_view iface,
                                                       const TunnelConfig& config,
                                                       const ApplyOptions& options);
tl::expected<void, std::string> apply_config_over_uapi(std::string_view iface,
                                                       const TunnelConfig& config);

}  // namespace zq::cli
