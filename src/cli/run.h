// `zq run`: one tunnel interface from a WireGuard-style configuration file, kept in the
// foreground until SIGINT, SIGTERM or the removal of its UAPI socket file.
//
// Steps, in order, the first failure ending the command with its text: read and parse the file
// (nothing is created for a file that does not read or parse); create the device (TUN named by
// the interface, UAPI socket "/var/run/quorvelle/<iface>.sock", the data path); PreUp; the
// configuration over the device's own UAPI socket; MTU and addresses; peer routes; the multihop
// chain of --exit-route; PostUp; "quantum is up"; then, with --stats, the "zq-stats" writer, and
// the wait for the device's workers. Once the device exists every failure closes it before the
// error is returned, so neither interface nor socket outlives a failed run.
//
// When the device stops, the stats writer is stopped and joined first and the device is then
// closed ("Device closing", "Device closed", socket file removed). PreDown and PostDown are never
// run; addresses and routes go with the interface.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "cli/command_line.h"
#include "device/device.h"

namespace zq::cli {

// Turns the address text of a hop ("host:port") into socket addresses, in the resolver's order.
// Errors are the resolver's own text.
using HopResolver =
    std::function<tl::expected<std::vector<SocketAddr>, std::string>(const std::string& text)>;

// getaddrinfo on the text split at its last ":" (brackets around an IPv6 host removed).
HopResolver system_hop_resolver();

// The text of --exit-route: comma-separated items "<key>@<entry|relay|exit>[@<address>]",
// blanks around items trimmed, empty items skipped, order kept. Errors (item and position shown
// quoted): "hop {} needs @entry, @relay or @exit", "hop {}: bad key: {}",
// "hop {}: unknown position {}", "hop {}: named twice in the chain", "resolving {}: {}",
// "{} resolved to nothing".
tl::expected<std::vector<device::ChainHop>, std::string> parse_hop_chain(
    std::string_view text, const HopResolver& resolver);
tl::expected<std::vector<device::ChainHop>, std::string> parse_hop_chain(std::string_view text);

// A text in double quotes with quotes, backslashes and control characters escaped, as error
// messages show an operator's item.
std::string debug_quoted(std::string_view text);

// The whole command; returns once the device has stopped and is closed.
tl::expected<void, std::string> run_tunnel(const RunCommand& command);

}  // namespace zq::cli
