// The frames a receiving worker passes on along its chains. Each frame is checked on its own
// under the sender's lock and copied here; once that lock is let go, the frames are sealed for
// their next hop under its lock and leave as that hop's transmit batch (segmented sends where
// the sizes allow), as the TUN read path's data does. A wake that forwards a run of frames thus
// takes each next hop's lock once per batch instead of once per frame, and makes one send call
// where it made one per frame.
//
// Locks: add() runs under the sender's lock and takes no other; send() must run with no peer lock
// held by the caller, and takes one next hop's lock at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "device/io/tx_batch.h"

namespace zq::device {

class Device;
class DeviceIo;
class Peer;

class ChainOutbox {
 public:
  static constexpr size_t kMaxFrames = kTxMaxEntries;
  static constexpr size_t kMaxBytes = 128 * 1024;

  // Whether a frame of this size is sealed through a batch at all: its message fits a place.
  static bool batchable(size_t frame_size);
  // Whether a frame of this size still fits beside those held.
  bool has_room(size_t frame_size) const;
  // Keeps a copy of `frame` for `target`. Only a batchable frame that has room.
  void add(std::shared_ptr<Peer> target, std::span<const uint8_t> frame);
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }

  // Seals and sends every frame held, each next hop's in the order they were added, and empties
  // the box. The caller holds no peer lock.
  void send(Device& device, DeviceIo& io, BootTime now);

 private:
  struct Entry {
    std::shared_ptr<Peer> target;
    uint32_t offset = 0;
    uint32_t length = 0;
    bool done = false;
  };
  // The frames of `target` from entry `first` on, sealed into the batch under its lock and sent.
  void send_to(Device& device, DeviceIo& io, size_t first, BootTime now);

  // Both made on the first frame: a node that forwards nothing keeps no buffers for it.
  std::vector<uint8_t> bytes_;
  size_t fill_ = 0;
  std::vector<Entry> entries_;
  std::unique_ptr<TxBatch> batch_;
};

}  // namespace zq::device
