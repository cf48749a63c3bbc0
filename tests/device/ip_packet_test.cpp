#include "device/net/ip_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zq::device {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

// RFC 1071 by hand, big-endian 16-bit words, independent of the incremental code under test.
uint16_t rfc1071(const Bytes& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t w = uint32_t{data[i]} << 8;
    if (i + 1 < data.size()) w |= data[i + 1];
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

bool ipv4_header_valid(const Bytes& p) { return rfc1071(Bytes(p.begin(), p.begin() + 20)) == 0; }

bool transport_valid(const Bytes& p, uint8_t proto) {
  const size_t tlen = p.size() - 20;
  Bytes ph(p.begin() + 12, p.begin() + 20);
  ph.insert(ph.end(), {0, proto, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen)});
  ph.insert(ph.end(), p.begin() + 20, p.end());
  return rfc1071(ph) == 0;
}

uint16_t be16(const Bytes& b, size_t o) { return static_cast<uint16_t>((b[o] << 8) | b[o + 1]); }

// 100.64.1.2:40000 -> 100.85.0.7:53, payload "hello", checksums computed by hand.
const char* kUdpPacket = "45000021000040004011712e64400102645500079c400035000d55ee68656c6c6f";

Bytes tcp_packet() {
  // 192.168.1.10:443 -> 100.64.0.9:50000, 20-byte TCP header, 4 payload bytes.
  Bytes p(44, 0);
  p[0] = 0x45;
  p[3] = 44;
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[] = {192, 168, 1, 10}, dst[] = {100, 64, 0, 9};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = 0x01;
  p[21] = 0xbb;
  p[22] = 0xc3;
  p[23] = 0x50;
  p[27] = 1;     // sequence number
  p[32] = 0x50;  // data offset 5 words
  p[33] = 0x18;  // ACK, PSH
  p[34] = 0x10;  // window
  p[40] = 0xde;
  p[41] = 0xad;
  p[42] = 0xbe;
  p[43] = 0xef;
  const uint16_t hc = rfc1071(Bytes(p.begin(), p.begin() + 20));
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  Bytes ph(p.begin() + 12, p.begin() + 20);
  ph.insert(ph.end(), {0, 6, 0, 24});
  ph.insert(ph.end(), p.begin() + 20, p.end());
  const uint16_t tc = rfc1071(ph);
  p[36] = static_cast<uint8_t>(tc >> 8);
  p[37] = static_cast<uint8_t>(tc);
  return p;
}

TEST(IpPacketTest, ParseTable) {
  struct Case {
    const char* name;
    Bytes packet;
    IpParseOutcome outcome;
    uint8_t protocol;
    size_t offset;
  };
  Bytes v4 = from_hex(kUdpPacket);
  Bytes v4_later_fragment = v4;
  v4_later_fragment[6] = 0x00;
  v4_later_fragment[7] = 0xB9;  // offset 185 x 8
  Bytes v4_first_fragment = v4;
  v4_first_fragment[6] = 0x20;  // more fragments, offset 0: the transport header is here
  v4_first_fragment[7] = 0x00;
  Bytes v4_options = v4;
  v4_options[0] = 0x46;
  Bytes v4_bad_ihl = v4;
  v4_bad_ihl[0] = 0x44;

  auto v6 = [](std::initializer_list<uint8_t> chain, size_t total) {
    Bytes p(total, 0);
    p[0] = 0x60;
    auto it = chain.begin();
    p[6] = *it++;
    size_t off = 40;
    for (; it != chain.end(); ++it) {
      // Each extension: next header, length 0 (8 bytes); a fragment header has no length byte.
      if (off + 8 > p.size()) break;
      p[off] = *it;
      off += 8;
    }
    return p;
  };
  Bytes v6_frag_later = v6({44, 17}, 60);
  v6_frag_later[42] = 0x00;
  v6_frag_later[43] = 0x08;  // fragment offset 1
  Bytes v6_long_ext = v6({0, 17}, 60);
  v6_long_ext[41] = 3;  // 32 bytes, runs past the 60-byte packet

  const std::vector<Case> cases = {
      {"udp v4", v4, IpParseOutcome::Found, 17, 20},
      {"v4 with options", v4_options, IpParseOutcome::Found, 17, 24},
      {"v4 header length below 5 words", v4_bad_ihl, IpParseOutcome::Malformed, 0, 0},
      {"v4 later fragment", v4_later_fragment, IpParseOutcome::NoTransportHeader, 0, 0},
      {"v4 first fragment", v4_first_fragment, IpParseOutcome::Found, 17, 20},
      {"v4 of 7 bytes", Bytes(v4.begin(), v4.begin() + 7), IpParseOutcome::Malformed, 0, 0},
      {"v4 of 9 bytes", Bytes(v4.begin(), v4.begin() + 9), IpParseOutcome::Malformed, 0, 0},
      {"v4 of 10 bytes", Bytes(v4.begin(), v4.begin() + 10), IpParseOutcome::Found, 17, 20},
      {"empty", Bytes{}, IpParseOutcome::Malformed, 0, 0},
      {"version 5", Bytes{0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0}, IpParseOutcome::Malformed, 0, 0},
      {"v6 tcp", v6({6}, 60), IpParseOutcome::Found, 6, 40},
      {"v6 of 6 bytes", Bytes{0x60, 0, 0, 0, 0, 0}, IpParseOutcome::Malformed, 0, 0},
      {"v6 hop-by-hop, routing, dest opts", v6({0, 43, 60, 17}, 80), IpParseOutcome::Found, 17, 64},
      {"v6 first fragment", v6({44, 17}, 60), IpParseOutcome::Found, 17, 48},
      {"v6 later fragment", v6_frag_later, IpParseOutcome::NoTransportHeader, 0, 0},
      {"v6 five extensions", v6({0, 0, 0, 0, 0, 58}, 100), IpParseOutcome::Found, 58, 80},
      {"v6 six extensions", v6({0, 0, 0, 0, 0, 0, 58}, 100), IpParseOutcome::Malformed, 0, 0},
      {"v6 extension past the end", v6_long_ext, IpParseOutcome::Malformed, 0, 0},
      {"v6 extension header cut off", v6({0, 17}, 41), IpParseOutcome::Malformed, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpParse r = parse_ip_header(c.packet);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == IpParseOutcome::Found) {
      EXPECT_EQ(r.protocol, c.protocol);
      EXPECT_EQ(r.transport_offset, c.offset);
    }
  }
}

TEST(IpPacketTest, AddressesAndPorts) {
  Bytes v4 = from_hex(kUdpPacket);
  EXPECT_EQ(ip_version(v4), 4u);
  EXPECT_EQ(ip_source(v4)->to_string(), "100.64.1.2");
  EXPECT_EQ(ip_destination(v4)->to_string(), "100.85.0.7");
  EXPECT_EQ(*ipv4_address_at(v4, kIpv4DestOffset), 0x64550007u);
  auto ports = transport_ports(v4, parse_ip_header(v4));
  ASSERT_TRUE(ports);
  EXPECT_EQ(*ports, (TransportPorts{40000, 53}));

  // A 19-byte IPv4 packet has no addresses; a 39-byte IPv6 packet neither.
  EXPECT_FALSE(ip_destination(std::span<const uint8_t>(v4).first(19)));
  Bytes v6(40, 0);
  v6[0] = 0x60;
  v6[6] = 58;
  v6[24] = 0xfd;
  EXPECT_EQ(ip_destination(v6)->to_string(), "fd00::");
  EXPECT_FALSE(ip_source(std::span<const uint8_t>(v6).first(39)));
  // ICMPv6 has no ports: the flow key uses 0 and 0.
  EXPECT_EQ(*transport_ports(v6, parse_ip_header(v6)), (TransportPorts{0, 0}));
  // UDP whose port header is cut off.
  Bytes cut(v4.begin(), v4.begin() + 23);
  EXPECT_FALSE(transport_ports(cut, parse_ip_header(cut)));
}

TEST(IpPacketTest, HeaderChecksumAgainstHandComputedValues) {
  // The classic header 4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7; with the source
  // 192.168.0.1 replaced by 100.80.0.9 its checksum is 0x14b2 (RFC 1071 worked by hand).
  Bytes h = from_hex("450000730000400040110000c0a80001c0a800c7");
  h[10] = 0xb8;
  h[11] = 0x61;
  ASSERT_TRUE(ipv4_header_valid(h));
  IpParse none;  // transport not parsed: only the header checksum changes
  ASSERT_TRUE(rewrite_address_fix_checksums(h, kIpv4SourceOffset, 0x64500009u, none));
  EXPECT_EQ(be16(h, 10), 0x14b2);
  EXPECT_EQ(ip_source(h)->to_string(), "100.80.0.9");
}

TEST(IpPacketTest, RewriteKeepsTransportChecksumsValid) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t offset;
    uint32_t address;
    uint8_t proto;
  };
  const std::vector<Case> cases = {
      {"udp source", from_hex(kUdpPacket), kIpv4SourceOffset, 0x64500009u, 17},
      {"udp destination", from_hex(kUdpPacket), kIpv4DestOffset, 0x64400105u, 17},
      {"tcp destination", tcp_packet(), kIpv4DestOffset, 0x6440FE01u, 6},
      {"tcp source", tcp_packet(), kIpv4SourceOffset, 0x0A000001u, 6},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(transport_valid(c.packet, c.proto));
    ASSERT_TRUE(
        rewrite_address_fix_checksums(c.packet, c.offset, c.address, parse_ip_header(c.packet)));
    EXPECT_EQ(*ipv4_address_at(c.packet, c.offset), c.address);
    EXPECT_TRUE(ipv4_header_valid(c.packet));
    EXPECT_TRUE(transport_valid(c.packet, c.proto));
  }
}

TEST(IpPacketTest, UdpChecksumSpecialValues) {
  // No checksum sent: it stays 0.
  Bytes p = from_hex(kUdpPacket);
  p[26] = p[27] = 0;
  ASSERT_TRUE(rewrite_address_fix_checksums(p, kIpv4SourceOffset, 0x64500009u, parse_ip_header(p)));
  EXPECT_EQ(be16(p, 26), 0);
  EXPECT_TRUE(ipv4_header_valid(p));

  // 100.80.86.224 as the new source makes the updated sum come out as 0, which UDP writes as
  // 0xFFFF (0 would mean "no checksum").
  Bytes q = from_hex(kUdpPacket);
  ASSERT_TRUE(rewrite_address_fix_checksums(q, kIpv4SourceOffset, 0x645056E0u, parse_ip_header(q)));
  EXPECT_EQ(be16(q, 26), 0xFFFF);
  EXPECT_TRUE(transport_valid(q, 17));
}

TEST(IpPacketTest, RewriteOfFirstFragmentFixesItsTransportChecksum) {
  // The transport checksum of a fragmented datagram lives in its first fragment and covers the
  // addresses: leaving it would corrupt the reassembled datagram.
  Bytes p = from_hex(kUdpPacket);
  p[6] = 0x20;  // more fragments
  p[10] = p[11] = 0;
  const uint16_t hc = rfc1071(Bytes(p.begin(), p.begin() + 20));
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  ASSERT_TRUE(rewrite_address_fix_checksums(p, kIpv4SourceOffset, 0x64500009u, parse_ip_header(p)));
  EXPECT_TRUE(ipv4_header_valid(p));
  EXPECT_TRUE(transport_valid(p, 17));
}

TEST(IpPacketTest, RewriteRefusesWhatItCannotHold) {
  Bytes v4 = from_hex(kUdpPacket);
  Bytes short_packet(v4.begin(), v4.begin() + 15);
  const Bytes before = short_packet;
  EXPECT_FALSE(rewrite_address_fix_checksums(short_packet, kIpv4DestOffset, 1, {}));
  EXPECT_EQ(short_packet, before);
  Bytes v6(60, 0);
  v6[0] = 0x60;
  EXPECT_FALSE(rewrite_address_fix_checksums(v6, 12, 1, parse_ip_header(v6)));

  // A TCP header cut off before its checksum field: the address and header checksum change,
  // nothing is written past the packet.
  Bytes tcp = tcp_packet();
  tcp.resize(36);
  ASSERT_TRUE(
      rewrite_address_fix_checksums(tcp, kIpv4DestOffset, 0x01020304u, parse_ip_header(tcp)));
  EXPECT_TRUE(ipv4_header_valid(tcp));
}

}  // namespace
}  // namespace zq::device
