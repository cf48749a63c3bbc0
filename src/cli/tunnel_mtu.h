// The tunnel MTU `zq run` gives the interface when the configuration has no MTU line: one that
// fits the path to every peer, so that a full-size inner packet plus the largest tunnel overhead
// (80 bytes: IPv6 and UDP headers, the data message header and its tag) still leaves as one
// unfragmented datagram.
//
// Per peer endpoint the path MTU is the `mtu` of the route `ip route get` picks for it when the
// route has one, else the MTU of the link that route leaves through. When no peer endpoint gives
// one (no endpoints, or none has a route), the default route's `mtu` or its link's MTU is taken
// instead. The tunnel MTU is the smallest path MTU over the peers (one interface MTU must fit
// every path) minus 80, never below 1280 (the least IPv6 allows) nor above 65535 (the most a TUN
// takes); 1420 when nothing is found.
// An MTU written in the configuration always wins and no route is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/config_file.h"
#include "cli/config_to_uapi.h"
#include "cli/iface_setup.h"

namespace zq::cli {

inline constexpr uint32_t kTunnelOverhead = 80;
inline constexpr uint32_t kMinTunnelMtu = 1280;
inline constexpr uint32_t kFallbackTunnelMtu = 1500 - kTunnelOverhead;
// The most a TUN interface takes.
inline constexpr uint32_t kMaxTunnelMtu = 65535;
// Route and link MTUs above this are taken as misread.
inline constexpr uint32_t kMaxPathMtu = 1u << 24;

// What one line of `ip -o route get` or `ip -o route show` output says: the link it leaves through
// and the route's own MTU (written "mtu 1400" or "mtu lock 1400").
struct RouteFacts {
  std::string dev;
  std::optional<uint32_t> mtu;
  bool operator==(const RouteFacts&) const = default;
};

// One such line read as RouteFacts; nullopt when it names neither a link nor an MTU. An MTU that
// does not read as a number from 68 to 65535 counts as absent.
std::optional<RouteFacts> read_route_facts(std::string_view ip_output);

// The "mtu N" of `ip -o link show dev X` output; nullopt when absent or not a number from 68 to
// kMaxPathMtu.
std::optional<uint32_t> read_link_mtu(std::string_view ip_output);

struct MtuChoice {
  uint32_t mtu = kFallbackTunnelMtu;
  // Where the value came from, for the log: "configuration", "route to 192.0.2.1 via eth0",
  // "route to 192.0.2.1 mtu", "default route via eth0", "default route mtu", or "no route found".
  std::string source;
  bool operator==(const MtuChoice&) const = default;
};

// The MTU for tunnel interface `iface` under `config`, asking routes and links through `runner`
// and host-name endpoints through `resolver`. Routes and default routes that leave through the
// tunnel itself are passed over.
MtuChoice choose_tunnel_mtu(std::string_view iface, const TunnelConfig& config,
                            const CommandRunner& runner, const Resolver& resolver);

// The same with the system's `ip` and resolver; logs the choice at INFO ("tunnel MTU chosen",
// fields iface, mtu, source; target "zq::iface").
MtuChoice choose_tunnel_mtu(std::string_view iface, const TunnelConfig& config);

}  // namespace zq::cli
