// The receive path's TUN writer: the packets of opened crypto batches leave for the TUN in the
// order their batches were finished, whichever thread finishes them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "device/io/tun_offload.h"
#include "device/record/device.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/device_io.h"

namespace zq::device {

struct WorkerContext;

// The device's TUN as a receive path writes to it: each flow to its queue of `queues`.
TunSink device_tun_sink(const Device& d, DeviceIo* io, const Device::TunQueueSet& queues);

// Writes the packets of finished receive batches to the TUN, one batch after another in the
// order they were finished, on whichever thread runs a batch's write task (a helper, or the
// receiving worker itself), so that the kernel's receive work inside the TUN writes leaves the
// receiving worker. The writes need no peer lock: the packets were finished under it already.
class RxTunWriter final : public BatchContinuation {
 public:
  // A batch's packets take the next place in the order; the number is the batch's `seq`.
  uint64_t enqueue(std::vector<std::span<uint8_t>> packets);
  void batch_done(std::unique_ptr<JobBatch> batch, WorkerContext* worker) override;
  // A finished batch placed without writing (the caller writes later).
  void put(std::unique_ptr<JobBatch> batch);
  void write_ready(WorkerContext* worker);
  void wait_written(WorkerContext* worker) { wait_until_at_most(0, worker); }
  // Until at most `left` batches wait, writing whatever is next and ready itself.
  void wait_until_at_most(size_t left, WorkerContext* worker);
  size_t pending() const;
  std::unique_ptr<JobBatch> reuse();

 private:
  struct Pending {
    std::unique_ptr<JobBatch> batch;
    std::vector<std::span<uint8_t>> packets;
  };
  bool front_ready() const { return !pending_.empty() && pending_.front().batch != nullptr; }
  void place(std::unique_ptr<JobBatch> batch);
  void run(std::unique_lock<std::mutex>& l, WorkerContext* worker);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> pending_;
  uint64_t first_ = 0, next_ = 0;
  bool writing_ = false, waiting_ = false;
  std::vector<std::unique_ptr<JobBatch>> free_;
};

}  // namespace zq::device
