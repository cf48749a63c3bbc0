/*
 * Packs sealed datagrams into fixed 2,048-byte places of one buffer and plans how they leave. The
 * caller takes next_place(), seals into it, then commits the length; clear() empties the batch for
 * reuse. plan_tx_sends groups runs of equal size into UDP_SEGMENT sends and the rest into plain
 * sends, with build_udp_segment_cmsg and read_udp_segment_cmsg writing and reading the
 * segment-size control message. resolve_send_address chooses where a peer's batch goes.
 */
#include "device/io/tx_batch.h"

#include <netinet/udp.h>

#include <cstdlib>
#include <cstring>

#include "base/fatal.h"

#ifndef UDP_SEGMENT
// The Linux socket option number, for headers that do not define it.
#define UDP_SEGMENT 103
#endif

namespace zq::device {

DatagramClass class_of_message_type(uint8_t type) {
  switch (type) {
    case 1:
      return DatagramClass::Initiation;
    case 2:
      return DatagramClass::Response;
    default:
      return DatagramClass::Other;
  }
}

// A sealed packet is at most MTU + 64 bytes, so 1,984 is the largest MTU that still fits one
// place.
bool mtu_allows_batches(uint64_t mtu) { return mtu + 64 <= kTxPlace; }

// Reserving the 64 entries up front means commit never grows the vector.
TxBatch::TxBatch(size_t capacity) : buffer_(capacity) { entries_.reserve(kTxMaxEntries); }

bool TxBatch::has_room() const {
  // A 64 KiB buffer fits only 32 places, so the byte check ends such a batch first; 128 KiB fits
  // exactly 64.
  return entries_.size() < kTxMaxEntries && buffer_.size() - fill_ >= kTxPlace;
}

std::span<uint8_t> TxBatch::next_place() {
  if (!has_room()) fatal("a transmit batch place was asked for without room");
  return std::span<uint8_t>(buffer_).subspan(fill_, kTxPlace);
}

void TxBatch::commit(size_t length) {
  // Each entry takes a whole place whatever its length, so every place starts on a 2,048-byte
  // boundary.
  if (!has_room() || length > kTxPlace) fatal("a transmit batch entry outside its place");
  entries_.push_back({static_cast<uint32_t>(fill_), static_cast<uint32_t>(length)});
  fill_ += kTxPlace;
}

std::span<const uint8_t> TxBatch::datagram(size_t i) const {
  const TxEntry& e = entries_.at(i);
  return std::span<const uint8_t>(buffer_).subspan(e.offset, e.length);
}

void TxBatch::clear() {
  entries_.clear();
  fill_ = 0;
}

bool batch_needs_flush(const TxBatch& batch, const Peer* batch_peer, const Peer* next_peer) {
  // An empty batch never needs a flush, whatever the peer.
  if (batch.empty()) return false;
  return batch_peer != next_peer || !batch.has_room();
}

size_t gso_segments_per_send(size_t size) {
  if (size == 0 || size > kGsoMaxBytes) return 1;
  // For example, size 1,400 gives 65,507 / 1,400 = 46 segments, while size 500 gives 131, capped
  // at 64.
  const size_t g = kGsoMaxBytes / size;
  return g < kGsoMaxSegments ? g : kGsoMaxSegments;
}

std::vector<TxSend> plan_tx_sends(std::span<const size_t> sizes, bool gso) {
  std::vector<TxSend> out;
  auto add_plain = [&](size_t first, size_t count) {
    // A plain send that continues the previous plain one extends it instead of adding a new send.
    if (!out.empty() && out.back().segment_size == 0 &&
        out.back().first + out.back().count == first) {
      out.back().count += count;
    } else {
      out.push_back({first, count, 0});
    }
  };
  size_t i = 0;
  while (i < sizes.size()) {
    const size_t s = sizes[i];
    // Sizes above 0xFFFF cannot fit the 16-bit segment size.
    if (!gso || s == 0 || s > 0xFFFF) {
      add_plain(i, 1);
      ++i;
      continue;
    }
    // The run: datagrams of size s, then at most one shorter datagram that closes it.
    size_t end = i + 1;
    while (end < sizes.size() && sizes[end] == s) ++end;
    // For sizes 1400, 1400, 1400, 900, 1400, indices 0-3 form one run (one send of segment size
    // 1,400), and index 4 starts a run of one that becomes a plain send.
    if (end < sizes.size() && sizes[end] > 0 && sizes[end] < s) ++end;
    const size_t g = gso_segments_per_send(s);
    for (size_t c = i; c < end;) {
      const size_t n = std::min(end - c, g);
      // A chunk of one datagram gains nothing from segmentation and is sent plain.
      if (n == 1)
        add_plain(c, 1);
      else
        out.push_back({c, n, static_cast<uint16_t>(s)});
      c += n;
    }
    i = end;
  }
  return out;
}

size_t build_udp_segment_cmsg(std::span<uint8_t, kUdpSegmentCmsgSpace> space,
                              uint16_t segment_size) {
  // Zeroing first leaves every padding byte of the control buffer zero.
  std::memset(space.data(), 0, space.size());
  msghdr msg{};
  msg.msg_control = space.data();
  msg.msg_controllen = space.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  std::memcpy(CMSG_DATA(c), &segment_size, sizeof segment_size);
  // Returns the padded space, not cmsg_len, as the value for msg_controllen.
  return CMSG_SPACE(sizeof(uint16_t));
}

std::optional<uint16_t> read_udp_segment_cmsg(const msghdr& msg) {
  if (msg.msg_control == nullptr) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    // A message too short to hold a 16-bit value is skipped.
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint16_t))) {
      uint16_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v;
    }
  }
  return std::nullopt;
}

SendAddress resolve_send_address(const SendAddressInputs& in) {
  SendAddress out;
  if (in.has_road_set) {
    // The road scheduler decides; it may pick a carrier road while no endpoint exists at all.
    out.kind = SendAddress::Kind::Roads;
    out.address = in.endpoint ? in.endpoint : in.relay_endpoint;
    return out;
  }
  // The relay is used when on the relay path with a relay endpoint, or whenever there is no direct
  // endpoint.
  const bool use_relay = (in.on_relay && in.relay_endpoint) || !in.endpoint;
  const std::optional<SocketAddr>& chosen = use_relay ? in.relay_endpoint : in.endpoint;
  if (!chosen) return out;
  out.address = chosen;
  // Pinned only for a direct endpoint outside a live rotation flow with a pinned socket; otherwise
  // the address goes through the rotation hook.
  if (!in.live_rotation_flow && !use_relay && in.has_pinned_socket)
    out.kind = SendAddress::Kind::Pinned;
  else
    out.kind = SendAddress::Kind::Address;
  return out;
}

}  // namespace zq::device
