// The checks every datagram received on a UDP socket passes before a peer's tunnel sees it, and
// the small decisions of the receive handlers that act on the tunnel's answer:
//   - receive batches: oversized datagrams, the UDP_GRO segment size, splitting a GRO
//     super-datagram into its segments, the per-batch counters;
//   - the wake budget: how many datagrams one wake may take before the handler lets the other
//     handlers (and a waiting writer) run;
//   - the header check and unmasking, and the type and length rule;
//   - what the listener and pinned-socket handlers do with a result: batching, live path,
//     road accounting, endpoint learning.
// Everything here is pure or touches only the datagram it is given and the process counters.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "tunnel/header_mask.h"
#include "tunnel/pq_mode.h"
#include "tunnel/trailer.h"
#include "tunnel/tunnel_result.h"

namespace zq::device {

// ---- Receive batches ----

inline constexpr size_t kRxSlots = 16;
inline constexpr size_t kRxSlotSize = 64 * 1024;
inline constexpr size_t kMaxDatagram = 9216;

// A datagram the handlers never take: truncated by the kernel, above 9,216 bytes without a GRO
// size, or with a GRO size of 0 or above 9,216.
bool datagram_oversized(size_t length, std::optional<uint16_t> gro_size, bool truncated);

// The UDP_GRO segment size of a received message: a 4-byte value (0 when it is 65,536 or more)
// or a 2-byte value; nothing without such a control message.
std::optional<uint16_t> gro_size_from_cmsg(const msghdr& msg);

// How many segments a datagram carries: 1 without a GRO size, else ceil(length / size).
size_t gro_segment_count(size_t length, std::optional<uint16_t> gro_size);
// Segment k (0-based) of a datagram: GRO size bytes each, the last one shorter.
std::span<uint8_t> gro_segment(std::span<uint8_t> datagram, std::optional<uint16_t> gro_size,
                               size_t k);

struct RxSlotInfo {
  size_t length = 0;
  std::optional<uint16_t> gro_size;
  bool oversized = false;
};
// Counts one receive batch: "rx_gro_slots" and "rx_gro_segments" for datagrams with a GRO size,
// and the "rx_batch_buckets" bucket of the batch's segment count. Returns that count.
size_t account_receive_batch(std::span<const RxSlotInfo> slots);

// ---- Wake budget ----

// One wake of a receive handler takes at most 100 datagrams (segments of GRO datagrams each
// count). Every datagram counts, also one that is dropped, fails its checks or ends in a tunnel
// error: a flood of junk must end the wake as surely as real traffic, so that the other
// handlers on this worker and a writer waiting for the device lock get their turn.
class RxWakeBudget {
 public:
  static constexpr unsigned kPerWake = 100;
  explicit RxWakeBudget(unsigned budget = kPerWake) : left_(budget) {}
  // How many datagrams to ask the next receive for: min(left, 16).
  unsigned next_batch() const { return left_ < kRxSlots ? left_ : static_cast<unsigned>(kRxSlots); }
  void charge(unsigned n = 1) { left_ = n >= left_ ? 0 : left_ - n; }
  unsigned left() const { return left_; }
  bool spent() const { return left_ == 0; }

 private:
  unsigned left_;
};

// ---- Header check and unmasking ----

enum class MessageKind : uint8_t { Initiation = 0, Response = 1, CookieReply = 2, Data = 3 };

// Minimum length of message type 1..4: 148, 92, 64, 32; 0 for any other type.
size_t message_min_length(uint32_t type);

struct HeaderCheck {
  bool accepted = false;
  bool masked = false;  // it arrived masked and was unmasked in place
};
// The header check of a received segment. Session listener: a plain header (bytes 1..3 zero,
// type 1..4, its minimum length met) is taken as it is. Mesh listener: a first little-endian
// u32 of 1..4 is taken as it is. Otherwise a segment of at least 32 bytes whose mask (from the
// identity's receiving mask key) reveals a type 1..4 with its minimum met is unmasked in place;
// otherwise a 64..320-byte segment that one of the recent initiation mask keys reveals as a
// cookie reply to that initiation (its receiver index equal to the key's sender index) is
// unmasked as one. Anything else is refused (and left as it was).
HeaderCheck check_and_unmask(std::span<uint8_t> segment, bool mesh_listener,
                             const crypto::Key& receiving_mask_key,
                             std::span<const tunnel::RecentMaskKey> recent_keys);

// The type and length rule on an unmasked segment: type 1 needs 148 bytes, 2 needs 92, 3 needs
// 64, 4 needs 32; for types 1..3 a segment of exactly the base size is refused in mode Required
// and a longer one in mode Off. Nothing for a refused segment.
std::optional<MessageKind> classify_message(std::span<const uint8_t> segment,
                                            tunnel::ObfuscationMode mode);

// The receiver index that finds the peer: bytes 8..12 of a response, 4..8 of a cookie reply or
// data message (little-endian); nothing for an initiation (found by its static key).
std::optional<uint32_t> message_receiver_index(MessageKind kind, std::span<const uint8_t> segment);

// The obfuscation mode the listener applies: Auto on the mesh listener; the device's mode on the
// session listener, unset counting as Off.
tunnel::ObfuscationMode listener_obfuscation_mode(bool mesh_listener,
                                                  std::optional<tunnel::ObfuscationMode> device);
// On a pinned socket: the tunnel's own mode, or Required while its post-quantum mode is Require.
tunnel::ObfuscationMode pinned_obfuscation_mode(tunnel::ObfuscationMode tunnel_mode,
                                                tunnel::PqMode pq_mode);

// ---- What the handlers do with a datagram ----

// A data message goes into a crypto batch when the device has crypto helpers, it came to the
// session listener unmasked, and the peer has neither a road set nor a rotation flow.
bool batch_data_message(bool crypto_helpers, bool mesh_listener, bool masked, bool has_road_set,
                        bool rotation_flow);

// The live path: replies go through the send path (roads, rotation) instead of straight back
// to the source. Listener: a rotation flow or a road set; pinned socket: a rotation flow only.
bool listener_live_path(bool rotation_flow, bool has_road_set);

// Signals for the road accounting of a datagram.
// The same numbers as the road scheduler's signals of the same names.
enum class RoadSignalKind : uint8_t { Confirmed = 0, Packet = 1, Handshake = 2 };
// Listener: a handshake for an initiation or response; for data, confirmed after a delivery or
// chain forward, packet after Done or a reply; nothing for cookie replies, errors and the
// path challenge and answer results (which end the handling before the accounting).
std::optional<RoadSignalKind> listener_road_signal(MessageKind kind,
                                                   tunnel::TunnelResult::Kind result);

// Pinned socket: which datagrams count at all (before the checks, on the raw bytes): type 4 of
// at least 32 bytes as data, type 1 longer than 147 or type 2 longer than 91 as handshakes.
enum class PinnedCount : uint8_t { None, Data, Handshake };
PinnedCount pinned_counted_as(std::span<const uint8_t> datagram);
std::optional<RoadSignalKind> pinned_road_signal(PinnedCount counted,
                                                 tunnel::TunnelResult::Kind result);

// Results after which the listener learns the endpoint: Done, SendToNetwork, DeliverIpv4,
// DeliverIpv6, ChainForward.
bool result_learns_endpoint(tunnel::TunnelResult::Kind result);

// Endpoint learning of the listener path.
struct EndpointLearningInputs {
  SocketAddr source;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  bool on_relay = false;
  bool rotation_flow = false;
  bool has_road_set = false;
};
// True when `source` becomes the peer's endpoint: not the endpoint already (while direct or
// without a relay endpoint), not the endpoint's IP on another port during a rotation, no road
// set, not the relay endpoint.
bool learn_endpoint(const EndpointLearningInputs& in);

}  // namespace zq::device
