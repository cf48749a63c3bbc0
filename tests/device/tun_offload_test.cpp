/*
 * Tests for the TUN offload layer: splitting virtio-net TSO and UDP segmentation frames into
 * checked segments, completing a pending transport checksum, unpacking header-prefixed frames,
 * coalescing a TCP flow into one write and splitting it back, falling back to single writes when a
 * coalesced write is refused, and hashing flows onto queues. Packets are built with checksums
 * computed by hand, independently of the summing code under test, so each result can be checked
 * byte for byte. Recorder replaces writev and keeps every write and its descriptor in static state
 * shared by all tests, so tests that read it call reset first; reset also allows coalesced writes
 * again.
 */
#include "device/io/tun_offload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device/runtime/env_switch.h"
#include "device/runtime/process_counters.h"

namespace zq::device {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 1071 by hand: big-endian 16-bit words, carries folded at the end. Independent of the
// 64-bit native-word code under test.
uint16_t inet_checksum(const Bytes& data) {
  // Each word is at most 0xFFFF, so the 32-bit sum takes over 65,000 words before it could wrap,
  // more than any packet built here; carries are folded afterwards.
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    uint32_t word = uint32_t{data[i]} << 8;
    // An odd trailing byte is the high half of a zero-padded word: a lone 0xAB adds 0xAB00.
    if (i + 1 < data.size()) word |= data[i + 1];
    sum += word;
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Over data that already holds a correct checksum the folded sum is 0xFFFF, so this returns 0;
  // the checks below rely on that.
  return static_cast<uint16_t>(~sum);
}

// Transport checksum by hand: a correct one makes the sum over pseudo-header and segment zero.
bool transport_sum_is_zero(const Bytes& pkt, bool v6, uint8_t proto) {
  // Assumes an IPv4 header without options or an IPv6 header with no extension headers.
  const size_t ip = v6 ? 40 : 20;
  const size_t tlen = pkt.size() - ip;
  Bytes ph;
  if (v6) {
    // IPv6 pseudo-header: both addresses (bytes 8 to 39), a 32-bit upper-layer length, three zero
    // bytes and the protocol.
    ph.assign(pkt.begin() + 8, pkt.begin() + 40);
    ph.insert(ph.end(),
              {static_cast<uint8_t>(tlen >> 24), static_cast<uint8_t>(tlen >> 16),
               static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen), 0, 0, 0, proto});
  } else {
    // IPv4 pseudo-header: both addresses (bytes 12 to 19), a zero byte, the protocol and a 16-bit
    // length.
    ph.assign(pkt.begin() + 12, pkt.begin() + 20);
    ph.insert(ph.end(), {0, proto, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen)});
  }
  // The segment goes in with its checksum field as it stands, so only a correct field makes the
  // total fold to zero.
  ph.insert(ph.end(), pkt.begin() + static_cast<long>(ip), pkt.end());
  return inet_checksum(ph) == 0;
}

bool ipv4_header_ok(const Bytes& pkt) {
  // Only the 20 fixed header bytes, checksum field included, are summed.
  return inet_checksum(Bytes(pkt.begin(), pkt.begin() + 20)) == 0;
}

uint16_t read_be16(const Bytes& b, size_t o) {
  return static_cast<uint16_t>((b[o] << 8) | b[o + 1]);
}
uint32_t be32(const Bytes& b, size_t o) {
  return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) | b[o + 3];
}
void put16(Bytes& b, size_t o, uint16_t v) {
  b[o] = static_cast<uint8_t>(v >> 8);
  b[o + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t o, uint32_t v) {
  // Most significant byte first: i = 0 shifts by 24, i = 3 by 0.
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Defaults give a valid IPv4 ACK segment with 100 payload bytes; tests change only the fields they
// care about through designated initializers.
struct TcpSpec {
  bool v6 = false;
  size_t payload = 100;
  uint32_t seq = 1000;
  uint16_t id = 0x1234;
  uint8_t flags = 0x10;  // ACK
  // TCP data offset in 32-bit words; 5 is the bare 20-byte header, and any words past 5 are filled
  // with NOP options.
  uint8_t doff_words = 5;
  uint8_t ttl = 64;
  uint16_t sport = 40000, dport = 443;
  // 0x4000 sets only the don't-fragment bit with fragment offset zero.
  uint16_t frag = 0x4000;  // DF
  uint32_t ack = 777;
  // Shifts the payload pattern so packets of one flow carry different bytes.
  uint8_t fill = 0;  // payload byte pattern offset
};

// A TCP packet with correct checksums.
Bytes tcp_from_spec(const TcpSpec& s) {
  const size_t ip = s.v6 ? 40 : 20;
  const size_t th = size_t{s.doff_words} * 4;
  // Zero-filled, so every field not set below, both checksum fields included, starts at zero; the
  // checksums at 106 and 129 are computed while their own fields are still zero.
  Bytes p(ip + th + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    // IPv6 payload length excludes the 40-byte fixed header.
    put16(p, 4, static_cast<uint16_t>(th + s.payload));
    p[6] = 6;
    p[7] = s.ttl;
    const uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t dst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::memcpy(&p[8], src, 16);
    std::memcpy(&p[24], dst, 16);
  } else {
    // Version 4 with a header length of 5 words, i.e. 20 bytes and no options.
    p[0] = 0x45;
    // IPv4 total length counts the header: 20 + 20 + 100 = 140 for the defaults.
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, s.id);
    put16(p, 6, s.frag);
    p[8] = s.ttl;
    p[9] = 6;
    const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], addrs, 8);
    Bytes h(p.begin(), p.begin() + 20);
    put16(p, 10, inet_checksum(h));
  }
  put16(p, ip, s.sport);
  put16(p, ip + 2, s.dport);
  put32(p, ip + 4, s.seq);
  put32(p, ip + 8, s.ack);
  // The data offset lives in the upper nibble; 5 becomes 0x50.
  p[ip + 12] = static_cast<uint8_t>(s.doff_words << 4);
  p[ip + 13] = s.flags;
  put16(p, ip + 14, 501);
  for (size_t i = ip + 20; i < ip + th; ++i) p[i] = 1;  // NOP options
  // Byte i is (i * 7 + fill) mod 256: with fill 0 the payload runs 0, 7, 14, 21, and so on.
  for (size_t i = 0; i < s.payload; ++i) p[ip + th + i] = static_cast<uint8_t>(i * 7 + s.fill);
  // Checksum by hand over the pseudo-header.
  Bytes ph;
  const size_t tlen = p.size() - ip;
  if (s.v6) {
    ph.assign(p.begin() + 8, p.begin() + 40);
    // The two upper length bytes are written as zero, which matches the 32-bit length while the
    // segment is under 65,536 bytes.
    ph.insert(ph.end(),
              {0, 0, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen), 0, 0, 0, 6});
  } else {
    ph.assign(p.begin() + 12, p.begin() + 20);
    ph.insert(ph.end(), {0, 6, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen)});
  }
  ph.insert(ph.end(), p.begin() + static_cast<long>(ip), p.end());
  // Stored at offset 16 of the TCP header, the checksum field.
  put16(p, ip + 16, inet_checksum(ph));
  return p;
}

// The frame a virtio-net queue carries: kVnetHdrLen header bytes, then the packet unchanged.
Bytes with_header(const VirtioNetHdr& h, const Bytes& pkt) {
  Bytes f(kVnetHdrLen);
  h.write(f.data());
  f.insert(f.end(), pkt.begin(), pkt.end());
  return f;
}

// The header of a TSO frame whose checksum is still to be done: summing starts at the TCP header,
// offset 16 is the TCP checksum field there, and hdr_len covers the IP and TCP headers that each
// segment repeats.
VirtioNetHdr tso_header(bool v6, uint16_t mss, size_t header_len) {
  VirtioNetHdr h;
  h.flags = kVnetNeedsCsum;
  h.gso_type = v6 ? kGsoTcpV6 : kGsoTcpV4;
  h.hdr_len = static_cast<uint16_t>(header_len);
  h.gso_size = mss;
  h.csum_start = v6 ? 40 : 20;
  h.csum_offset = 16;
  return h;
}

// Empty when start refuses the frame; otherwise segments are copied out until next returns
// nothing, which also happens when a segment exceeds the 2,048-byte buffer.
std::vector<Bytes> split_all(const VirtioNetHdr& h, const Bytes& pkt) {
  GsoSplitter s;
  std::vector<Bytes> out;
  if (!s.start(h, pkt.data(), pkt.size())) return out;
  uint8_t buf[2048];
  while (auto n = s.next(std::span<uint8_t>(buf, sizeof buf))) out.emplace_back(buf, buf + *n);
  return out;
}

// 3,000 payload bytes at a segment size of 1,400 give 1,400, 1,400 and 200.
TEST(TunOffload, SplitsA3000ByteTsoFrameIntoCheckedSegments) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    TcpSpec spec{
        .v6 = v6, .payload = 3000, .seq = 0xFFFFFF00u, .flags = 0x18 | 0x01};  // ACK PSH FIN
    Bytes frame = tcp_from_spec(spec);
    const size_t ip = v6 ? 40 : 20, hl = ip + 20;
    auto segs = split_all(tso_header(v6, 1400, hl), frame);
    ASSERT_EQ(segs.size(), 3u);
    const size_t sizes[] = {1400, 1400, 200};
    for (size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(k);
      const Bytes& s = segs[k];
      ASSERT_EQ(s.size(), hl + sizes[k]);
      if (v6) {
        // IPv6 payload length is the segment minus its 40-byte header.
        EXPECT_EQ(read_be16(s, 4), s.size() - 40);
      } else {
        EXPECT_EQ(read_be16(s, 2), s.size());
        // Each segment gets the next IPv4 identification: 0x1234, 0x1235, 0x1236.
        EXPECT_EQ(read_be16(s, 4), 0x1234 + k);
        EXPECT_TRUE(ipv4_header_ok(s));
      }
      // Second segment: 0xFFFFFF00 + 1,400 = 0x100000478, which truncates to 0x478.
      EXPECT_EQ(be32(s, ip + 4), spec.seq + static_cast<uint32_t>(1400 * k));  // wraps past 2^32
      EXPECT_EQ(s[ip + 13], k == 2 ? 0x19 : 0x10) << "only the last keeps FIN and PSH";
      EXPECT_TRUE(transport_sum_is_zero(s, v6, 6));
      // Each segment's payload is the matching 1,400-byte slice of the original frame.
      EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(hl), s.end(),
                             frame.begin() + static_cast<long>(hl + 1400 * k)));
    }
  }
}

// 2,500 payload bytes at a segment size of 1,000 give 1,000, 1,000 and 500.
TEST(TunOffload, SplitsUdpSegmentationFrames) {
  // IPv4/UDP, 2,500 payload bytes in 1,000-byte segments.
  Bytes p(20 + 8 + 2500, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  put16(p, 4, 9);
  p[8] = 64;
  // Protocol 17 is UDP; the UDP checksum field stays zero, yet each segment must come out with a
  // correct one.
  p[9] = 17;
  const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 7};
  std::memcpy(&p[12], addrs, 8);
  put16(p, 20, 5353);
  put16(p, 22, 53);
  for (size_t i = 28; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  VirtioNetHdr h;
  // No checksum flag or checksum offsets are set; only the type and segment size are given.
  h.gso_type = kGsoUdpL4;
  h.gso_size = 1000;
  auto segs = split_all(h, p);
  ASSERT_EQ(segs.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    // UDP length at byte 24 counts the 8-byte UDP header plus payload, so it equals the segment
    // minus the 20-byte IP header.
    EXPECT_EQ(read_be16(segs[k], 24), segs[k].size() - 20);  // UDP length
    EXPECT_TRUE(ipv4_header_ok(segs[k]));
    EXPECT_TRUE(transport_sum_is_zero(segs[k], false, 17));
  }
  // 20 + 8 + 500 = 528 bytes.
  EXPECT_EQ(segs[2].size(), 20u + 8 + 500);
}

// Each case changes one thing in a valid 3,000-byte IPv4 TSO frame, and start must refuse the
// result.
TEST(TunOffload, FramesThatAreNotSplit) {
  struct Case {
    const char* name;
    std::function<void(Bytes&, VirtioNetHdr&)> change;
  };
  const Case cases[] = {
      {"IPv4 header with options (first byte 0x46)", [](Bytes& p, VirtioNetHdr&) { p[0] = 0x46; }},
      {"segment size zero", [](Bytes&, VirtioNetHdr& h) { h.gso_size = 0; }},
      {"no segmentation type", [](Bytes&, VirtioNetHdr& h) { h.gso_type = kGsoNone; }},
      {"payload not longer than a segment", [](Bytes&, VirtioNetHdr& h) { h.gso_size = 3000; }},
      {"TCP data offset below 5 words", [](Bytes& p, VirtioNetHdr&) { p[32] = 0x40; }},
      {"TCP header past the frame", [](Bytes& p, VirtioNetHdr&) { p.resize(39); }},
      {"data offset past the frame",
       [](Bytes& p, VirtioNetHdr&) {
         // Byte 32 is the TCP data offset (20 + 12); 0xF0 asks for a 60-byte TCP header ending at
         // byte 80, but the frame is cut to 60.
         p[32] = 0xF0;
         p.resize(60);
       }},
      {"IPv4 frame that is not TCP", [](Bytes& p, VirtioNetHdr&) { p[9] = 17; }},
      {"IPv6 type on an IPv4 frame", [](Bytes&, VirtioNetHdr& h) { h.gso_type = kGsoTcpV6; }},
      {"empty frame", [](Bytes& p, VirtioNetHdr&) { p.clear(); }},
  };
  for (const auto& c : cases) {
    // Built afresh each time, since every change mutates the frame and header.
    Bytes p = tcp_from_spec({.payload = 3000});
    VirtioNetHdr h = tso_header(false, 1400, 40);
    c.change(p, h);
    GsoSplitter s;
    EXPECT_FALSE(s.start(h, p.data(), p.size())) << c.name;
  }
  // IPv6 followed by an extension header: the TCP header is not at byte 40.
  Bytes p6 = tcp_from_spec({.v6 = true, .payload = 3000});
  // Next header 0 announces a hop-by-hop header, so byte 40 is no longer where the TCP header
  // would be.
  p6[6] = 0;  // hop-by-hop
  GsoSplitter s;
  EXPECT_FALSE(s.start(tso_header(true, 1400, 60), p6.data(), p6.size()));
}

// With 20,000 payload bytes and a segment size of 8,960, the first segment is 40 + 8,960 = 9,000
// bytes, far beyond the 2,048-byte output.
TEST(TunOffload, SegmentThatDoesNotFitTheOutputIsRefused) {
  Bytes p = tcp_from_spec({.payload = 20000});
  GsoSplitter s;
  ASSERT_TRUE(s.start(tso_header(false, 8960, 40), p.data(), p.size()));
  uint8_t small[2048];
  EXPECT_FALSE(s.next(std::span<uint8_t>(small, sizeof small)).has_value());
  // overflow tells this refusal apart from an ordinary end of segments.
  EXPECT_TRUE(s.overflow());
}

TEST(TunOffload, CompletesAPendingChecksum) {
  for (bool v6 : {false, true}) {
    Bytes p = tcp_from_spec({.v6 = v6, .payload = 333});
    const size_t ip = v6 ? 40 : 20;
    // As the kernel hands it over: the field holds the folded pseudo-header sum.
    uint16_t partial = fold_sum(
        pseudo_header_sum(p.data(), ip_version_of(v6), 6, static_cast<uint32_t>(p.size() - ip)));
    // memcpy stores the folded sum in the byte order fold_sum returned it, the same way refresh
    // stores its result further down.
    std::memcpy(&p[ip + 16], &partial, 2);
    VirtioNetHdr h;
    h.flags = kVnetNeedsCsum;
    h.csum_start = static_cast<uint16_t>(ip);
    h.csum_offset = 16;
    ASSERT_TRUE(complete_checksum(h, p.data(), p.size()));
    EXPECT_TRUE(transport_sum_is_zero(p, v6, 6));
    // The field would start at the last byte or beyond, so complete_checksum refuses and the
    // packet must stay byte-identical.
    h.csum_offset = static_cast<uint16_t>(p.size());  // field past the end: untouched
    Bytes before = p;
    EXPECT_FALSE(complete_checksum(h, p.data(), p.size()));
    EXPECT_EQ(p, before);
  }
}

TEST(TunOffload, UnpackPacksSegmentsWhileRoomRemains) {
  Bytes frame = with_header(tso_header(false, 1000, 40), tcp_from_spec({.payload = 10000}));
  struct Case {
    size_t buffer;
    size_t segments;
  };
  // Each segment is 1,040 bytes; another one starts only while 2,048 bytes are free.
  const Case cases[] = {{80 * 1024, 10}, {2048, 1}, {4096, 2}, {2047, 0}};
  for (const auto& c : cases) {
    Bytes f = frame;
    Bytes seg(c.buffer);
    auto out = unpack_vnet_frame(f.data(), f.size(), seg);
    EXPECT_EQ(out.size(), c.segments) << c.buffer;
    for (const auto& s : out) EXPECT_TRUE(s.in_segments);
  }
  // A plain frame comes back as the packet after the header.
  Bytes plain = with_header(VirtioNetHdr{}, tcp_from_spec({.payload = 10}));
  Bytes seg(4096);
  auto out = unpack_vnet_frame(plain.data(), plain.size(), seg);
  ASSERT_EQ(out.size(), 1u);
  // The packet is returned by its place in the caller's frame, right after the header.
  EXPECT_EQ(out[0].offset, kVnetHdrLen);
  EXPECT_FALSE(out[0].in_segments);
  // A 9-byte frame yields nothing.
  EXPECT_TRUE(unpack_vnet_frame(plain.data(), 9, seg).empty());
}

// Records every write the offload code makes.
struct Recorder {
  // Static, so every test sees the same record until reset.
  static inline std::vector<Bytes> writes;
  static inline std::vector<int> fds;  // the descriptor of each write
  static inline int fail_coalesced_errno = 0;
  static ssize_t writev(int fd, const iovec* iov, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
      auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      b.insert(b.end(), p, p + iov[i].iov_len);
    }
    // Byte 1 of the written header is its gso_type; only writes carrying a segmentation type, i.e.
    // coalesced ones, are made to fail.
    if (fail_coalesced_errno && b.size() > kVnetHdrLen && b[1] != kGsoNone) {
      errno = fail_coalesced_errno;
      // A failed write is not recorded, so writes holds only what went through.
      return -1;
    }
    writes.push_back(b);
    fds.push_back(fd);
    return static_cast<ssize_t>(b.size());
  }
  static void reset() {
    writes.clear();
    fds.clear();
    fail_coalesced_errno = 0;
    // A refused coalesced write turns coalescing off for the process; this turns it back on for
    // the next test.
    set_coalesced_writes_allowed_for_test(true);
  }
};

// Descriptor -1 with the header on; every write goes through Recorder::writev, so -1 never reaches
// a system call.
TunSink recorder_sink() { return TunSink{-1, true, &Recorder::writev}; }

std::vector<Bytes> flow(bool v6, std::initializer_list<size_t> payloads,
                        uint8_t last_flags = 0x10) {
  std::vector<Bytes> out;
  // Sequence numbers start at 5,000 and advance by each payload: {1400, 600} gives 5,000 and
  // 6,400. Identifications count up from 100.
  uint32_t seq = 5000;
  uint16_t id = 100;
  size_t i = 0;
  for (size_t len : payloads) {
    // ++i makes i count from 1, so only the final element is last, and fill = i gives each packet
    // its own payload bytes.
    const bool last = ++i == payloads.size();
    out.push_back(tcp_from_spec({.v6 = v6,
                                 .payload = len,
                                 .seq = seq,
                                 .id = id++,
                                 .flags = last ? last_flags : uint8_t{0x10},
                                 .fill = uint8_t(i)}));
    seq += static_cast<uint32_t>(len);
  }
  return out;
}

TEST(TunOffload, CoalescesAFlowAndTheResultSplitsBackIntoIt) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Recorder::reset();
    // 3 × 1,400 + 600 = 4,800 payload bytes in four packets.
    auto packets = flow(v6, {1400, 1400, 1400, 600});
    GroSlot slot;
    for (auto& p : packets) ASSERT_TRUE(gro_try_append(slot, p.data(), p.size()));
    // The same flow rebuilt, so the fifth packet's sequence number follows the 600-byte one
    // exactly.
    Bytes fifth = flow(v6, {1400, 1400, 1400, 600, 100}).back();
    EXPECT_FALSE(gro_try_append(slot, fifth.data(), fifth.size()))
        << "the short segment closed the slot";
    // Bucket 2 is the one bucket_of puts a count of 4 in, as the last test shows.
    const uint64_t bucket_before = process_counters().rx_gso_buckets[2].load();
    gro_flush(slot, recorder_sink());
    EXPECT_EQ(process_counters().rx_gso_buckets[2].load(), bucket_before + 1);
    EXPECT_EQ(slot.count, 0u);
    ASSERT_EQ(Recorder::writes.size(), 1u);
    const Bytes& w = Recorder::writes[0];
    VirtioNetHdr h = VirtioNetHdr::parse(w.data());
    const size_t ip = v6 ? 40 : 20;
    EXPECT_EQ(h.flags, kVnetNeedsCsum);
    EXPECT_EQ(h.gso_type, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(h.hdr_len, ip + 20);
    EXPECT_EQ(h.gso_size, 1400);
    EXPECT_EQ(h.csum_start, ip);
    EXPECT_EQ(h.csum_offset, 16);
    Bytes super(w.begin() + kVnetHdrLen, w.end());
    ASSERT_EQ(super.size(), ip + 20 + 4800);
    if (!v6) {
      EXPECT_TRUE(ipv4_header_ok(super));
    }
    // What the kernel would do with it: split at 1,400 bytes. The segments are the packets.
    auto again = split_all(h, super);
    ASSERT_EQ(again.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
      // Identification and header checksum are taken from the originals so the comparison covers
      // every other byte.
      if (!v6) {  // identification is renumbered
        put16(again[k], 4, read_be16(packets[k], 4));
        put16(again[k], 10, read_be16(packets[k], 10));
      }
      EXPECT_EQ(again[k], packets[k]) << k;
    }
  }
}

TEST(TunOffload, PacketsThatDoNotJoinTheSlot) {
  struct Case {
    const char* name;
    std::function<Bytes()> second;
  };
  // The packet that follows in order has sequence 2,000 and identification 0x1235, which next uses
  // as its starting point.
  const TcpSpec base{.payload = 1000, .seq = 1000};
  auto next = [&](auto change) {
    TcpSpec s = base;
    s.seq = 2000;
    s.id = 0x1235;
    change(s);
    return tcp_from_spec(s);
  };
  const Case cases[] = {
      {"other port", [&] { return next([](TcpSpec& s) { s.dport = 444; }); }},
      {"out of order", [&] { return next([](TcpSpec& s) { s.seq = 2500; }); }},
      {"longer payload than the first", [&] { return next([](TcpSpec& s) { s.payload = 1001; }); }},
      {"other TTL", [&] { return next([](TcpSpec& s) { s.ttl = 63; }); }},
      {"SYN", [&] { return next([](TcpSpec& s) { s.flags = 0x12; }); }},
      {"RST", [&] { return next([](TcpSpec& s) { s.flags = 0x14; }); }},
      {"URG", [&] { return next([](TcpSpec& s) { s.flags = 0x30; }); }},
      {"not don't-fragment only", [&] { return next([](TcpSpec& s) { s.frag = 0; }); }},
      {"other header length", [&] { return next([](TcpSpec& s) { s.doff_words = 6; }); }},
      {"other family", [&] { return next([](TcpSpec& s) { s.v6 = true; }); }},
      {"wrong checksum",
       [&] {
         Bytes b = next([](TcpSpec&) {});
         // Byte 60 is a payload byte (20 + 20 + 20), so the TCP checksum no longer matches.
         b[60] ^= 1;
         return b;
       }},
      {"length field disagrees",
       [&] {
         Bytes b = next([](TcpSpec&) {});
         // A trailing byte the IP length field does not count.
         b.push_back(0);
         return b;
       }},
      {"empty payload", [&] { return next([](TcpSpec& s) { s.payload = 0; }); }},
  };
  for (const auto& c : cases) {
    GroSlot slot;
    Bytes first = tcp_from_spec(base);
    ASSERT_TRUE(gro_try_append(slot, first.data(), first.size()));
    Bytes second = c.second();
    EXPECT_FALSE(gro_try_append(slot, second.data(), second.size())) << c.name;
    EXPECT_EQ(slot.count, 1u) << c.name;
  }
  // A head whose own checksum is wrong takes nobody in.
  GroSlot slot;
  Bytes bad = tcp_from_spec(base);
  // Byte 45 is in the payload, so the head's own TCP checksum is wrong.
  bad[45] ^= 0xFF;
  ASSERT_TRUE(gro_try_append(slot, bad.data(), bad.size()));
  Bytes good = next([](TcpSpec&) {});
  EXPECT_FALSE(gro_try_append(slot, good.data(), good.size()));
}

TEST(TunOffload, PshClosesTheSlotAndTheNextPacketStartsANewOne) {
  Recorder::reset();
  auto packets = flow(false, {1000, 1000, 1000, 1000}, 0x10);
  // Byte 33 is the TCP flags of an IPv4 packet; 0x18 is ACK with PSH.
  packets[1][20 + 13] = 0x18;  // PSH on the second
  // Fix its checksum after changing the flags.
  auto refresh = [](Bytes& p) {
    // Bytes 36 and 37 are the TCP checksum field; it must be zero while the sum is taken.
    p[36] = p[37] = 0;
    uint16_t c = static_cast<uint16_t>(~fold_sum(ones_complement_sum(
        p.data() + 20, p.size() - 20,
        pseudo_header_sum(p.data(), IpVersion::V4, 6, static_cast<uint32_t>(p.size() - 20)))));
    std::memcpy(&p[36], &c, 2);
  };
  refresh(packets[1]);
  GroSlot slot;
  TunSink sink = recorder_sink();
  // Skipped when the switch is off, since tun_write_packet would then coalesce nothing.
  if (!tun_gso_enabled()) GTEST_SKIP() << "ZQ_TUN_GSO=0 in this environment";
  for (auto& p : packets) tun_write_packet(slot, sink, p.data(), p.size());
  gro_flush(slot, sink);
  ASSERT_EQ(Recorder::writes.size(), 2u);
  // Packets one and two joined (the PSH closes the slot), then three and four: each write is the
  // header plus 40 + 2,000 bytes.
  EXPECT_EQ(Recorder::writes[0].size(), kVnetHdrLen + 40 + 2000);
  // Flags of the written head: the header, then 20 + 13 bytes into the packet.
  EXPECT_EQ(Recorder::writes[0][20 + 13 + kVnetHdrLen], 0x18) << "the head carries the PSH";
  EXPECT_EQ(Recorder::writes[1].size(), kVnetHdrLen + 40 + 2000);
}

TEST(TunOffload, RefusedCoalescedWriteFallsBackToSegmentsAndStopsCoalescing) {
  if (!tun_gso_enabled()) GTEST_SKIP() << "ZQ_TUN_GSO=0 in this environment";
  Recorder::reset();
  // Every coalesced write now fails with EINVAL.
  Recorder::fail_coalesced_errno = EINVAL;
  auto packets = flow(false, {1000, 1000, 500});
  GroSlot slot;
  TunSink sink = recorder_sink();
  for (auto& p : packets) tun_write_packet(slot, sink, p.data(), p.size());
  gro_flush(slot, sink);
  // The refused coalesced write is replaced by one write per original packet, each with an
  // all-zero header and the original size.
  ASSERT_EQ(Recorder::writes.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const Bytes& w = Recorder::writes[k];
    EXPECT_TRUE(std::all_of(w.begin(), w.begin() + kVnetHdrLen, [](uint8_t b) { return b == 0; }));
    Bytes pkt(w.begin() + kVnetHdrLen, w.end());
    EXPECT_TRUE(ipv4_header_ok(pkt));
    EXPECT_TRUE(transport_sum_is_zero(pkt, false, 6));
    EXPECT_EQ(pkt.size(), packets[k].size());
  }
  EXPECT_FALSE(coalesced_writes_allowed());
  // From now on every packet is written alone.
  Recorder::writes.clear();
  // Two 1,000-byte packets that could coalesce must go out as two writes.
  for (auto& p : flow(false, {1000, 1000})) tun_write_packet(slot, sink, p.data(), p.size());
  gro_flush(slot, sink);
  EXPECT_EQ(Recorder::writes.size(), 2u);
  // Restores coalescing for the tests that follow.
  Recorder::reset();
}

TEST(TunOffload, SwitchIsOffOnlyForExactlyZero) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true},      {"1", true},
                                                {"00", true},    {"false", true}, {" 0", true},
                                                {"0", false}};
  // Only the exact string "0" turns the switch off; unset, empty or any other text leaves it on.
  for (auto [value, on] : cases) EXPECT_EQ(switch_value_on(value), on) << (value ? value : "unset");
}

TEST(TunOffload, WriteWithoutTheHeaderAndFailedWritesAreCounted) {
  Recorder::reset();
  Bytes p = tcp_from_spec({.payload = 10});
  // A sink without the header: the packet must be written exactly as given.
  TunSink plain{-1, false, &Recorder::writev};
  EXPECT_EQ(tun_write_one(plain, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  ASSERT_EQ(Recorder::writes.size(), 1u);
  EXPECT_EQ(Recorder::writes[0], p);
  const uint64_t before = process_counters().tun_write_failed.load();
  // Real kernel I/O on descriptor -1, so the write fails and the failure is counted.
  TunSink closed{-1, true, nullptr, &kernel_io()};  // a bad descriptor: nothing is written
  EXPECT_LT(tun_write_one(closed, p.data(), p.size()), 0);
  EXPECT_EQ(process_counters().tun_write_failed.load(), before + 1);
}

// The same packet seen in the other direction: addresses and ports swapped.
Bytes reversed(Bytes p) {
  // The version nibble picks the address width and the header length.
  const bool v6 = (p[0] >> 4) == 6;
  const size_t a = v6 ? 8 : 12, w = v6 ? 16 : 4, ip = v6 ? 40 : 20;
  // Swaps the source and destination addresses, 4 or 16 bytes each.
  std::swap_ranges(p.begin() + long(a), p.begin() + long(a + w), p.begin() + long(a + w));
  // Swaps the source and destination ports.
  std::swap_ranges(p.begin() + long(ip), p.begin() + long(ip + 2), p.begin() + long(ip + 2));
  return p;
}

// A flow goes to one queue whichever way its packets go, fragments of a datagram go together,
// different flows spread over all queues, and the writes (alone or coalesced) reach the queue
// of their flow; without queues they reach the sink's descriptor.
TEST(TunOffload, EachFlowIsWrittenToTheQueueOfItsFlow) {
  const std::vector<int> queues = {11, 12, 13, 14};
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::array<int, 4> used{};
    // 64 source ports average 16 flows per queue; each queue must get at least 8.
    for (uint16_t port = 40000; port < 40064; ++port) {
      Bytes p = tcp_from_spec({.v6 = v6, .sport = port});
      const size_t q = flow_queue_index(p.data(), p.size(), queues.size());
      ASSERT_LT(q, queues.size());
      Bytes r = reversed(p);
      EXPECT_EQ(flow_queue_index(r.data(), r.size(), queues.size()), q) << port;
      ++used[q];
    }
    for (int n : used) EXPECT_GE(n, 8) << "64 flows over 4 queues";
  }
  // IPv4 fragments carry no ports past the first: every fragment goes by addresses alone.
  Bytes first = tcp_from_spec({.sport = 1000, .frag = 0x2000});
  Bytes later = tcp_from_spec({.sport = 2000, .frag = 0x00B9});
  // Another first fragment with a different port, same addresses: it must land on the same queue,
  // so ports cannot take part.
  Bytes other = tcp_from_spec({.sport = 3000, .frag = 0x2000});
  const size_t qf = flow_queue_index(first.data(), first.size(), 7);
  EXPECT_EQ(flow_queue_index(later.data(), later.size(), 7), qf);
  EXPECT_EQ(flow_queue_index(other.data(), other.size(), 7), qf);
  const uint8_t junk[24] = {0x10};
  // A first byte of 0x10 is version 1, not IP, so queue 0.
  EXPECT_EQ(flow_queue_index(junk, sizeof junk, 4), 0u) << "not IP";
  // With one queue the index is always 0.
  EXPECT_EQ(flow_queue_index(first.data(), first.size(), 1), 0u);

  Recorder::reset();
  TunSink sink = recorder_sink();
  sink.queues = queues;
  GroSlot slot;
  // Three 1,400-byte packets coalesce into the first write; the SYN below is the second.
  auto packets = flow(false, {1400, 1400, 1400});
  for (auto& p : packets) tun_write_packet(slot, sink, p.data(), p.size());
  gro_flush(slot, sink);
  Bytes alone = tcp_from_spec({.flags = 0x12, .sport = 40001});  // a SYN is never coalesced
  tun_write_packet(slot, sink, alone.data(), alone.size());
  ASSERT_EQ(Recorder::writes.size(), 2u);
  EXPECT_EQ(Recorder::fds[0],
            queues[flow_queue_index(packets[0].data(), packets[0].size(), queues.size())]);
  EXPECT_EQ(Recorder::fds[1], queues[flow_queue_index(alone.data(), alone.size(), queues.size())]);
  // No queues: writes fall back to the sink's own descriptor, -1 here.
  sink.queues = {};
  tun_write_one(sink, alone.data(), alone.size());
  EXPECT_EQ(Recorder::fds.back(), -1);
}

TEST(TunOffload, BucketsFollowPowersOfTwo) {
  const std::pair<uint64_t, unsigned> cases[] = {{1, 0}, {2, 1},  {3, 1},  {4, 2}, {7, 2},
                                                 {8, 3}, {15, 3}, {16, 4}, {64, 4}};
  // The bucket is floor(log2(count)) capped at 4: 7 gives 2, 8 gives 3, and 16 and 64 both give 4.
  for (auto [count, bucket] : cases) EXPECT_EQ(bucket_of(count), bucket) << count;
}

}  // namespace
}  // namespace zq::device
