// One resolution of a host into a connected TCP socket: the system lane, the DNS-over-HTTPS
// lanes (or following a resolution of the same host already under way) and the staggered dials
// run on threads of their own and report over one channel; the race (conn_race.h) decides.
// Every thread is detached and ends on its own; a late report finds the channel closed and is
// dropped, a late connected socket is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/io_error.h"
#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "engine/dns_lanes.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/dns_udp.h"
#include "engine_host/resolver.h"
#include "wire/tls_config.h"

namespace zq::engine_host {

// What the connector has gathered for one host before the race starts.
struct Lookup {
  std::string host;
  std::vector<IpAddress> known;   // the catalog's address hints
  std::vector<IpAddress> cached;  // the answer cache's addresses
  std::vector<engine::LaneTarget> targets;
  engine::RaceFlags flags;
  bool record = true;  // write the race's outcome line
};

// One DNS-over-HTTPS exchange of a lane for `host` (A over an IPv4 lane, AAAA over IPv6): the
// records, or the lane's failure.
using DohExchange = std::function<tl::expected<std::vector<engine::AnswerRecord>, IoError>(
    const engine::LaneTarget& lane, const std::string& host, int64_t deadline_mono_ms,
    const std::atomic<bool>& cancel)>;

// The real exchange (doh_lane.h) through the lanes' gate, with the driver's TLS trust.
DohExchange doh_over(std::shared_ptr<DnsLanes> lanes,
                     std::shared_ptr<const wire::SharedTlsConfig> tls);

struct SpawnOptions {
  DohExchange doh;        // none: every lane fails at once
  UdpResolverConfig udp;  // the own resolver's files, for tests
  int64_t system_timeout_ms = 2000;
};

struct Dialled {
  UniqueFd socket;
  SocketAddr peer;
};

// `deadline_mono_ms` on the monotonic clock; `cancel` the stream's closed flag. The end codes
// are those of conn_step.
tl::expected<Dialled, engine::FailureCode> resolve_spawn(ResolverState& state, const Lookup& lookup,
                                                         uint16_t port, int64_t deadline_mono_ms,
                                                         const std::atomic<bool>& cancel,
                                                         const SpawnOptions& options = {});

}  // namespace zq::engine_host
