// Transmit batches: the sealed data messages of one peer collected by the TUN read path and
// sent together. Packets are sealed in place in 2,048-byte places of the batch buffer (so a
// crypto job can seal a message while the next one is written, and nothing is copied to hand
// them to the pool); a batch holds at most 64 datagrams. When it leaves, a batch of equal-sized
// datagrams (the last may be shorter) is cut into chunks of at most 64 segments and 65,507
// bytes that one UDP_SEGMENT send carries; any other batch goes out with sendmmsg.
//
// A batch belongs to exactly one peer. The peer's lock is held through a BatchPeerLock
// (datapath/batch_peer_lock.h), which holds at most one peer lock per thread: switching to
// another peer releases the first before taking the second, so the batch code can never hold
// two peer locks at once.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/socket_address.h"

namespace zq::device {

class Peer;

inline constexpr size_t kTxMaxEntries = 64;
inline constexpr size_t kTxPlace = 2048;
// Transmit buffer sizes: with the virtio-net header and without.
inline constexpr size_t kTxBufferVnet = 128 * 1024;
inline constexpr size_t kTxBufferPlain = 64 * 1024;
// The largest UDP payload one segmented send may carry, and its segment limit.
inline constexpr size_t kGsoMaxBytes = 65507;
inline constexpr size_t kGsoMaxSegments = 64;
// One wake of the TUN read path reads at most this many frames.
inline constexpr unsigned kTunReadBudget = 100;

// Datagram classes of the send path.
enum class DatagramClass : uint8_t { Initiation = 0, Response = 1, Other = 2, BatchData = 3 };
// From the type byte of the last message the tunnel wrote: 1 -> 0, 2 -> 1, anything else -> 2.
DatagramClass class_of_message_type(uint8_t type);

// Packets go through batches only while a sealed packet always fits a place: MTU + 64 <= 2,048.
bool mtu_allows_batches(uint64_t mtu);

struct TxEntry {
  uint32_t offset = 0;
  uint32_t length = 0;
  bool operator==(const TxEntry&) const = default;
};

class TxBatch {
 public:
  explicit TxBatch(size_t capacity);

  // The place for the next sealed packet: 2,048 bytes at the fill level. Only while has_room().
  std::span<uint8_t> next_place();
  // The place holds a datagram of `length` bytes (at most 2,048): it joins the batch.
  void commit(size_t length);
  // Another place fits: fewer than 64 entries and at least 2,048 bytes left.
  bool has_room() const;

  size_t count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const TxEntry> entries() const { return entries_; }
  std::span<const uint8_t> datagram(size_t i) const;
  std::span<uint8_t> buffer() { return buffer_; }
  size_t capacity() const { return buffer_.size(); }
  // Forgets every entry; the buffer is kept for the next batch.
  void clear();
  // Exchanges the buffer's storage with `other` (no bytes move): a batch whose messages a crypto
  // job seals lends its buffer to the job and takes it back, sealed, before it leaves. Between
  // the two exchanges the batch must not be read.
  void swap_storage(std::vector<uint8_t>& other) { buffer_.swap(other); }

 private:
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  std::vector<TxEntry> entries_;
};

// Whether the current batch must be flushed before a packet for `next_peer` joins it: another
// peer, or no place left.
bool batch_needs_flush(const TxBatch& batch, const Peer* batch_peer, const Peer* next_peer);

// One send of a batch: `count` datagrams from `first`. segment_size 0: the datagrams go out as
// separate messages (sendmmsg); otherwise as one UDP_SEGMENT send whose segments are
// segment_size bytes, the last possibly shorter.
struct TxSend {
  size_t first = 0;
  size_t count = 0;
  uint16_t segment_size = 0;
  bool operator==(const TxSend&) const = default;
};

// Segments per segmented send for datagrams of `size` bytes: min(65,507 / size, 64), 1 when the
// size exceeds 65,507.
size_t gso_segments_per_send(size_t size);

// Groups datagram sizes into runs of equal size, a shorter datagram closing its run, and cuts
// each run into segmented sends of at most gso_segments_per_send(size) datagrams. A run or chunk
// of one datagram, and every datagram when `gso` is false, becomes a plain send; neighbouring
// plain sends merge into one. Sizes of 0 or above 65,535 never join a segmented send.
std::vector<TxSend> plan_tx_sends(std::span<const size_t> sizes, bool gso);

// The control message of a segmented send: level SOL_UDP, type UDP_SEGMENT, the 16-bit segment
// size. Written into `space`; returns the control length to put in msg_controllen.
inline constexpr size_t kUdpSegmentCmsgSpace = CMSG_SPACE(sizeof(uint16_t));
size_t build_udp_segment_cmsg(std::span<uint8_t, kUdpSegmentCmsgSpace> space,
                              uint16_t segment_size);
// Reads it back (what a test or a receiver sees); nothing when the buffer holds no such message.
std::optional<uint16_t> read_udp_segment_cmsg(const msghdr& msg);

// Where a peer's datagrams go when its batch leaves. The resolution reads the endpoint, the
// relay endpoint and path, the pinned socket and, for a peer with a road set, the road target;
// a peer that can only be reached through its roads resolves to the road scheduler instead of
// "No endpoint".
struct SendAddressInputs {
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  bool on_relay = false;
  bool has_pinned_socket = false;
  bool live_rotation_flow = false;
  bool has_road_set = false;
};
struct SendAddress {
  enum class Kind : uint8_t {
    None,     // nothing to send to: "No endpoint"
    Pinned,   // the peer's connected socket, no destination
    Address,  // `address` through the send plan's rotation hook
    Roads,    // the road scheduler picks the socket and address (`address` is a hint, may be unset)
  };
  Kind kind = Kind::None;
  std::optional<SocketAddr> address;
};
SendAddress resolve_send_address(const SendAddressInputs& in);

// The ring of 5 batches whose sealing jobs went to the crypto pool, oldest first. T is what a
// slot keeps (the peer, the batch, the pool slot).
template <typename T>
class PendingRing {
 public:
  static constexpr size_t kSlots = 5;
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kSlots; }
  size_t size() const { return count_; }
  // Adds at (head + count) mod 5; only while not full.
  void push(T value) {
    slots_[(head_ + count_) % kSlots] = std::move(value);
    ++count_;
  }
  // Takes the oldest; only while not empty.
  T pop_oldest() {
    T v = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % kSlots;
    --count_;
    return v;
  }

 private:
  std::array<std::optional<T>, kSlots> slots_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace zq::device
