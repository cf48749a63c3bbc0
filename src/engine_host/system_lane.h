// Name lookups bounded in time: the system resolver (or, when the router marks its traffic, the
// own UDP resolver) runs on a "quor-resolve" thread and the caller waits at most the time-out.
// A lookup that times out is left to finish on its own; its late answer is dropped, and it holds
// nothing of the caller's.
#pragma once

#include <cstdint>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "engine_host/dns_udp.h"

namespace zq::engine_host {

using Resolved = tl::expected<std::vector<SocketAddr>, IoError>;

// An IP literal at once; otherwise getaddrinfo on a "quor-resolve" thread. Errors: "resolve
// timed out" (TimedOut), "spawning the resolve thread", and the lookup's own.
Resolved resolve_system_timeout(std::string_view host, uint16_t port, int64_t timeout_ms);

// With a mark and a host that is not an IP literal, the own UDP resolver on a "quor-resolve"
// thread (same two errors); otherwise resolve_system_timeout.
Resolved resolve_with_timeout(uint32_t mark, std::string_view host, uint16_t port,
                              int64_t timeout_ms, const UdpResolverConfig& config = {});

}  // namespace zq::engine_host
