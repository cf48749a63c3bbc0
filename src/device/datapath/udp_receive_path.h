// Batched receiving on the device's UDP sockets: datagrams come in batches of up to 16 with one
// system call (UDP_GRO super-datagrams are split into their segments later), and the data
// messages of one peer are opened in crypto batches. The listener's read handler hands each wake
// to the one receive pipeline (receive_pipeline.h), which the pinned sockets share.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "base/socket_address.h"
#include "device/datapath/rx_checks.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/device_io.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

struct UdpReader;
struct WorkerContext;

// 16 slots of 64 KiB carved from the worker's 1 MiB receive buffer.
struct ReceiveSlot {
  std::span<uint8_t> region;
  std::optional<SocketAddr> source;
  size_t length = 0;
  std::optional<uint16_t> gro_size;
  bool oversized = false;
  std::span<uint8_t> data() const { return region.first(length); }
};
struct ReceiveArena {
  std::array<ReceiveSlot, kRxSlots> slots;
};

// Lays out the slots; a buffer that cannot hold 16 slots ends the process.
void init_receive_arena(ReceiveArena& arena, std::span<uint8_t> buffer);

// Receives up to n (<= 16) datagrams: recvmmsg, or one recvmsg while the process-wide fallback
// holds (set when recvmmsg fails with ENOSYS, or with EPERM while recvmsg works; cleared after
// 60 s). Returns the number received (0 when none waits) or the errno.
tl::expected<size_t, int> receive_batch(int fd, ReceiveArena& arena, size_t n, DeviceIo& io);

// Where opened data messages go: message is the whole data message (header included, opened in
// place), `opened` the plaintext length or the pre-check's or opening's error.
class RxOpenedSink {
 public:
  virtual ~RxOpenedSink() = default;
  virtual void opened(const SocketAddr& source, std::span<uint8_t> message,
                      tl::expected<size_t, tunnel::TunnelError> opened) = 0;
  // After a batch's messages: the sink may keep the batch (its buffers hold what it still has to
  // write); a batch it leaves is reused.
  virtual void batch_finished(std::unique_ptr<JobBatch>& batch) { (void)batch; }
  // A batch the sink is done with, for reuse, or null.
  virtual std::unique_ptr<JobBatch> recycled() { return nullptr; }
};

// The crypto batches of one worker's receive path: data messages of the locked peer are copied
// into batches (at most 128 KiB and 64 messages each), pre-checked against the peer's tunnel
// and opened by the crypto job pool. Batches go to two alternating slots; once the current slot
// has 4 batches handed over, the other slot is collected and becomes current, so that opening
// overlaps with receiving. Collected messages reach the sink in arrival order. Everything
// handed over belongs to the peer whose lock the caller holds: the caller flushes before it
// changes peer, and holds that peer's lock again whenever it adds, flushes or is delivered to
// (between receive calls it may let the lock go: the opening needs no lock, and delivering
// checks every counter again).
class RxCryptoBatches {
 public:
  static constexpr size_t kBatchBytes = 131072;
  static constexpr size_t kBatchJobs = 64;
  static constexpr uint64_t kSlotDepth = 4;

  // Batches one data message (header checked: at least 32 bytes); tunnel: the locked peer's.
  void add(CryptoPool& pool, tunnel::Tunnel& tunnel, std::span<const uint8_t> message,
           const SocketAddr& source, RxOpenedSink& sink);
  // Hands the current batch over (opened here at once when nothing is in flight) and delivers
  // every slot's messages, older slot first.
  void flush(CryptoPool& pool, RxOpenedSink& sink);
  // Hands the current batch over, if it holds any message, without delivering anything but
  // the older slot when the current one is full. The caller may let the peer's lock go until it
  // adds or flushes again.
  void hand_over_current(CryptoPool& pool, RxOpenedSink& sink);
  // Whether any batch waits to be delivered.
  bool in_flight() const { return slots_[0].handed_over != 0 || slots_[1].handed_over != 0; }

  // For tests: batches handed over per slot, the current slot, messages in the current batch.
  uint64_t handed_over(size_t slot) const { return slots_[slot].handed_over; }
  size_t current_slot() const { return current_; }
  size_t current_jobs() const { return batch_ ? batch_->jobs.size() : 0; }

 private:
  struct Slot {
    CryptoSlot pool_slot;
    std::vector<std::vector<SocketAddr>> sources;  // one list per batch, in submission order
    uint64_t handed_over = 0;
  };
  void hand_over(CryptoPool& pool, RxOpenedSink& sink);
  void collect(CryptoPool& pool, size_t slot, RxOpenedSink& sink);
  std::unique_ptr<JobBatch> take_batch(RxOpenedSink& sink);

  std::unique_ptr<JobBatch> batch_;
  std::vector<SocketAddr> batch_sources_;
  std::array<Slot, 2> slots_;
  size_t current_ = 0;
  std::vector<std::unique_ptr<JobBatch>> free_;
};

// The listener handler: Continue always.
LoopAction handle_listener_readable(WorkerContext& ctx, UdpReader& reader);

}  // namespace zq::device
