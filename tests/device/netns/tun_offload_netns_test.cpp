// Both offload directions against the kernel itself: a TCP connection between a socket in a
// fresh namespace and a hand-driven peer on the far side of a TUN queue with the virtio-net
// header. The kernel's segmentation frames are split here and every segment's checksums are
// checked by hand; segments going the other way are coalesced into one write that the kernel
// must deliver to the socket byte for byte.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/io/tun.h"
#include "device/io/tun_offload.h"
#include "device/netns/netns_util.h"

namespace zq::device {
namespace {

using Bytes = std::vector<uint8_t>;

// Adds the bytes as big-endian 16-bit words, padding an odd final byte with a zero low byte, folds
// carries back in and complements. Over data whose checksum field is already correct, the result
// is 0: for {0x00,0x01,0xFF,0xFE} the sum is 0xFFFF and its complement is 0.
uint16_t rfc1071(const uint8_t* d, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i += 2) sum += (uint32_t{d[i]} << 8) | (i + 1 < n ? d[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Expects an IPv4 packet with a bare 20-byte header. It checks the header checksum, then builds
// the TCP pseudo-header (addresses, zero, protocol 6, TCP length) followed by the segment. For n =
// 1040, tlen is 1020, stored as the bytes 0x03 and 0xFC.
bool tcp4_checksums_ok(const uint8_t* p, size_t n) {
  if (rfc1071(p, 20) != 0) return false;
  Bytes ph(p + 12, p + 20);
  const size_t tlen = n - 20;
  ph.insert(ph.end(), {0, 6, static_cast<uint8_t>(tlen >> 8), static_cast<uint8_t>(tlen)});
  ph.insert(ph.end(), p + 20, p + n);
  return rfc1071(ph.data(), ph.size()) == 0;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The far peer's packets: 10.99.0.2:5555 -> 10.99.0.1:7000.
Bytes peer_packet(uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& payload, uint16_t id,
                  bool mss_option = false) {
  // With the MSS option the TCP header grows from 20 to 24 bytes; the option is kind 2, length 4,
  // value 1400.
  const size_t th = mss_option ? 24 : 20;
  Bytes p(20 + th + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  // Sets the don't-fragment flag; TTL 64 and protocol 6 (TCP) follow.
  p[6] = 0x40;
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 99, 0, 2, 10, 99, 0, 1};
  std::memcpy(&p[12], addrs, 8);
  ipv4_header_checksum(p.data(), 20);
  uint8_t* t = &p[20];
  t[0] = 5555 >> 8;
  t[1] = 5555 & 0xFF;
  t[2] = 7000 >> 8;
  t[3] = 7000 & 0xFF;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  // The data offset counts 32-bit words in the high nibble: 20 bytes gives 0x50, 24 bytes gives
  // 0x60.
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = flags;
  t[14] = 0xFF;
  t[15] = 0xFF;
  if (mss_option) {
    t[20] = 2;
    t[21] = 4;
    t[22] = 1400 >> 8;
    t[23] = 1400 & 0xFF;
  }
  if (!payload.empty()) std::memcpy(t + th, payload.data(), payload.size());
  uint64_t sum =
      pseudo_header_sum(p.data(), IpVersion::V4, 6, static_cast<uint32_t>(p.size() - 20));
  // The TCP checksum covers the pseudo-header sum plus the segment, computed while its checksum
  // field is still zero.
  uint16_t c = static_cast<uint16_t>(~fold_sum(ones_complement_sum(t, p.size() - 20, sum)));
  std::memcpy(t + 16, &c, 2);
  return p;
}

// Reads frames until one carries a TCP packet from the socket's side; returns its raw frame.
bool read_frame(int fd, Bytes& frame) {
  // Gives up after 200 frames or after 3 s without one. Frames too short to hold the header plus
  // 40 bytes of IPv4 and TCP headers are skipped, as is anything other than IPv4 TCP from a
  // 10.x.x.1 source, the socket's side.
  for (int i = 0; i < 200; ++i) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 3000) <= 0) return false;
    // 70 000 bytes holds a full 64 KiB segmentation frame plus its header.
    frame.assign(70'000, 0);
    ssize_t n = ::read(fd, frame.data(), frame.size());
    if (n < static_cast<ssize_t>(kVnetHdrLen + 40)) continue;
    frame.resize(static_cast<size_t>(n));
    const uint8_t* ip = frame.data() + kVnetHdrLen;
    if (ip[0] == 0x45 && ip[9] == 6 && ip[12] == 10 && ip[15] == 1) return true;
  }
  return false;
}

std::string run_connection() {
  auto q = open_tun_queue("zqtso0", true);
  if (!q) return "open: " + q.error().debug();
  if (!(*q)->vnet_hdr) return "no virtio-net header";
  if (std::system("ip addr add 10.99.0.1/24 dev zqtso0 && ip link set zqtso0 up") != 0)
    return "link setup";
  const TunSink sink{(*q)->fd.get(), true, nullptr, &kernel_io()};

  int srv = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(7000);
  sa.sin_addr.s_addr = htonl(0x0A630001);
  if (::bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(srv, 1) != 0)
    return "server socket";

  // Handshake by hand.
  uint32_t my_seq = 1000;
  Bytes syn = peer_packet(my_seq, 0, 0x02, {}, 1, true);
  if (tun_write_one(sink, syn.data(), syn.size()) != static_cast<ssize_t>(syn.size()))
    return "SYN write";
  Bytes frame;
  if (!read_frame((*q)->fd.get(), frame)) return "no SYN-ACK";
  const uint8_t* sa_ip = frame.data() + kVnetHdrLen;
  // Byte 33 is the TCP flags byte (20 IP + 13); 0x12 is SYN together with ACK.
  if ((sa_ip[33] & 0x12) != 0x12) return "not a SYN-ACK";
  // The SYN consumes one sequence number, so the socket's first data byte is its sequence number
  // plus one.
  uint32_t their_seq = be32(sa_ip + 24) + 1;
  my_seq += 1;
  // This ACK completes the handshake, so accept4 has a connection to return.
  Bytes ack = peer_packet(my_seq, their_seq, 0x10, {}, 2);
  tun_write_one(sink, ack.data(), ack.size());
  int conn = ::accept4(srv, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return "accept";

  // Peer to socket: four segments coalesced into one write.
  Bytes sent;
  GroSlot slot;
  // Four consecutive 1000-byte segments, each with its own byte pattern, must all join one slot; a
  // refusal means they could not be coalesced.
  for (int k = 0; k < 4; ++k) {
    Bytes payload(1000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(k * 31 + i);
    Bytes seg = peer_packet(my_seq, their_seq, 0x10, payload, static_cast<uint16_t>(3 + k));
    if (!gro_try_append(slot, seg.data(), seg.size())) return fmt::format("segment {} refused", k);
    my_seq += 1000;
    sent.insert(sent.end(), payload.begin(), payload.end());
  }
  if (slot.count != 4) return "slot";
  gro_flush(slot, sink);
  if (!coalesced_writes_allowed()) return "kernel refused the coalesced write";
  Bytes got;
  while (got.size() < sent.size()) {
    pollfd pfd{conn, POLLIN, 0};
    if (::poll(&pfd, 1, 3000) <= 0)
      return fmt::format("socket got {} of {} bytes", got.size(), sent.size());
    char buf[8192];
    ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return "recv";
    got.insert(got.end(), buf, buf + n);
  }
  if (got != sent) return "socket received other bytes than were coalesced";

  // Socket to peer: the kernel's segmentation frames, split and checked.
  Bytes big(60'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13 + 7);
  if (::send(conn, big.data(), big.size(), 0) != static_cast<ssize_t>(big.size())) return "send";
  Bytes received;
  bool saw_split = false;
  Bytes segbuf(80 * 1024);
  const uint32_t base = their_seq;
  while (received.size() < big.size()) {
    if (!read_frame((*q)->fd.get(), frame))
      return fmt::format("stalled at {} bytes", received.size());
    VirtioNetHdr h = VirtioNetHdr::parse(frame.data());
    if (h.gso_type == kGsoTcpV4) saw_split = true;
    // Each slice points either into segbuf (when in_segments is set) or into the frame itself, at
    // offset and length.
    auto slices = unpack_vnet_frame(frame.data(), frame.size(), segbuf);
    if (slices.empty()) return "frame gave no packets";
    for (const auto& s : slices) {
      const uint8_t* p = (s.in_segments ? segbuf.data() : frame.data()) + s.offset;
      if (!tcp4_checksums_ok(p, s.length)) return "a segment's checksums are wrong";
      // The header length is 20 bytes of IPv4 plus the TCP data offset, read from byte 32's high
      // nibble times 4.
      const size_t hl = 20 + static_cast<size_t>(p[32] >> 4) * 4;
      const uint32_t seq = be32(p + 24);
      // The unsigned difference must equal the bytes gathered so far, so segments have to arrive
      // in order with no gap or repeat.
      if (seq - base != received.size())
        return fmt::format("segment at {} while {} expected", seq - base, received.size());
      received.insert(received.end(), p + hl, p + s.length);
    }
    // A cumulative ACK for everything received keeps the socket's send window open; without it,
    // the send would stall once the window was used up.
    Bytes a = peer_packet(my_seq, base + static_cast<uint32_t>(received.size()), 0x10, {}, 9);
    tun_write_one(sink, a.data(), a.size());
  }
  if (received != big) return "bytes differ after splitting";
  // This confirms that the offload path was actually exercised, not just plain packets.
  if (!saw_split) return "the kernel sent no segmentation frame";
  ::close(conn);
  ::close(srv);
  return "";
}

TEST(TunOffloadNetns, KernelFramesSplitAndCoalescedWritesArrive) {
  ZQ_REQUIRE_ROOT();
  testing::in_fresh_netns(run_connection);
}

}  // namespace
}  // namespace zq::device
