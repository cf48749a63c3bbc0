// Interface set-up around a running tunnel device: its MTU, addresses and routes through the
// system's `ip` command, the operator's PreUp and PostUp hooks through `sh -c`, and the test for
// a usable default route outside the tunnel. `ip` always gets its arguments as a vector (never a
// shell line); the hooks are the one place a shell runs, and only with commands the operator
// wrote in the configuration file. All log events use the target "zq::iface".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/child_process.h"
#include "cli/config_file.h"
#include "cli/config_to_uapi.h"

namespace zq::cli {

// How `ip` and the hooks are started. The system one spawns real children (child_process.h);
// tests record the calls instead.
struct CommandRunner {
  // `ip` with these arguments, both output streams captured. Error: it could not be started.
  std::function<tl::expected<CapturedRun, std::string>(const std::vector<std::string>& args)> ip;
  // `sh -c <command>` on the program's own streams. Error: it could not be started.
  std::function<tl::expected<ExitStatus, std::string>(const std::string& command)> shell;
  // `ip -force -batch -` reading these command lines, both output streams captured: every line
  // is tried, and each failing one is reported on standard error as its error followed by
  // "Command failed -:<line number>". Error: it could not be started.
  std::function<tl::expected<CapturedRun, std::string>(const std::string& lines)> ip_batch;
};
CommandRunner system_runner();

// One `ip` invocation. Errors: "running ip: {}" (system error) when it cannot start;
// "ip {}: {}" (the arguments joined by blanks, its trimmed standard error) when it fails.
tl::expected<void, std::string> run_ip(const std::vector<std::string>& args,
                                       const CommandRunner& runner);

// "ip link set mtu <mtu> dev <iface>".
tl::expected<void, std::string> set_mtu(std::string_view iface, uint32_t mtu,
                                        const CommandRunner& runner);

// MTU (when given), then the configured addresses ("ip addr replace"), then the removal of stale
// global addresses, then "ip link set <iface> up". Stops at the first failing MTU, address or
// link call with its error; a failure to list or remove stale addresses is only logged. Without
// configured addresses the interface's addresses are left as they are.
tl::expected<void, std::string> assign_addresses(std::string_view iface, const TunnelConfig& config,
                                                 const CommandRunner& runner);

// The addresses to remove, from the output of "ip addr show dev <iface>": global-scope "inet" and
// "inet6" addresses that are not configured (compared as address and prefix values, so that
// "fd00::0001/64" in the file matches "fd00::1/64" from `ip`), outside 100.80.0.0/12 and
// fd32:8e7a:a6e0::/48 (the service's own ranges, which other parts of the system assign). An
// address part that does not read is removed too. Texts as `ip` printed them.
std::vector<std::string> stale_addresses(std::string_view ip_output,
                                         const std::vector<IpPrefix>& configured);

// The IP address of each peer endpoint, in peer order; a host name is looked up (first answer);
// one that fails or gives nothing adds nothing.
std::vector<IpAddress> endpoint_addresses(const std::vector<PeerConfig>& peers,
                                          const Resolver& resolver);

// The network an allowed IP routes: the address with its host bits cleared ("10.0.0.1/24"
// routes "10.0.0.0/24", which `ip route` also insists on).
IpPrefix route_network(const IpPrefix& allowed);

// Whether `address` lies in `network` (same family, first prefix bits equal).
bool network_contains(const IpPrefix& network, const IpAddress& address);

// "route replace <network> dev <iface>" for every allowed network of every peer, all through one
// `ip -batch` (one process for thousands of routes), except one that contains a peer endpoint
// (that would route the tunnel's own packets into itself) and a default route (prefix 0); both
// are logged at WARN. A route `ip` refuses is logged at WARN and the rest are still tried. When
// `stopping` answers true before the routes go in, nothing is installed. The result is an error
// when `ip -batch` could not be started or refused any route (the skipped routes are not errors);
// `zq run` goes on either way, the agent does not bring up a session without its routes.
tl::expected<void, std::string> install_routes(std::string_view iface,
                                               const std::vector<PeerConfig>& peers,
                                               const CommandRunner& runner,
                                               const Resolver& resolver,
                                               const std::function<bool()>& stopping = {});

// Runs the hook's commands in order with every "%i" replaced by the interface name, each through
// `sh -c`. Errors: "running {} hook: {}" (cannot start), "{} hook exited with {}" (the status
// text); the first failure stops the list.
tl::expected<void, std::string> run_hook(std::string_view hook,
                                         const std::vector<std::string>& commands,
                                         std::string_view iface, const CommandRunner& runner);

// Every "%i" of `command` replaced by `iface`.
std::string expand_hook_command(std::string_view command, std::string_view iface);

// A route row counts when its interface is neither the tunnel nor "lo" and its flags (hex text,
// 0 when unreadable) have "up" (0x1) set and "reject" (0x200) clear.
bool route_row_is_usable(std::string_view tunnel_iface, std::string_view row_iface,
                         std::string_view flags_hex);

// The test of underlay_has_default_route over the texts of /proc/net/route and
// /proc/net/ipv6_route (nullopt: the file could not be read). True when both are unreadable.
bool default_route_in_tables(std::string_view tunnel_iface, const std::optional<std::string>& ipv4,
                             const std::optional<std::string>& ipv6);

// Whether the system has a usable default route through an interface other than the tunnel.
bool underlay_has_default_route(std::string_view tunnel_iface);

// The forms `run`, the agent and the probe call: real children and the system resolver.
tl::expected<void, std::string> run_ip(const std::vector<std::string>& args);
tl::expected<void, std::string> set_mtu(std::string_view iface, uint32_t mtu);
tl::expected<void, std::string> assign_addresses(std::string_view iface,
                                                 const TunnelConfig& config);
tl::expected<void, std::string> install_routes(std::string_view iface,
                                               const std::vector<PeerConfig>& peers);
tl::expected<void, std::string> run_hook(std::string_view hook,
                                         const std::vector<std::string>& commands,
                                         std::string_view iface);

}  // namespace zq::cli
