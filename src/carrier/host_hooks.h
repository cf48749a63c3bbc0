// What the host of a carrier runtime (the agent, a field tool, a test) hands it: hooks into its
// strategy memory and its sockets, and two process-wide values it sets before each start.
//
// Every hook is optional (an empty function is skipped) and runs on the runtime's driver thread,
// which waits for it: a hook must not call back into the runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"

namespace zq::carrier {

// (seconds, value): the UDP-policing window to remember.
using PersistUdpMark = std::function<void(uint64_t seconds, uint32_t value)>;
// Non-zero: IPv6 carried.
using PersistIpv6Verdict = std::function<void(uint8_t verdict)>;
// A packed `PlaceSample` (path_watch.h).
using PersistPlaceSample = std::function<void(uint64_t sample)>;
// Tries the addresses in order with the host's socket mark; the first connection wins, else the
// last error; an empty list gives an error "no addresses".
using TcpConnectHook = std::function<tl::expected<UniqueFd, IoError>(
    const std::vector<SocketAddr>& addresses, std::chrono::milliseconds timeout)>;
// Resolves a host name with the host's resolver (12 s at most).
using ResolveHook = std::function<tl::expected<std::vector<SocketAddr>, IoError>(
    const std::string& host, uint16_t port)>;

// The transports flag: whether the verified catalog lists a transport whose road outcomes are
// worth recording. Read once by each start.
void set_transports_flag(bool on);
bool transports_flag();

// The network the driver files road outcomes under, preset by the host before a start; unset,
// the driver uses fnv1a64("other").
void set_preset_network_key(std::optional<uint64_t> key);
std::optional<uint64_t> preset_network_key();
uint64_t driver_network_key();

}  // namespace zq::carrier
