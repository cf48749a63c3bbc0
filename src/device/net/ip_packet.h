// IP packets as the data path reads them: the version, source and destination of an IPv4 or
// IPv6 packet, where its transport header starts (walking the IPv6 extension headers), and the
// in-place rewrite of an IPv4 address with incremental checksum updates (RFC 1624), used by the
// mesh source rewrite on the way out and the mesh address translation on the way in.
//
// Everything here reads only the bytes it is given: every offset is checked against the span,
// so a short or lying header can never make a read or write leave the packet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/checksum.h"
#include "base/ip_address.h"

namespace zq::device {

inline constexpr size_t kIpv4HeaderMin = 20;
inline constexpr size_t kIpv6HeaderLen = 40;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// Offsets of the IPv4 addresses inside the header.
inline constexpr size_t kIpv4SourceOffset = 12;
inline constexpr size_t kIpv4DestOffset = 16;

enum class IpParseOutcome : uint8_t {
  Found,              // protocol and transport offset are valid
  NoTransportHeader,  // a later fragment: the transport header is in another packet
  Malformed,
};

struct IpParse {
  IpParseOutcome outcome = IpParseOutcome::Malformed;
  uint8_t protocol = 0;
  // Where the transport header starts. It may lie at or past the end of a truncated packet:
  // callers check the span before reading the transport header.
  size_t transport_offset = 0;
  bool found() const { return outcome == IpParseOutcome::Found; }
};

// IPv4: a header length of at least 5 words and at least 8 bytes; a packet with a fragment
// offset or the more-fragments bit has no transport header; otherwise, with at least 10 bytes,
// the protocol is byte 9 and the transport header starts after the header.
// IPv6: at least 7 bytes; hop-by-hop (0), routing (43) and destination options (60) headers are
// skipped by (length + 1) x 8 bytes, a fragment header (44) by 8 bytes (a non-first fragment has
// no transport header); at most five extension headers are followed, and a sixth or one that
// runs past the packet is malformed. Any other version is malformed.
IpParse parse_ip_header(std::span<const uint8_t> packet);

// 4 or 6 from the first byte; 0 for an empty packet or another version.
unsigned ip_version(std::span<const uint8_t> packet);

// The source and destination of a packet that holds a full fixed header (20 bytes for IPv4, 40
// for IPv6); nothing otherwise (such packets are dropped before routing).
std::optional<IpAddress> ip_source(std::span<const uint8_t> packet);
std::optional<IpAddress> ip_destination(std::span<const uint8_t> packet);

// The IPv4 address at `offset` (12 source, 16 destination), host order; nothing when the packet
// is too short.
std::optional<uint32_t> ipv4_address_at(std::span<const uint8_t> packet, size_t offset);

// Source and destination ports of a TCP or UDP packet whose transport header was found and whose
// first four transport bytes lie inside the packet; 0 and 0 for other protocols (the mesh flow
// key); nothing when a TCP or UDP port header is cut off or the transport header was not found.
struct TransportPorts {
  uint16_t source = 0;
  uint16_t destination = 0;
  bool operator==(const TransportPorts&) const = default;
};
std::optional<TransportPorts> transport_ports(std::span<const uint8_t> packet,
                                              const IpParse& parse);

// Replaces the IPv4 address at `offset` (12 or 16) with `new_address` (host order) and updates
// the IPv4 header checksum incrementally; when `parse` found TCP (checksum at transport + 16) or
// UDP (+ 6) and that field lies inside the packet, it is updated too. A UDP checksum of 0 (none)
// stays 0, and a UDP result of 0 is written as 0xFFFF. False, and nothing changed, when the
// packet is not IPv4 or too short for the address and header checksum.
bool rewrite_address_fix_checksums(std::span<uint8_t> packet, size_t offset, uint32_t new_address,
                                   const IpParse& parse);

// The IP version of a header whose version the caller already knows.
enum class IpVersion : uint8_t { V4 = 4, V6 = 6 };
inline IpVersion ip_version_of(bool v6) { return v6 ? IpVersion::V6 : IpVersion::V4; }

// The pseudo-header sum for a transport checksum (addresses from the IP header at `ip`, which
// holds a whole fixed header of `version`).
uint64_t pseudo_header_sum(const uint8_t* ip, IpVersion version, uint8_t protocol,
                           uint32_t transport_len);
// Recomputes the IPv4 header checksum (header of `ihl_bytes` at p).
void ipv4_header_checksum(uint8_t* p, size_t ihl_bytes);

// The 45-byte self probe that "liveness_probe" sends through a peer's session: an IPv4/UDP DNS
// query for the root's NS records from `source` to `destination`:`port`, don't-fragment, TTL 64,
// both checksums filled. `n` (the wall clock's nanoseconds within the second) gives the IP
// identification and the DNS id (its low 16 bits) and the source port 15000 + ((n >> 16) &
// 0x3FF). Both addresses must be IPv4.
std::array<uint8_t, 45> liveness_datagram(const IpAddress& source, const IpAddress& destination,
                                          uint16_t port, uint32_t n);

}  // namespace zq::device
