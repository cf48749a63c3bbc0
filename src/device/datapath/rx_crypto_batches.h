// The crypto batches of the receive path: the data messages of one peer are opened by the
// crypto job pool in batches, and reach a sink in the order they arrived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "base/socket_address.h"
#include "device/runtime/crypto_pool.h"
#include "tunnel/tunnel.h"

namespace zq::device {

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

}  // namespace zq::device
