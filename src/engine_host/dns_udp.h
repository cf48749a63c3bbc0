// The program's own UDP resolver, used instead of the system's when the router marks its
// traffic: the system resolver's sockets would leave unmarked and miss the policy routes. It
// reads /etc/hosts and the name servers of /etc/resolv.conf and asks each server for A and AAAA
// at once, over marked sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/ip_address.h"
#include "base/socket_address.h"

namespace zq::engine_host {

// Where the resolver looks; tests point it at files and a server port of their own.
struct UdpResolverConfig {
  std::string hosts = "/etc/hosts";
  std::string resolv_conf = "/etc/resolv.conf";
  uint16_t server_port = 53;
  int timeout_ms = 3000;  // each exchange's send and receive time-out
};

// The addresses of every line of a hosts file that names `host` (without regard to ASCII case),
// in file order. Text from "#" on is dropped; a line whose first field is not an address is
// skipped.
std::vector<IpAddress> hosts_file_addresses(std::string_view text, std::string_view host);
// The "nameserver" lines whose rest, trimmed, is an IP address, in file order.
std::vector<IpAddress> resolv_conf_nameservers(std::string_view text);

// One exchange: a close-on-exec UDP socket (SO_MARK when `mark` is not 0) connected to the
// server, a random id, one send and one receive of at most 512 bytes.
tl::expected<std::vector<IpAddress>, IoError> udp_exchange(uint32_t mark, const IpAddress& server,
                                                           std::string_view name, uint16_t type,
                                                           const UdpResolverConfig& config = {});

// The hosts file first; else each name server in turn, A and AAAA on two "dns thread" workers,
// until one gives an address. Errors: the resolv.conf read error, "no nameserver configured",
// the last exchange's error, or "no address".
tl::expected<std::vector<SocketAddr>, IoError> resolve_udp_policy(
    uint32_t mark, std::string_view host, uint16_t port, const UdpResolverConfig& config = {});

}  // namespace zq::engine_host
