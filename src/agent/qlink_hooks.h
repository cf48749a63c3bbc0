// What the agent lends the carrier runtime: the road trust (the two dial hooks that carry the
// agent's socket mark, and the TLS configuration of the cdn roads) and the three hooks that file
// what the runtime learns about the network into the carrier memory.
//
// Every hook may run on any of the runtime's threads. The persistence hooks hold the memory file's
// lock across their read, change and write, so two hooks (or a hook and the session executor)
// never interleave; a hook whose claimed generation is no longer current writes nothing. No hook
// failure reaches the runtime: the persistence hooks log one WARN line and return, the dial hooks
// hand their error back and the runtime counts the road as failed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "agent/agent_io.h"
#include "agent/connect.h"
#include "agent/memory_file.h"
#include "carrier/host_hooks.h"
#include "wire/tls_config.h"

namespace zq::agent {

inline constexpr int64_t kRoadResolveTimeoutMs = 12'000;
// How long an IPv6 verdict "not carried" keeps IPv6 off.
inline constexpr uint64_t kIpv6OffSeconds = 21'600;
// The packed place sample's mark bit: the place failed, the duration bits mean nothing.
inline constexpr uint64_t kPlaceMarkBit = uint64_t{1} << 40;

struct RoadTrust {
  std::optional<TcpRoadCredentials> tcp;
  carrier::TcpConnectHook dial_tcp_hook;
  carrier::ResolveHook resolve_hook;
  wire::SharedTlsClientConfig tls;
};

// The dial hooks over `mark`, the built-in web roots as the cdn roads' trust (every version the
// client offers, no Encrypted Client Hello), the credentials unchanged.
tl::expected<RoadTrust, std::string> road_trust(uint32_t mark,
                                                std::optional<TcpRoadCredentials> tcp);

// `open_tcp_socket` on each address in order (the mark when not 0, TCP_NODELAY): the first
// connection, else the last error, or "no addresses" for an empty list.
carrier::TcpConnectHook dial_tcp_hook(uint32_t mark);
// `resolve_with_timeout` with the mark and 12 s.
carrier::ResolveHook resolve_hook(uint32_t mark);

// The persistence hooks read the wall clock of `io`, which must outlive the runtime they are
// given to.
//
// The packed sample (bits 0..31 ms, 32..39 the road class, bit 40 the mark bit) as the place's
// sample or mark of today. WARN "qlink: the place sample was not persisted" when it gave up.
carrier::PersistPlaceSample persist_place_sample(std::string place, MemoryClaim claim,
                                                 const AgentIo& io);
// Not carried: IPv6 off for six hours; carried: the off time cleared. WARN "qlink: the ipv6
// verdict was not persisted".
carrier::PersistIpv6Verdict persist_ipv6_verdict(MemoryClaim claim, const AgentIo& io);
// Raises the process-wide UDP-mark flag, then opens a budget window for the seconds (clamped to
// 32 bits). WARN "qlink: the udp mark was not persisted".
carrier::PersistUdpMark persist_udp_mark(MemoryClaim claim, const AgentIo& io);

// The process-wide UDP-mark flag: raised by the UDP-mark hook, read by route improvement.
bool udp_mark_flag();
// Reads and lowers it in one step.
bool take_udp_mark_flag();

}  // namespace zq::agent
