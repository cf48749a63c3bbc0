// The crypto job pool. The device has no crypto threads of its own: a worker with a batch of
// data messages to seal (TUN read path) or open (receive path) hands the batch to a shared
// FIFO, idle workers are woken and run queued batches, and the producer later collects its
// batches: anything nobody has started yet it runs itself, then it waits for the rest. Results
// come back complete and in the order the batches were submitted.
//
// Ownership: a batch belongs to its producer's slot from submission to collection; while queued
// it is owned by the FIFO entry, while running by the worker running it. A slot and its
// completion are used by one producer thread only; the FIFO and the completions are the only
// shared parts (spin lock and mutex respectively).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "device/runtime/spin_lock.h"
#include "tunnel/session.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_error.h"

namespace zq::device {

enum class CryptoJobKind : uint8_t { Seal, Open };

// One message of a batch, sealed or opened in place in the batch's data buffer.
struct CryptoJob {
  CryptoJobKind kind = CryptoJobKind::Open;
  // Seal: where the message starts (header included); it occupies plaintext length + 32 bytes.
  // Open: where the encrypted body starts (after the 16-byte header): ciphertext and tag,
  // `length` bytes.
  uint32_t offset = 0;
  uint32_t length = 0;

  // The key to seal or open with: an index into the batch's keys.
  uint32_t key = 0;

  // Seal: what encapsulate prepared (its key pointer is the one keys[key] holds).
  tunnel::SealJob seal;

  // Open: the message counter and receiver index, and the producer's pre-check (a message
  // refused before decryption carries its error here).
  uint64_t counter = 0;
  uint32_t receiver_index = 0;
  bool precheck_failed = false;
  tunnel::TunnelError precheck_error = tunnel::TunnelError::InvalidPacket;

  // Results. Seal: result_length is the message length. Open: failed with `error`, or the
  // plaintext is data[offset, offset + result_length).
  bool failed = false;
  tunnel::TunnelError error = tunnel::TunnelError::InvalidAeadTag;
  size_t result_length = 0;
};

struct JobBatch {
  std::vector<uint8_t> data;
  size_t fill = 0;
  std::vector<CryptoJob> jobs;
  // One reference for each run of jobs with the same key, so that adding a message costs no
  // write to the key's reference count, which every worker using the key shares.
  std::vector<std::shared_ptr<tunnel::KeyState>> keys;
  bool ran = false;  // every job has its result
  uint64_t seq = 0;  // the producer's own numbering (batches handed to a continuation)

  // The index of `k` in keys, taking a reference when the last job used another key.
  uint32_t key_index(tunnel::KeyState& k) {
    if (keys.empty() || keys.back().get() != &k) keys.push_back(k.shared_from_this());
    return static_cast<uint32_t>(keys.size() - 1);
  }
  // The jobs and the key references go together, so that a batch kept for reuse holds no key.
  void clear_jobs() {
    jobs.clear();
    keys.clear();
  }
};

struct WorkerContext;

// What runs a batch's results on the thread that finished it, instead of handing the batch back
// to its producer's slot: the thread's worker context comes along (null outside a worker) so that
// the continuation can use that thread's buffers.
class BatchContinuation {
 public:
  virtual ~BatchContinuation() = default;
  virtual void batch_done(std::unique_ptr<JobBatch> batch, WorkerContext* worker) = 0;
};

// Runs every job of the batch on the calling thread, in order.
void crypto_batch_run(JobBatch& batch);

// Clears the calling thread's cipher contexts whose key is gone (its session retired), so that
// a worker that runs no further batch does not keep a retired key's schedule in its memory.
// Returns how many of the thread's contexts still hold a key.
size_t forget_retired_cipher_keys();

// Where the workers hand a slot's finished batches back.
struct CryptoCompletion {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<size_t, std::unique_ptr<JobBatch>>> results;  // under mu
  std::atomic<uint64_t> done{0};
};

// One producer's slot: its batches in submission order (a null entry stands for a batch in the
// pool until collected), its completion and the number of batches in the pool.
struct CryptoSlot {
  std::vector<std::unique_ptr<JobBatch>> batches;
  std::shared_ptr<CryptoCompletion> completion = std::make_shared<CryptoCompletion>();
  uint64_t in_flight = 0;
};

class CryptoPool {
 public:
  // The wake-up of idle workers: the count of workers waiting for events, the eventfd that one
  // write of 1 wakes one of them through (-1: none) and the flag that keeps at most one
  // wake-up pending. Without an idle-worker count every batch runs at submission.
  struct Wake {
    std::atomic<uint64_t>* idle_workers = nullptr;
    int fd = -1;
    std::atomic<bool>* signalled = nullptr;
  };

  explicit CryptoPool(Wake wake) : wake_(wake) {}
  CryptoPool(const CryptoPool&) = delete;
  CryptoPool& operator=(const CryptoPool&) = delete;

  // Hands a batch to the pool, or runs it here at once when no worker is idle or draining.
  void submit(CryptoSlot& slot, std::unique_ptr<JobBatch> batch);

  // Hands a batch to the pool, whose worker passes it to `then` once it ran. When no worker is
  // idle or draining it runs here at once and comes back to the caller instead (null: it was handed
  // over), so that a caller holding locks decides when its results go on.
  std::unique_ptr<JobBatch> submit_then(const std::shared_ptr<BatchContinuation>& then,
                                        std::unique_ptr<JobBatch> batch);
  // The batches handed over with `then` that no worker has started, taken out of the queue in
  // submission order (they have not run).
  std::vector<std::unique_ptr<JobBatch>> take_back(const BatchContinuation& then);

  // The slot's batches in submission order, every job done; the slot is emptied. Queued batches
  // of this slot that no worker has started are run on this thread.
  std::vector<std::unique_ptr<JobBatch>> collect(CryptoSlot& slot);

  // The worker side, after the wake-up was consumed: runs queued batches until none is left or
  // `budget` has passed, passing the wake-up on while more remain. Returns how many ran.
  // `worker` is the draining thread's context, passed to continuations.
  size_t drain(std::chrono::nanoseconds budget = std::chrono::microseconds(500),
               WorkerContext* worker = nullptr);

  size_t queued() const;
  // Batches run by drain so far (by woken workers rather than their producers).
  uint64_t drained() const { return drained_.load(std::memory_order_relaxed); }

 private:
  // A batch goes back either to a slot's completion or to a continuation.
  struct Entry {
    std::unique_ptr<JobBatch> batch;
    std::shared_ptr<CryptoCompletion> completion;
    size_t index = 0;
    std::shared_ptr<BatchContinuation> then;
  };
  bool helpers_idle() const;
  // Queues the entry (and wakes a worker unless one is draining) when a worker is idle or
  // draining; false, the entry untouched, when nobody would take it before its producer.
  bool queue(Entry& e);
  void signal();

  Wake wake_;
  mutable SpinLock lock_;
  std::deque<Entry> fifo_;  // under lock_
  // Workers inside drain between two pops of crypto batches (under lock_): while one is, a
  // queued batch is taken without a wake-up, even when no worker is idle.
  size_t draining_ = 0;
  std::atomic<uint64_t> drained_{0};
};

}  // namespace zq::device
