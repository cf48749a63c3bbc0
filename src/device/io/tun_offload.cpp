/*
 * Converts between frames carrying the virtio-net header on a TUN queue and plain IP packets. On
 * the read side, unpack_vnet_frame parses the 10-byte header. It either uses GsoSplitter to cut a
 * TCP or UDP segmentation frame into packets with fresh lengths, IDs, sequence numbers and
 * checksums, or it completes a pending checksum. On the write side, tun_write_packet feeds each
 * packet into a per-worker GroSlot: gro_try_append grows a super-packet of one TCP flow, and
 * gro_flush writes it with a segmentation header, re-splitting it into single writes when the
 * write is refused. A process-wide flag, cleared on EINVAL, stops coalescing for every worker.
 */
#include "device/io/tun_offload.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/fatal.h"
#include "device/runtime/device_io.h"
#include "device/runtime/env_switch.h"
#include "device/runtime/process_counters.h"

namespace zq::device {

namespace {

// The IP length fields are 16 bits, so the slot buffer and every coalesced length stay within
// 65,535 bytes.
constexpr size_t kMaxSuper = 65'535;
constexpr unsigned kMaxCoalesced = 64;
// Only packets of at most this size are coalesced, so every segment of a super-packet fits the
// 2,048-byte buffer that gro_flush re-splits into.
constexpr size_t kMaxCoalescedPacket = 2'048;
// TCP flag bits as they sit in the flags byte at offset 13 of the TCP header.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kUrg = 0x20;

// Writes the complemented checksum of transport bytes [t, t+tlen) (checksum field at
// t + field) over the pseudo-header.
void transport_checksum(uint8_t* ip, bool v6, uint8_t proto, uint8_t* t, size_t tlen,
                        size_t field) {
  // The field is zeroed first so that its old contents do not enter the sum.
  t[field] = 0;
  t[field + 1] = 0;
  uint64_t sum = pseudo_header_sum(ip, ip_version_of(v6), proto, static_cast<uint32_t>(tlen));
  sum = ones_complement_sum(t, tlen, sum);
  uint16_t c = static_cast<uint16_t>(~fold_sum(sum));
  if (proto == 17 && c == 0) c = 0xFFFF;  // a UDP checksum of zero means "none"
  std::memcpy(t + field, &c, 2);
}

// Shared by every worker; gro_flush clears it on EINVAL, and only the test setter sets it back.
std::atomic<bool> g_coalesced_allowed{true};

// Returns what writev returns (-1 with errno set on failure).
ssize_t do_writev(const TunSink& sink, int fd, const iovec* iov, int n) {
  if (sink.writev_fn == nullptr) {
    // A sink without its worker's calls is a broken invariant, not a reason to reach the kernel.
    if (sink.io == nullptr) fatal("a TUN sink has neither a writev call nor its worker's I/O");
    // The worker's call reports failure as a negative errno; it is turned into the writev
    // convention so that callers read errno on both paths.
    const ssize_t r = sink.io->tun_writev(fd, iov, n);
    if (r >= 0) return r;
    errno = static_cast<int>(-r);
    return -1;
  }
  ssize_t r;
  // Interrupted calls are retried; any other failure returns with errno as writev left it.
  do {
    r = sink.writev_fn(fd, iov, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// Fields are read in wire order, the 16-bit ones little-endian; `p` must hold at least 10 bytes.
VirtioNetHdr VirtioNetHdr::parse(const uint8_t* p) {
  ByteReader r({p, kVnetHdrLen});
  VirtioNetHdr h;
  h.flags = r.u8();
  h.gso_type = r.u8();
  h.hdr_len = r.u16le();
  h.gso_size = r.u16le();
  h.csum_start = r.u16le();
  h.csum_offset = r.u16le();
  return h;
}

void VirtioNetHdr::write(uint8_t* p) const {
  ByteWriter({p, kVnetHdrLen})
      .u8(flags)
      .u8(gso_type)
      .u16le(hdr_len)
      .u16le(gso_size)
      .u16le(csum_start)
      .u16le(csum_offset);
}

// Sums the pseudo-header and the TCP bytes, including the stored checksum; a correct packet folds
// to 0xFFFF. An offset past the end returns the default, which is not ok.
ChecksumCheck tcp_checksum_ok(const uint8_t* packet, size_t len, bool v6, size_t tcp_offset) {
  if (tcp_offset > len) return {};
  const size_t tlen = len - tcp_offset;
  uint64_t sum = pseudo_header_sum(packet, ip_version_of(v6), 6, static_cast<uint32_t>(tlen));
  sum = ones_complement_sum(packet + tcp_offset, tlen, sum);
  uint16_t f = fold_sum(sum);
  return {f, f == 0xFFFF};
}

bool GsoSplitter::start(const VirtioNetHdr& hdr, const uint8_t* frame, size_t len) {
  overflow_ = false;
  index_ = 0;
  payload_ = 0;
  // Index and payload are reset first, so next() yields nothing after any failed start, even on a
  // reused splitter (done 0 >= payload 0).
  if (hdr.gso_size == 0 || len == 0) return false;
  // UDP segmentation names no IP version, so here the version nibble chooses IPv4, and the next
  // branch takes IPv6.
  if (hdr.gso_type == kGsoTcpV4 || (hdr.gso_type == kGsoUdpL4 && (frame[0] >> 4) == 4)) {
    // Only a plain 20-byte IPv4 header of the transport it names.
    if (frame[0] != 0x45 || len < 20) return false;
    v6_ = false;
    ip_len_ = 20;
  } else if (hdr.gso_type == kGsoTcpV6 || hdr.gso_type == kGsoUdpL4) {
    // Transport right after the fixed header; extension headers would put it elsewhere.
    if ((frame[0] >> 4) != 6 || len < 40) return false;
    v6_ = true;
    ip_len_ = 40;
  } else {
    return false;
  }
  udp_ = hdr.gso_type == kGsoUdpL4;
  const uint8_t proto = v6_ ? frame[6] : frame[9];
  // The IP protocol must match the segmentation type: 17 for UDP, 6 for TCP.
  if (proto != (udp_ ? 17 : 6)) return false;
  if (udp_) {
    if (len < ip_len_ + 8) return false;
    headers_ = ip_len_ + 8;
  } else {
    if (len < ip_len_ + 20) return false;
    const uint8_t doff = frame[ip_len_ + 12];
    // A data offset below 5 words (0x50 in the high nibble) is not a valid TCP header.
    if (doff < 0x50) return false;
    // For example, doff 0x80 is 8 words, or 32 bytes, giving headers of 52 bytes for IPv4.
    headers_ = ip_len_ + static_cast<size_t>(doff >> 4) * 4;
    if (headers_ > len) return false;
    first_seq_ = ByteReader({frame, len}).at(ip_len_ + 4).u32be();
    tcp_flags_ = frame[ip_len_ + 13];
  }
  seg_size_ = hdr.gso_size;
  payload_ = len - headers_;
  // A payload that fits one segment needs no split, and the caller treats the frame as one packet.
  if (payload_ <= seg_size_) return false;
  // IPv6 has no ID field; IPv4 segments are numbered from the frame's ID.
  first_id_ = v6_ ? 0 : ByteReader({frame, len}).at(4).u16be();
  frame_ = frame;
  return true;
}

size_t GsoSplitter::segment_count() const {
  // Ceiling division: a payload of 3,000 with segments of 1,400 gives 3.
  return seg_size_ ? (payload_ + seg_size_ - 1) / seg_size_ : 0;
}

std::optional<size_t> GsoSplitter::next(std::span<uint8_t> out) {
  // The offset of this segment's payload within the frame's payload; index_ counts the segments
  // already written.
  const size_t done = index_ * seg_size_;
  if (frame_ == nullptr || done >= payload_) return std::nullopt;
  const size_t seg = std::min(seg_size_, payload_ - done);
  const size_t total = headers_ + seg;
  // An overflow leaves index_ unchanged, so a retry with a larger buffer resumes at the same
  // segment.
  if (total > out.size()) {
    overflow_ = true;
    return std::nullopt;
  }
  uint8_t* o = out.data();
  std::memcpy(o, frame_, headers_);
  std::memcpy(o + headers_, frame_ + headers_ + done, seg);
  const bool last = done + seg >= payload_;
  uint8_t* t = o + ip_len_;
  const ByteWriter w(out.first(total));
  if (v6_) {
    w.at(4).u16be(static_cast<uint16_t>(total - 40));
  } else {
    // The total length goes at offset 2, then the ID at offset 4: each segment gets the frame's ID
    // plus its index, wrapping at 16 bits.
    w.at(2).u16be(static_cast<uint16_t>(total)).u16be(static_cast<uint16_t>(first_id_ + index_));
    // The header checksum is recomputed after both fields change.
    ipv4_header_checksum(o, 20);
  }
  if (udp_) {
    w.at(ip_len_ + 4).u16be(static_cast<uint16_t>(total - ip_len_));
    transport_checksum(o, v6_, 17, t, total - ip_len_, 6);
  } else {
    // Sequence numbers advance by the payload already emitted: a frame at seq 1000 with 1,400-byte
    // segments gives 1000, 2400 and 3800.
    w.at(ip_len_ + 4).u32be(first_seq_ + static_cast<uint32_t>(done));
    // The mask 0xF6 clears FIN and PSH on every segment but the last, so they appear once, at the
    // end of the data.
    t[13] = last ? tcp_flags_ : static_cast<uint8_t>(tcp_flags_ & 0xF6);
    transport_checksum(o, v6_, 6, t, total - ip_len_, 16);
  }
  ++index_;
  return total;
}

// No pseudo-header is added and the field is not zeroed, so whatever the field holds (such as the
// partial sum gro_flush writes) enters the sum.
bool complete_checksum(const VirtioNetHdr& hdr, uint8_t* packet, size_t len) {
  const size_t start = hdr.csum_start;
  const size_t field = start + hdr.csum_offset;
  // Both the start and the 2-byte field must lie inside the packet.
  if (start >= len || len < field + 2) return false;
  uint16_t c =
      static_cast<uint16_t>(~fold_sum(ones_complement_sum(packet + start, len - start, 0)));
  std::memcpy(packet + field, &c, 2);
  return true;
}

// Slices of split segments are offsets into `segments`; an unsplit packet is an offset into
// `frame`, past the header.
std::vector<FrameSlice> unpack_vnet_frame(uint8_t* frame, size_t len, std::span<uint8_t> segments) {
  std::vector<FrameSlice> out;
  if (len < kVnetHdrLen) return out;
  const VirtioNetHdr hdr = VirtioNetHdr::parse(frame);
  uint8_t* pkt = frame + kVnetHdrLen;
  const size_t plen = len - kVnetHdrLen;
  GsoSplitter split;
  if (split.start(hdr, pkt, plen)) {
    size_t used = 0;
    // Stops at 64 slices or when fewer than 2,048 bytes remain; a segment larger than the rest of
    // the buffer also ends the loop, and the segments left are not returned.
    while (out.size() < 64 && segments.size() - used >= 2'048) {
      auto n = split.next(segments.subspan(used));
      if (!n) break;
      out.push_back({used, *n, true});
      used += *n;
    }
    return out;
  }
  // The result of complete_checksum is ignored: on bad offsets the packet is passed on as it is.
  if (hdr.flags & kVnetNeedsCsum) complete_checksum(hdr, pkt, plen);
  if (plen > 0) out.push_back({kVnetHdrLen, plen, false});
  return out;
}

bool tun_gso_enabled() {
  // Read on first call only; later changes to the environment are not seen.
  static const bool on = env_switch_on("ZQ_TUN_GSO");
  return on;
}

bool coalesced_writes_allowed() { return g_coalesced_allowed.load(std::memory_order_relaxed); }
void set_coalesced_writes_allowed_for_test(bool allowed) { g_coalesced_allowed.store(allowed); }

bool coalescing_active(const TunSink& sink) {
  return sink.vnet_hdr && tun_gso_enabled() && coalesced_writes_allowed();
}

namespace {

// What coalescable learned of one packet: the IP and full header lengths, payload bytes, sequence
// number and flags.
struct TcpView {
  bool v6 = false;
  size_t ip_len = 0;
  size_t header_len = 0;
  size_t payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

std::optional<TcpView> coalescable(const uint8_t* p, size_t len) {
  if (len < 1 || len > kMaxCoalescedPacket) return std::nullopt;
  const ByteReader r({p, len});
  TcpView v;
  if (p[0] == 0x45) {
    // IPv4 without options and with TCP, at least 40 bytes for both headers, and a flags/fragment
    // field of exactly 0x4000: don't-fragment set and not a fragment.
    if (len < 40 || p[9] != 6 || r.at(6).u16be() != 0x4000) return std::nullopt;
    // A length field that disagrees with the packet (padding, truncation) would be carried
    // into the super-packet wrongly.
    if (r.at(2).u16be() != len) return std::nullopt;
    v.ip_len = 20;
  } else if ((p[0] >> 4) == 6) {
    // IPv6 with TCP right after the fixed header, so 60 bytes cover both headers.
    if (len < 60 || p[6] != 6) return std::nullopt;
    if (size_t{r.at(4).u16be()} + 40 != len) return std::nullopt;
    v.v6 = true;
    v.ip_len = 40;
  } else {
    return std::nullopt;
  }
  const uint8_t* t = p + v.ip_len;
  const size_t doff = t[12] >> 4;
  if (doff < 5) return std::nullopt;
  v.header_len = v.ip_len + doff * 4;
  if (v.header_len >= len) return std::nullopt;  // an empty payload, or headers past the end
  v.payload = len - v.header_len;
  v.flags = t[13];
  // SYN, RST and URG packets are never coalesced; FIN and PSH may join a slot but close it.
  if (v.flags & (kSyn | kRst | kUrg)) return std::nullopt;
  v.seq = r.at(v.ip_len + 4).u32be();
  return v;
}

bool headers_agree(const GroSlot& s, const uint8_t* p, const TcpView& v) {
  const uint8_t* h = s.buffer.data();
  if (v.v6) {
    // IPv6: bytes 0-3 and 6-39 must match, leaving out the payload length at 4-5, which differs
    // per packet.
    if (std::memcmp(h, p, 4) != 0 || std::memcmp(h + 6, p + 6, 34) != 0) return false;
  } else {
    // IPv4: bytes 0-1, 6-9 and 12-19 must match, leaving out total length (2-3), ID (4-5) and
    // header checksum (10-11).
    if (std::memcmp(h, p, 2) != 0 || std::memcmp(h + 6, p + 6, 4) != 0 ||
        std::memcmp(h + 12, p + 12, 8) != 0)
      return false;
  }
  const uint8_t* ht = h + s.ip_len;
  const uint8_t* pt = p + v.ip_len;
  if (std::memcmp(ht, pt, 4) != 0) return false;  // ports
  if (ht[12] != pt[12]) return false;             // data offset
  // The flags must match except FIN and PSH, which gro_try_append ORs into the head.
  if ((ht[13] & ~(kFin | kPsh)) != (pt[13] & ~(kFin | kPsh))) return false;
  // Option bytes past the 20-byte TCP header; the equal data offsets checked above give both
  // packets this length.
  const size_t opts = v.header_len - v.ip_len - 20;
  return std::memcmp(ht + 20, pt + 20, opts) == 0;
}

}  // namespace

bool gro_try_append(GroSlot& s, const uint8_t* p, size_t len) {
  auto v = coalescable(p, len);
  if (!v) return false;
  // An empty slot takes the packet as its head; the head's payload size becomes the segment size
  // that later packets are measured against.
  if (s.count == 0) {
    // Sized once to the largest super-packet, so appends never reallocate.
    if (s.buffer.size() < kMaxSuper) s.buffer.assign(kMaxSuper, 0);
    std::memcpy(s.buffer.data(), p, len);
    s.length = len;
    s.header_len = v->header_len;
    s.ip_len = v->ip_len;
    s.seg_size = v->payload;
    s.count = 1;
    s.next_seq = v->seq + static_cast<uint32_t>(v->payload);
    s.v6 = v->v6;
    // A head carrying FIN or PSH closes the slot at once, so it is flushed alone.
    s.closed = (v->flags & (kFin | kPsh)) != 0;
    // The head's checksum is checked only when a second packet arrives.
    s.head_verified = false;
    return true;
  }
  // Refused for a full or closed slot, another IP version or header length, a payload larger than
  // the head's, a result over 65,535 bytes, or a sequence gap or overlap.
  if (s.count >= kMaxCoalesced || s.closed || s.v6 != v->v6 || s.header_len != v->header_len ||
      v->payload > s.seg_size || s.length + v->payload > kMaxSuper || v->seq != s.next_seq)
    return false;
  if (!headers_agree(s, p, *v)) return false;
  if (!s.head_verified) {
    // The head was stored as it came; its checksum covers only its own payload.
    if (!tcp_checksum_ok(s.buffer.data(), s.header_len + s.seg_size, s.v6, s.ip_len).ok)
      return false;
    s.head_verified = true;
  }
  // Each segment is verified before its bytes merge, because gro_flush replaces the TCP checksum
  // with a partial sum over the whole super-packet.
  if (!tcp_checksum_ok(p, len, v->v6, v->ip_len).ok) return false;
  uint8_t* h = s.buffer.data();
  std::memcpy(h + s.length, p + v->header_len, v->payload);
  uint8_t* ht = h + s.ip_len;
  const uint8_t* pt = p + v->ip_len;
  // The super-packet carries the newest acknowledgement and window.
  std::memcpy(ht + 8, pt + 8, 4);    // acknowledgement
  std::memcpy(ht + 14, pt + 14, 2);  // window
  ht[13] = static_cast<uint8_t>(ht[13] | (pt[13] & (kFin | kPsh)));
  s.length += v->payload;
  s.count += 1;
  s.next_seq += static_cast<uint32_t>(v->payload);
  // Only the last segment may be shorter than the head's, so a short payload ends the run.
  if ((v->flags & (kFin | kPsh)) || v->payload < s.seg_size) s.closed = true;
  return true;
}

size_t flow_queue_index(const uint8_t* p, size_t len, size_t queues) {
  // With one queue, or fewer bytes than an IPv4 header, the result is queue 0.
  if (queues <= 1 || len < 20) return 0;
  uint32_t h = 0;
  uint8_t proto = 0;
  size_t l4 = 0;
  bool ports = false;
  const uint8_t version = p[0] >> 4;
  if (version == 4) {
    uint32_t src, dst;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    // XOR is symmetric: swapping source and destination gives the same value, so both directions
    // of a flow land on one queue.
    h = src ^ dst;
    proto = p[9];
    l4 = size_t(p[0] & 0x0F) * 4;
    // Every fragment of a datagram goes where its first one went: by addresses alone.
    const bool fragment = (((p[6] << 8) | p[7]) & 0x3FFF) != 0;
    ports = !fragment;
  } else if (version == 6 && len >= 40) {
    for (size_t i = 8; i < 40; i += 4) {
      uint32_t w;
      std::memcpy(&w, p + i, 4);
      h ^= w;
    }
    proto = p[6];
    l4 = 40;
    ports = true;
  } else {
    return 0;
  }
  // l4 >= 20 also rules out an IHL below 5, and len >= l4 + 4 ensures both ports are present.
  if (ports && (proto == 6 || proto == 17) && l4 >= 20 && len >= l4 + 4) {
    uint16_t a, b;
    std::memcpy(&a, p + l4, 2);
    std::memcpy(&b, p + l4 + 2, 2);
    // The two ports are XORed together, so a reply with them swapped hashes the same.
    h ^= uint32_t(a ^ b) * 0x9E3779B1u;
  }
  h ^= proto;
  // Mix, so that neighbouring addresses and ports spread evenly.
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h % queues;
}

int tun_fd_for(const TunSink& sink, const uint8_t* packet, size_t len) {
  // No queues gives the sink's fd; one queue gives that queue's descriptor.
  if (sink.queues.size() <= 1) return sink.queues.empty() ? sink.fd : sink.queues[0];
  return sink.queues[flow_queue_index(packet, len, sink.queues.size())];
}

ssize_t tun_write_one(const TunSink& sink, const uint8_t* packet, size_t len) {
  // An all-zero header asks for no checksum completion and no segmentation.
  static const uint8_t zero_hdr[kVnetHdrLen] = {};
  iovec iov[2];
  int n = 0;
  if (sink.vnet_hdr) iov[n++] = {const_cast<uint8_t*>(zero_hdr), kVnetHdrLen};
  iov[n++] = {const_cast<uint8_t*>(packet), len};
  ssize_t r = do_writev(sink, tun_fd_for(sink, packet, len), iov, n);
  // errno is saved before the counter update, so nothing in between can change it.
  const int err = r < 0 ? errno : 0;
  // A failed or zero-byte write of a non-empty packet is counted as failed.
  if (len > 0 && r <= 0)
    process_counters().tun_write_failed.fetch_add(1, std::memory_order_relaxed);
  if (r < 0) return -err;
  // The header's bytes are not reported: a full write of a 1,500-byte packet returns 1,510 from
  // writev and 1,500 here.
  if (sink.vnet_hdr)
    r = r >= static_cast<ssize_t>(kVnetHdrLen) ? r - static_cast<ssize_t>(kVnetHdrLen) : 0;
  return r;
}

void gro_flush(GroSlot& s, const TunSink& sink) {
  if (s.count == 0) return;
  uint8_t* h = s.buffer.data();
  // A lone packet goes out unchanged, with the zero header.
  if (s.count == 1) {
    tun_write_one(sink, h, s.length);
    s.count = 0;
    s.length = 0;
    return;
  }
  // The TCP length that the pseudo-header sum covers.
  const size_t tlen = s.length - s.ip_len;
  if (s.v6) {
    ByteWriter({h, s.length}).at(4).u16be(static_cast<uint16_t>(s.length - 40));
  } else {
    ByteWriter({h, s.length}).at(2).u16be(static_cast<uint16_t>(s.length));
    ipv4_header_checksum(h, 20);
  }
  // An incomplete checksum: the kernel adds the segment bytes to the pseudo-header sum.
  uint16_t partial =
      fold_sum(pseudo_header_sum(h, ip_version_of(s.v6), 6, static_cast<uint32_t>(tlen)));
  // Stored at TCP offset 16 without complementing; the kernel completes it from csum_start, as
  // complete_checksum does.
  std::memcpy(h + s.ip_len + 16, &partial, 2);
  VirtioNetHdr vh;
  vh.flags = kVnetNeedsCsum;
  vh.gso_type = s.v6 ? kGsoTcpV6 : kGsoTcpV4;
  vh.hdr_len = static_cast<uint16_t>(s.header_len);
  // The head's payload size: every segment but possibly the last has this size.
  vh.gso_size = static_cast<uint16_t>(s.seg_size);
  vh.csum_start = static_cast<uint16_t>(s.ip_len);
  vh.csum_offset = 16;
  uint8_t hdr[kVnetHdrLen];
  vh.write(hdr);
  process_counters().rx_gso_buckets[bucket_of(s.count)].fetch_add(1, std::memory_order_relaxed);
  iovec iov[2] = {{hdr, kVnetHdrLen}, {h, s.length}};
  ssize_t r = do_writev(sink, tun_fd_for(sink, h, s.length), iov, 2);
  // Anything but a full write of header and super-packet falls back to per-segment writes.
  if (r != static_cast<ssize_t>(kVnetHdrLen + s.length)) {
    // EINVAL turns coalescing off for the whole process; any other result affects only this flush.
    if (r < 0 && errno == EINVAL) g_coalesced_allowed.store(false, std::memory_order_relaxed);
    GsoSplitter split;
    // Splitting with the header just built gives segments of gso_size bytes with fresh lengths,
    // IDs counted from the head's, sequence numbers and full checksums; none exceeds 2,048 bytes.
    if (split.start(vh, h, s.length)) {
      uint8_t seg[kMaxCoalescedPacket];
      while (auto n = split.next(std::span<uint8_t>(seg, sizeof seg))) tun_write_one(sink, seg, *n);
    } else {
      process_counters().rx_gso_unsplittable.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // The slot is emptied whether or not the write succeeded; its buffer is kept.
  s.count = 0;
  s.length = 0;
  s.closed = false;
}

void tun_write_packet(GroSlot& slot, const TunSink& sink, const uint8_t* packet, size_t len) {
  if (!coalescing_active(sink)) {
    // Coalescing can be turned off by another worker's refused write while this slot holds
    // packets: they leave first, so that the flow keeps its order.
    if (slot.count != 0) gro_flush(slot, sink);
    tun_write_one(sink, packet, len);
    return;
  }
  if (gro_try_append(slot, packet, len)) return;
  if (slot.count != 0) {
    gro_flush(slot, sink);
    // After the flush the slot is empty, so the packet tries again as the head of a new
    // super-packet; a second refusal means it cannot be coalesced at all.
    if (gro_try_append(slot, packet, len)) return;
  }
  tun_write_one(sink, packet, len);
}

}  // namespace zq::device
