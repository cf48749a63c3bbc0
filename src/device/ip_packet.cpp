/*
 * Reads IPv4 and IPv6 headers from raw packets and rewrites IPv4 addresses in place.
 * parse_ip_header picks the family from the version nibble and finds the transport protocol and
 * its offset, walking IPv6 extension headers. It reports fragments that carry no transport header.
 * transport_ports and rewrite_address_fix_checksums take that result to read ports or to patch
 * TCP/UDP checksums; all fields are big-endian.
 */
#include "device/ip_packet.h"

namespace zq::device {

namespace {

uint16_t load16(std::span<const uint8_t> p, size_t o) {
  return static_cast<uint16_t>((p[o] << 8) | p[o + 1]);
}

void store16(std::span<uint8_t> p, size_t o, uint16_t v) {
  p[o] = static_cast<uint8_t>(v >> 8);
  p[o + 1] = static_cast<uint8_t>(v);
}

constexpr unsigned kMaxExtensionHeaders = 5;

IpParse parse_v4(std::span<const uint8_t> p) {
  IpParse r;
  // ihl counts 32-bit words, so below 5 the header is malformed and the default result is
  // returned. Eight bytes are needed to read the fragment field.
  const size_t ihl = p[0] & 0x0F;
  if (ihl < 5 || p.size() < 8) return r;
  const uint16_t frag = load16(p, 6);
  // More-fragments bit or a fragment offset: only the first fragment carries the header.
  if ((frag & 0x3FFF) != 0) {
    // The low 13 bits are the fragment offset; any nonzero offset means a later fragment, which
    // has no ports.
    if ((frag & 0x1FFF) != 0) {
      r.outcome = IpParseOutcome::NoTransportHeader;
      return r;
    }
    // A first fragment (offset 0, more fragments) still carries the transport header.
  }
  if (p.size() < 10) return r;
  r.outcome = IpParseOutcome::Found;
  r.protocol = p[9];
  // ihl 5 gives 20. The offset is not checked against the packet size here; transport_ports does
  // that.
  r.transport_offset = ihl * 4;
  return r;
}

IpParse parse_v6(std::span<const uint8_t> p) {
  IpParse r;
  if (p.size() < 7) return r;
  uint8_t next = p[6];
  size_t offset = kIpv6HeaderLen;
  for (unsigned followed = 0;; ++followed) {
    // Hop-by-hop (0), routing (43), destination options (60) and fragment (44) headers are walked;
    // any other value is taken as the transport protocol.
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
      // Bytes 2-3 hold the 13-bit fragment offset above three flag bits; this header is always 8
      // bytes.
      const uint16_t frag_offset = static_cast<uint16_t>(load16(p, offset + 2) >> 3);
      if (frag_offset != 0) {
        r.outcome = IpParseOutcome::NoTransportHeader;
        return r;
      }
      next = p[offset];
      offset += 8;
    } else {
      if (offset + 2 > p.size()) return r;
      // The length byte counts 8-byte units beyond the first 8, so 0 means 8 bytes and 1 means 16.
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
  return v == 4 || v == 6 ? v : 0;
}

IpParse parse_ip_header(std::span<const uint8_t> packet) {
  switch (ip_version(packet)) {
    case 4: return parse_v4(packet);
    case 6: return parse_v6(packet);
    default: return {};
  }
}

std::optional<IpAddress> ip_source(std::span<const uint8_t> packet) {
  switch (ip_version(packet)) {
    case 4:
      if (packet.size() < kIpv4HeaderMin) return std::nullopt;
      return IpAddress::v4_from_bytes(packet.data() + kIpv4SourceOffset);
    case 6:
      if (packet.size() < kIpv6HeaderLen) return std::nullopt;
      return IpAddress::v6_from_bytes(packet.data() + 8);
    default: return std::nullopt;
  }
}

std::optional<IpAddress> ip_destination(std::span<const uint8_t> packet) {
  switch (ip_version(packet)) {
    case 4:
      if (packet.size() < kIpv4HeaderMin) return std::nullopt;
      return IpAddress::v4_from_bytes(packet.data() + kIpv4DestOffset);
    case 6:
      if (packet.size() < kIpv6HeaderLen) return std::nullopt;
      return IpAddress::v6_from_bytes(packet.data() + 24);
    default: return std::nullopt;
  }
}

std::optional<uint32_t> ipv4_address_at(std::span<const uint8_t> packet, size_t offset) {
  if (ip_version(packet) != 4 || offset + 4 > packet.size()) return std::nullopt;
  return (uint32_t{packet[offset]} << 24) | (uint32_t{packet[offset + 1]} << 16) |
         (uint32_t{packet[offset + 2]} << 8) | packet[offset + 3];
}

std::optional<TransportPorts> transport_ports(std::span<const uint8_t> packet,
                                              const IpParse& parse) {
  if (!parse.found()) return std::nullopt;
  // A found non-TCP/UDP packet gives empty ports, while nullopt means unparsed or too short for
  // both ports. The t > size test comes first so the subtraction cannot wrap.
  if (parse.protocol != kProtoTcp && parse.protocol != kProtoUdp) return TransportPorts{};
  const size_t t = parse.transport_offset;
  if (t > packet.size() || packet.size() - t < 4) return std::nullopt;
  return TransportPorts{load16(packet, t), load16(packet, t + 2)};
}

uint16_t checksum_adjust(uint16_t checksum, uint16_t old_word, uint16_t new_word) {
  // HC' = ~(~HC + ~m + m'), in one's-complement arithmetic.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  // Example: checksum 0x1234 with a word going from 0x0001 to 0x0002 sums 0xEDCB + 0xFFFE + 0x0002
  // = 0x1EDCB. This folds to 0xEDCC and inverts to 0x1233.
  sum += static_cast<uint16_t>(~old_word);
  sum += new_word;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool rewrite_address_fix_checksums(std::span<uint8_t> packet, size_t offset, uint32_t new_address,
                                   const IpParse& parse) {
  // offset points at a 32-bit address field, which is patched as two 16-bit words adjusted one by
  // one. False is returned only here, before any byte changes; size 12 covers the header checksum
  // at offset 10.
  if (ip_version(packet) != 4 || packet.size() < 12 || offset + 4 > packet.size()) return false;
  const uint16_t old_hi = load16(packet, offset);
  const uint16_t old_lo = load16(packet, offset + 2);
  const uint16_t new_hi = static_cast<uint16_t>(new_address >> 16);
  const uint16_t new_lo = static_cast<uint16_t>(new_address);
  store16(packet, offset, new_hi);
  store16(packet, offset + 2, new_lo);

  uint16_t hc = load16(packet, 10);
  hc = checksum_adjust(hc, old_hi, new_hi);
  hc = checksum_adjust(hc, old_lo, new_lo);
  store16(packet, 10, hc);

  if (!parse.found()) return true;
  size_t field = 0;
  // TCP (checksum at +16) and UDP (+6) checksums cover the addresses through the pseudo-header.
  // Other protocols, or a truncated transport header, get only the header checksum fixed.
  const bool udp = parse.protocol == kProtoUdp;
  if (parse.protocol == kProtoTcp)
    field = parse.transport_offset + 16;
  else if (udp)
    field = parse.transport_offset + 6;
  else
    return true;
  if (field + 2 > packet.size()) return true;
  uint16_t tc = load16(packet, field);
  if (udp && tc == 0) return true;  // no checksum was sent; none is made up
  tc = checksum_adjust(tc, old_hi, new_hi);
  tc = checksum_adjust(tc, old_lo, new_lo);
  // A computed zero is sent as 0xFFFF, since zero in UDP means no checksum.
  if (udp && tc == 0) tc = 0xFFFF;
  store16(packet, field, tc);
  return true;
}

}  // namespace zq::device
