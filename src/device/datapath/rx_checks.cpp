#include "device/datapath/rx_checks.h"

#include <netinet/udp.h>

#include <array>
#include <cstring>

#include "base/bytes.h"
#include "device/runtime/process_counters.h"

#ifndef UDP_GRO
// Fallback for system headers without the option; gro_size_from_cmsg matches control messages of
// this type at level SOL_UDP.
#define UDP_GRO 104
#endif

namespace zq::device {

namespace {

// Bounds of the recent-key fallback in check_and_unmask: only segments of 64 to 320 bytes are
// tried against the recent initiation keys.
constexpr size_t kRecentKeyMin = 64;
constexpr size_t kRecentKeyMax = 320;

}  // namespace

bool datagram_oversized(size_t length, std::optional<uint16_t> gro_size, bool truncated) {
  if (truncated) return true;
  // With a GRO size the total length sums several segments and may exceed kMaxDatagram, so only
  // the segment size is bounded; a size of 0 gives nothing to split by and is refused.
  if (!gro_size) return length > kMaxDatagram;
  return *gro_size == 0 || *gro_size > kMaxDatagram;
}

std::optional<uint16_t> gro_size_from_cmsg(const msghdr& msg) {
  if (msg.msg_control == nullptr) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    // A 4-byte payload is read before a 2-byte one; a control message with a shorter payload is
    // skipped and the scan goes on.
    const size_t data_len = c->cmsg_len - CMSG_LEN(0);
    if (data_len >= 4) {
      uint32_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      // A value that cannot fit in uint16_t becomes 0, which datagram_oversized then refuses.
      return v >= 65536 ? uint16_t{0} : static_cast<uint16_t>(v);
    }
    if (data_len >= 2) {
      uint16_t v;
      std::memcpy(&v, CMSG_DATA(c), sizeof v);
      return v;
    }
  }
  return std::nullopt;
}

size_t gro_segment_count(size_t length, std::optional<uint16_t> gro_size) {
  if (!gro_size || *gro_size == 0) return 1;
  // Rounds up: 3000 bytes with a size of 1400 gives (3000 + 1399) / 1400 = 3 segments.
  return (length + *gro_size - 1) / *gro_size;
}

std::span<uint8_t> gro_segment(std::span<uint8_t> datagram, std::optional<uint16_t> gro_size,
                               size_t k) {
  // Without a usable GRO size the datagram is its own segment 0 and there is no other.
  if (!gro_size || *gro_size == 0) return k == 0 ? datagram : std::span<uint8_t>();
  const size_t start = k * *gro_size;
  if (start >= datagram.size()) return {};
  // Continuing the example: segment 2 starts at 2800 and is min(1400, 200) = 200 bytes; k = 3
  // starts past the end and gets an empty span.
  const size_t len = std::min<size_t>(*gro_size, datagram.size() - start);
  return datagram.subspan(start, len);
}

size_t account_receive_batch(std::span<const RxSlotInfo> slots) {
  auto& pc = process_counters();
  size_t segments = 0;
  for (const auto& s : slots) {
    // Oversized slots add no segments and no GRO counts, since the handlers drop them.
    if (s.oversized) continue;
    const size_t n = gro_segment_count(s.length, s.gro_size);
    if (s.gro_size) {
      pc.rx_gro_slots.fetch_add(1, std::memory_order_relaxed);
      pc.rx_gro_segments.fetch_add(n, std::memory_order_relaxed);
    }
    segments += n;
  }
  // One bucket increment per batch, chosen by the batch's total segment count, even when that
  // count is 0.
  pc.rx_batch_buckets[bucket_of(segments)].fetch_add(1, std::memory_order_relaxed);
  return segments;
}

size_t message_min_length(uint32_t type) {
  switch (type) {
    case 1:
      return 148;
    case 2:
      return 92;
    case 3:
      return 64;
    case 4:
      return 32;
    default:
      return 0;
  }
}

HeaderCheck check_and_unmask(std::span<uint8_t> s, bool mesh_listener,
                             const crypto::Key& receiving_mask_key,
                             std::span<const tunnel::RecentMaskKey> recent_keys) {
  HeaderCheck r;
  if (s.size() < 4) return r;
  // The mesh listener takes a first u32 of 1..4 with no length minimum; a mesh segment that fails
  // it still goes on to the masked checks.
  if (mesh_listener) {
    const uint32_t t = ByteReader(s).u32le();
    if (t >= 1 && t <= 4) {
      r.accepted = true;
      return r;
    }
  } else if (s[1] == 0 && s[2] == 0 && s[3] == 0 && s[0] >= 1 && s[0] <= 4 &&
             s.size() >= message_min_length(s[0])) {
    r.accepted = true;
    return r;
  }
  if (s.size() < tunnel::kMaskMinLength) return r;

  // Unmasking changes only bytes 0..15, so the sample at bytes 16..31 is always read as it was
  // received.
  const auto sample = std::span<const uint8_t, 16>(s.data() + 16, 16);
  {
    const tunnel::Mask16 m = tunnel::mask_from_sample(receiving_mask_key, sample);
    const uint8_t t = m[0] ^ s[0];
    // Equal bytes 1..3 mean they unmask to zero; byte 0 must unmask to a type whose minimum length
    // the segment meets.
    if (m[1] == s[1] && m[2] == s[2] && m[3] == s[3] && t >= 1 && t <= 4 &&
        s.size() >= message_min_length(t)) {
      s[0] = t;
      s[1] = s[2] = s[3] = 0;
      for (size_t i = 4; i < 16; ++i) s[i] ^= m[i];
      r.accepted = r.masked = true;
      return r;
    }
  }
  // This fallback takes only cookie replies, type 3.
  if (s.size() < kRecentKeyMin || s.size() > kRecentKeyMax) return r;
  for (const auto& k : recent_keys) {
    const tunnel::Mask16 m = tunnel::mask_from_sample(k.key, sample);
    if (m[1] != s[1] || m[2] != s[2] || m[3] != s[3] || (m[0] ^ s[0]) != 3) continue;
    // The receiver index is unmasked into a copy, so a key that does not match leaves the segment
    // unchanged for the next key.
    std::array<uint8_t, 4> idx;
    for (size_t i = 0; i < 4; ++i) idx[i] = s[4 + i] ^ m[4 + i];
    if (ByteReader(idx).u32le() != k.sender_index) continue;
    s[0] = 3;
    s[1] = s[2] = s[3] = 0;
    for (size_t i = 4; i < 16; ++i) s[i] ^= m[i];
    r.accepted = r.masked = true;
    return r;
  }
  return r;
}

std::optional<MessageKind> classify_message(std::span<const uint8_t> s,
                                            tunnel::ObfuscationMode mode) {
  if (s.size() < 4) return std::nullopt;
  const uint32_t type = ByteReader(s).u32le();
  const size_t min = message_min_length(type);
  if (min == 0 || s.size() < min) return std::nullopt;
  // Only types 1..3 are held to the mode: Required refuses exactly the base size, Off refuses
  // anything longer, other modes take both; type 4 passes at any length from 32.
  if (type <= 3) {
    if (s.size() == min && mode == tunnel::ObfuscationMode::Required) return std::nullopt;
    if (s.size() > min && mode == tunnel::ObfuscationMode::Off) return std::nullopt;
  }
  // Types 1..4 map in order to MessageKind 0..3.
  return static_cast<MessageKind>(type - 1);
}

std::optional<uint32_t> message_receiver_index(MessageKind kind, std::span<const uint8_t> s) {
  switch (kind) {
    case MessageKind::Initiation:
      return std::nullopt;
    case MessageKind::Response:
      if (s.size() < 12) return std::nullopt;
      return ByteReader(s).at(8).u32le();
    default:
      if (s.size() < 8) return std::nullopt;
      return ByteReader(s).at(4).u32le();
  }
}

tunnel::ObfuscationMode listener_obfuscation_mode(bool mesh_listener,
                                                  std::optional<tunnel::ObfuscationMode> device) {
  if (mesh_listener) return tunnel::ObfuscationMode::Auto;
  return device.value_or(tunnel::ObfuscationMode::Off);
}

tunnel::ObfuscationMode pinned_obfuscation_mode(tunnel::ObfuscationMode tunnel_mode,
                                                tunnel::PqMode pq_mode) {
  return pq_mode == tunnel::PqMode::Require ? tunnel::ObfuscationMode::Required : tunnel_mode;
}

bool batch_data_message(bool crypto_helpers, bool mesh_listener, bool masked, bool has_road_set,
                        bool rotation_flow) {
  return crypto_helpers && !mesh_listener && !masked && !has_road_set && !rotation_flow;
}

bool listener_live_path(bool rotation_flow, bool has_road_set) {
  return rotation_flow || has_road_set;
}

std::optional<RoadSignalKind> listener_road_signal(MessageKind kind,
                                                   tunnel::TunnelResult::Kind result) {
  using R = tunnel::TunnelResult::Kind;
  switch (kind) {
    case MessageKind::Initiation:
    case MessageKind::Response:
      if (result == R::Error || result == R::PathChallenge || result == R::PathAnswer)
        return std::nullopt;
      return RoadSignalKind::Handshake;
    case MessageKind::CookieReply:
      return std::nullopt;
    case MessageKind::Data:
      switch (result) {
        case R::DeliverIpv4:
        case R::DeliverIpv6:
        case R::ChainForward:
          return RoadSignalKind::Confirmed;
        case R::Done:
        case R::SendToNetwork:
          return RoadSignalKind::Packet;
        default:
          return std::nullopt;
      }
  }
  // Reached only with a MessageKind value outside its four enumerators.
  return std::nullopt;
}

PinnedCount pinned_counted_as(std::span<const uint8_t> d) {
  // Works on the raw bytes before any unmasking, so only a datagram whose header reads plain here
  // is counted.
  if (d.size() < 4) return PinnedCount::None;
  const uint32_t t = ByteReader(d).u32le();
  if (t == 4 && d.size() >= 32) return PinnedCount::Data;
  if ((t == 1 && d.size() > 147) || (t == 2 && d.size() > 91)) return PinnedCount::Handshake;
  return PinnedCount::None;
}

std::optional<RoadSignalKind> pinned_road_signal(PinnedCount counted,
                                                 tunnel::TunnelResult::Kind result) {
  using R = tunnel::TunnelResult::Kind;
  // Unlike the listener, a path challenge still yields a signal here; only uncounted datagrams,
  // errors and path answers yield none.
  if (counted == PinnedCount::None || result == R::Error || result == R::PathAnswer)
    return std::nullopt;
  if (counted == PinnedCount::Handshake) return RoadSignalKind::Handshake;
  switch (result) {
    case R::DeliverIpv4:
    case R::DeliverIpv6:
    case R::ChainForward:
      return RoadSignalKind::Confirmed;
    default:
      // Counted data that was neither delivered nor forwarded counts as Packet, whatever its
      // result.
      return RoadSignalKind::Packet;
  }
}

bool result_learns_endpoint(tunnel::TunnelResult::Kind result) {
  using R = tunnel::TunnelResult::Kind;
  return result == R::Done || result == R::SendToNetwork || result == R::DeliverIpv4 ||
         result == R::DeliverIpv6 || result == R::ChainForward;
}

// Example: source equal to the endpoint while direct is kept, nothing learned; the same source on
// a relay that has a relay endpoint is not kept, yet if it is the relay endpoint itself the relay
// check refuses it; any other source is learned unless a road set exists.
bool learn_endpoint(const EndpointLearningInputs& in) {
  const bool same = in.endpoint && *in.endpoint == in.source;
  bool keep = same && (!in.on_relay || !in.relay_endpoint);
  // During a rotation flow only the IP must match: the endpoint's address on a new port is kept,
  // not learned.
  if (in.rotation_flow && in.endpoint && in.endpoint->family() == in.source.family() &&
      in.endpoint->ip() == in.source.ip())
    keep = true;
  if (in.has_road_set || keep) return false;
  if (in.relay_endpoint && *in.relay_endpoint == in.source) return false;
  return true;
}

}  // namespace zq::device
