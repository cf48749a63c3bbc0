// Writing an IPv4 exit address for a network that reaches IPv4 only through NAT64: the address
// embedded in the network's prefix as RFC 6052 section 2.2 places it, and the transit endpoint
// object the agent puts in the hop document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/ip_address.h"
#include "base/json.h"
#include "base/socket_address.h"

namespace zq::carrier {

struct Nat64Prefix {
  IpAddress address;  // IPv6
  uint8_t length = 0;
};

// The socket-address text of the IPv4 `address` inside `prefix` (lengths 32, 40, 48, 56, 64 and
// 96), with the same port; in every other case (no prefix, an IPv6 address, another length)
// the address's own text.
std::string nat64_map(const std::optional<Nat64Prefix>& prefix, const SocketAddr& address);

// {"kind": "transit", "addr": nat64_map(prefix, address), "expires_at": expires_at}.
json::Json transit_endpoint_json(const std::optional<Nat64Prefix>& prefix, int64_t expires_at,
                                 const SocketAddr& address);

}  // namespace zq::carrier
