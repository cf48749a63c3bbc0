// TUN offload: frames on a queue with the virtio-net header. Reading: a TCP (or UDP)
// segmentation frame of up to 64 KiB is split into ordinary IP packets with their checksums;
// a frame with a pending checksum gets it completed. Writing: consecutive decrypted TCP segments
// of one flow are coalesced into one super-packet and written with one system call, falling
// back to one write per segment when the kernel refuses.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/checksum.h"
#include "device/net/ip_packet.h"
#include "device/runtime/device_io.h"

namespace zq::device {

constexpr size_t kVnetHdrLen = 10;

enum : uint8_t {
  kGsoNone = 0,
  kGsoTcpV4 = 1,
  kGsoTcpV6 = 4,
  kGsoUdpL4 = 5,
};
constexpr uint8_t kVnetNeedsCsum = 1;

// The 10-byte virtio-net header, fields little-endian on the wire.
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VirtioNetHdr parse(const uint8_t* p);
  void write(uint8_t* p) const;
};

// Whether the TCP checksum of a packet is right; also returns the folded sum.
struct ChecksumCheck {
  uint16_t folded = 0;
  bool ok = false;
};
ChecksumCheck tcp_checksum_ok(const uint8_t* packet, size_t len, bool v6, size_t tcp_offset);

// Splits one segmentation frame (the packet after the virtio-net header).
class GsoSplitter {
 public:
  // False when the frame is not to be split: not a TCP/UDP segmentation frame, an IPv4 header
  // with options, an IPv6 header followed by extension headers, headers that do not fit, or a
  // payload not longer than one segment.
  bool start(const VirtioNetHdr& hdr, const uint8_t* frame, size_t len);
  // Writes the next segment into `out`; nothing when every segment is out, or when the segment
  // does not fit `out` (then `overflow()` is true).
  std::optional<size_t> next(std::span<uint8_t> out);
  bool overflow() const { return overflow_; }
  size_t segment_count() const;

 private:
  const uint8_t* frame_ = nullptr;
  size_t headers_ = 0;  // IP + transport header
  size_t ip_len_ = 0;   // 20 or 40
  size_t seg_size_ = 0;
  size_t payload_ = 0;
  size_t index_ = 0;
  uint32_t first_seq_ = 0;
  uint16_t first_id_ = 0;
  uint8_t tcp_flags_ = 0;
  bool v6_ = false;
  bool udp_ = false;
  bool overflow_ = false;
};

// Completes a pending checksum (header flag bit 0) in place: the one's-complement sum of the
// bytes from checksum start to the end, folded and complemented, at start + offset. False when
// the offsets do not fit the packet.
bool complete_checksum(const VirtioNetHdr& hdr, uint8_t* packet, size_t len);

// What the TUN read path makes of one frame read with the header: the IP packets it carries.
struct FrameSlice {
  size_t offset = 0;  // into the frame buffer or the segment buffer
  size_t length = 0;
  bool in_segments = false;
};
// Splits into `segments` (back to back while at least 2,048 bytes of it remain, at most 64
// segments) or completes the pending checksum. An empty result: nothing to send (a frame
// shorter than the header, or a split whose first segment did not fit).
std::vector<FrameSlice> unpack_vnet_frame(uint8_t* frame, size_t len, std::span<uint8_t> segments);

// Coalescing slot of one worker's TUN write batch.
struct GroSlot {
  std::vector<uint8_t> buffer;  // 65,535 bytes once used
  size_t length = 0;
  size_t header_len = 0;  // IP + TCP
  size_t ip_len = 0;
  size_t seg_size = 0;
  unsigned count = 0;  // 0: empty; at most 64
  uint32_t next_seq = 0;
  bool v6 = false;
  bool closed = false;
  bool head_verified = false;
};

// Where TUN writes go; tests put a recorder in place of writev.
struct TunSink {
  int fd = -1;
  bool vnet_hdr = false;
  ssize_t (*writev_fn)(int, const struct iovec*, int) = nullptr;  // nullptr: io
  DeviceIo* io = nullptr;  // the worker's calls; set whenever writev_fn is not
  // The interface's queues (their descriptors): when there are any, each packet is written to
  // the queue of its flow (flow_queue_index) instead of to `fd`.
  std::span<const int> queues = {};
};

// The queue, of `queues`, that a packet's flow is written to: the same for every packet of a
// flow in either direction (addresses and, for TCP and UDP outside fragments, ports, combined
// symmetrically); 0 for a packet that is not IP or too short to say.
size_t flow_queue_index(const uint8_t* packet, size_t len, size_t queues);
// The descriptor a packet goes to: its flow's queue, else the sink's fd.
int tun_fd_for(const TunSink& sink, const uint8_t* packet, size_t len);

// "ZQ_TUN_GSO": coalescing is on unless exactly "0" (read once per process).
bool tun_gso_enabled();
// Cleared for the rest of the process when a coalesced write fails with EINVAL.
bool coalesced_writes_allowed();
void set_coalesced_writes_allowed_for_test(bool allowed);
// Coalescing is used on this queue: it carries the header, the switch allows it and no
// coalesced write has been refused.
bool coalescing_active(const TunSink& sink);

bool gro_try_append(GroSlot& slot, const uint8_t* packet, size_t len);
// Writes what the slot holds and empties it.
void gro_flush(GroSlot& slot, const TunSink& sink);
// One packet, with 10 zero header bytes on a queue that carries the header. Result: bytes of
// the packet written, or -errno.
ssize_t tun_write_one(const TunSink& sink, const uint8_t* packet, size_t len);
// The receive path's TUN write: joins the slot when coalescing, flushing and starting again on
// refusal; a packet that even an empty slot refuses is written alone.
void tun_write_packet(GroSlot& slot, const TunSink& sink, const uint8_t* packet, size_t len);

}  // namespace zq::device
