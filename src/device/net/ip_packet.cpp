/*
 * Reads IP headers in place for the data path. ip_version picks the family from the first byte,
 * and parse_ip_header passes the packet to a v4 or v6 walker that reports the transport protocol
 * and where its header starts. transport_ports and rewrite_address_fix_checksums take that IpParse
 * instead of parsing again. The rewrite patches the IPv4 header checksum and any TCP or UDP
 * checksum incrementally, while the liveness datagram is built whole and checksummed from scratch.
 */
#include "device/net/ip_packet.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace zq::device {

namespace {

// Bounds the IPv6 extension-header walk, so a long chain of headers ends in Malformed instead of a
// long loop.
constexpr unsigned kMaxExtensionHeaders = 5;

IpParse parse_v4(std::span<const uint8_t> p) {
  IpParse r;
  // IHL counts 32-bit words: 5 is the 20-byte minimum, and 6 puts the transport header at 24.
  const size_t ihl = p[0] & 0x0F;
  if (ihl < 5 || p.size() < 8) return r;
  // Bytes 6-7 hold the flags and the 13-bit fragment offset; 0x3FFF keeps more-fragments (0x2000)
  // and the offset (0x1FFF) and drops don't-fragment.
  const uint16_t frag = ByteReader(p).at(6).u16be();
  // More-fragments bit or a fragment offset: only the first fragment carries the header.
  if ((frag & 0x3FFF) != 0) {
    // For example, 0x2000 (offset 0, more fragments) goes on to be parsed, while 0x00B9 (offset
    // 185) is a later fragment.
    if ((frag & 0x1FFF) != 0) {
      r.outcome = IpParseOutcome::NoTransportHeader;
      return r;
    }
    // A first fragment (offset 0, more fragments) still carries the transport header.
  }
  if (p.size() < 10) return r;
  r.outcome = IpParseOutcome::Found;
  r.protocol = p[9];
  r.transport_offset = ihl * 4;
  return r;
}

IpParse parse_v6(std::span<const uint8_t> p) {
  IpParse r;
  if (p.size() < 7) return r;
  uint8_t next = p[6];
  // The walk starts after the 40-byte fixed header, and p[6] is that header's next-header field.
  size_t offset = kIpv6HeaderLen;
  for (unsigned followed = 0;; ++followed) {
    const bool extension = next == 0 || next == 43 || next == 60 || next == 44;
    if (!extension) {
      r.outcome = IpParseOutcome::Found;
      r.protocol = next;
      r.transport_offset = offset;
      return r;
    }
    if (followed == kMaxExtensionHeaders) return r;  // a sixth extension header
    if (next == 44) {
      if (offset + 8 > p.size()) return r;
      // Bytes 2-3 of the fragment header hold the offset in their top 13 bits, so shifting right
      // by 3 drops the low flag bits.
      const uint16_t frag_offset = static_cast<uint16_t>(ByteReader(p).at(offset + 2).u16be() >> 3);
      if (frag_offset != 0) {
        r.outcome = IpParseOutcome::NoTransportHeader;
        return r;
      }
      next = p[offset];
      offset += 8;
    } else {
      if (offset + 2 > p.size()) return r;
      // The length byte counts 8-byte units beyond the first eight: 0 means 8 bytes and 2 means
      // 24.
      const size_t len = (static_cast<size_t>(p[offset + 1]) + 1) * 8;
      if (offset + len > p.size()) return r;
      next = p[offset];
      offset += len;
    }
  }
}

}  // namespace

unsigned ip_version(std::span<const uint8_t> packet) {
  if (packet.empty()) return 0;
  const unsigned v = packet[0] >> 4;
  // Any other nibble gives 0, which the callers below treat as malformed or absent.
  return v == 4 || v == 6 ? v : 0;
}

IpParse parse_ip_header(std::span<const uint8_t> packet) {
  switch (ip_version(packet)) {
    case 4:
      return parse_v4(packet);
    case 6:
      return parse_v6(packet);
    default:
      return {};
  }
}

namespace {

// The address at `v4_offset` of an IPv4 header or `v6_offset` of an IPv6 one.
std::optional<IpAddress> header_address(std::span<const uint8_t> packet, size_t v4_offset,
                                        size_t v6_offset) {
  switch (ip_version(packet)) {
    case 4:
      if (packet.size() < kIpv4HeaderMin) return std::nullopt;
      return IpAddress::v4_from_bytes(packet.data() + v4_offset);
    case 6:
      if (packet.size() < kIpv6HeaderLen) return std::nullopt;
      return IpAddress::v6_from_bytes(packet.data() + v6_offset);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<IpAddress> ip_source(std::span<const uint8_t> packet) {
  // 8 and 24 are the IPv6 source and destination offsets inside the 40-byte fixed header.
  return header_address(packet, kIpv4SourceOffset, 8);
}

std::optional<IpAddress> ip_destination(std::span<const uint8_t> packet) {
  return header_address(packet, kIpv4DestOffset, 24);
}

std::optional<uint32_t> ipv4_address_at(std::span<const uint8_t> packet, size_t offset) {
  if (ip_version(packet) != 4 || offset + 4 > packet.size()) return std::nullopt;
  return ByteReader(packet).at(offset).u32be();
}

std::optional<TransportPorts> transport_ports(std::span<const uint8_t> packet,
                                              const IpParse& parse) {
  if (!parse.found()) return std::nullopt;
  // Other protocols get zero ports rather than nothing, so they still form a flow key.
  if (parse.protocol != kProtoTcp && parse.protocol != kProtoUdp) return TransportPorts{};
  const size_t t = parse.transport_offset;
  // Checking t against the size first keeps the subtraction from wrapping.
  if (t > packet.size() || packet.size() - t < 4) return std::nullopt;
  ByteReader r(packet.subspan(t, 4));
  const uint16_t source = r.u16be();
  return TransportPorts{source, r.u16be()};
}

bool rewrite_address_fix_checksums(std::span<uint8_t> packet, size_t offset, uint32_t new_address,
                                   const IpParse& parse) {
  if (ip_version(packet) != 4 || packet.size() < 12 || offset + 4 > packet.size()) return false;
  // The old halves are read before the write below overwrites them, because checksum_adjust needs
  // each old and new 16-bit word.
  ByteReader old_address(packet.subspan(offset, 4));
  const uint16_t old_hi = old_address.u16be();
  const uint16_t old_lo = old_address.u16be();
  const uint16_t new_hi = static_cast<uint16_t>(new_address >> 16);
  const uint16_t new_lo = static_cast<uint16_t>(new_address);
  ByteWriter(packet).at(offset).u32be(new_address);

  // The header checksum at bytes 10-11 is adjusted once per 16-bit half of the address.
  uint16_t hc = ByteReader(packet).at(10).u16be();
  hc = checksum_adjust(hc, old_hi, new_hi);
  hc = checksum_adjust(hc, old_lo, new_lo);
  ByteWriter(packet).at(10).u16be(hc);

  // The rewrite still succeeds without a parsed transport header, for example on a later fragment.
  if (!parse.found()) return true;
  size_t field = 0;
  const bool udp = parse.protocol == kProtoUdp;
  // TCP and UDP checksums cover the pseudo-header, which includes the addresses, so they change
  // with the rewrite.
  if (parse.protocol == kProtoTcp)
    field = parse.transport_offset + 16;
  else if (udp)
    field = parse.transport_offset + 6;
  else
    return true;
  // A checksum field that is cut off stays as it is, while the IP header is already updated.
  if (field + 2 > packet.size()) return true;
  uint16_t tc = ByteReader(packet).at(field).u16be();
  if (udp && tc == 0) return true;  // no checksum was sent; none is made up
  tc = checksum_adjust(tc, old_hi, new_hi);
  tc = checksum_adjust(tc, old_lo, new_lo);
  if (udp && tc == 0) tc = 0xFFFF;
  ByteWriter(packet).at(field).u16be(tc);
  return true;
}

uint64_t pseudo_header_sum(const uint8_t* ip, IpVersion version, uint8_t protocol,
                           uint32_t transport_len) {
  // Sized for the IPv6 pseudo-header: 32 address bytes, a 4-byte length, 3 zero bytes and the
  // protocol. IPv4 fills only 12 bytes.
  std::array<uint8_t, 40> ph{};
  ByteWriter w(ph);
  if (version == IpVersion::V6) {
    // Source and destination are adjacent in both header layouts, so one copy takes both: 32 bytes
    // from offset 8, or 8 bytes from offset 12.
    w.bytes({ip + 8, 32}).u32be(transport_len).skip(3).u8(protocol);
  } else {
    w.bytes({ip + 12, 8}).u8(0).u8(protocol).u16be(static_cast<uint16_t>(transport_len));
  }
  return ones_complement_sum(w.written());
}

void ipv4_header_checksum(uint8_t* p, size_t ihl_bytes) {
  // The field must be zero while the header is summed.
  p[10] = 0;
  p[11] = 0;
  const uint16_t c = internet_checksum({p, ihl_bytes});
  std::memcpy(p + 10, &c, 2);
}

std::array<uint8_t, 45> liveness_datagram(const IpAddress& source, const IpAddress& destination,
                                          uint16_t port, uint32_t n) {
  // 45 bytes = 20 IP + 8 UDP + 12 DNS header + 5 question bytes, and the UDP length is 25 = 45 -
  // 20.
  constexpr uint16_t kLength = 45, kUdpLength = 25;
  std::array<uint8_t, kLength> d{};
  ByteWriter w(d);
  w.u8(0x45).u8(0).u16be(kLength).u16be(static_cast<uint16_t>(n));
  w.u16be(0x4000);  // don't fragment
  w.u8(64).u8(kProtoUdp).u16be(0);
  w.bytes(std::span(source.bytes).first(4)).bytes(std::span(destination.bytes).first(4));
  // Ten bits of n put the source port in the range 15000 to 16023.
  w.u16be(static_cast<uint16_t>(15000 + ((n >> 16) & 0x3FF))).u16be(port).u16be(kUdpLength);
  w.u16be(0);  // the UDP checksum, below
  // DNS query: id, recursion desired, one question for the root's NS records in class IN.
  w.u16be(static_cast<uint16_t>(n)).u16be(0x0100).u16be(1).u16be(0).u16be(0).u16be(0);
  // A zero-length root name, then QTYPE 2 and QCLASS 1.
  w.u8(0).u16be(2).u16be(1);
  ipv4_header_checksum(d.data(), kIpv4HeaderMin);
  // A computed UDP checksum of 0 is sent as 0xFFFF: zero means "none".
  uint16_t check =
      internet_checksum(std::span(d).subspan(kIpv4HeaderMin),
                        pseudo_header_sum(d.data(), IpVersion::V4, kProtoUdp, kUdpLength));
  if (check == 0) check = 0xFFFF;
  // Offset 26 is the 20-byte IP header plus 6, where the UDP checksum field sits.
  std::memcpy(d.data() + 26, &check, 2);
  return d;
}

}  // namespace zq::device
