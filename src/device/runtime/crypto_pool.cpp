#include "device/runtime/crypto_pool.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fatal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace zq::device {

namespace {

constexpr int kSpinRounds = 2048;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Cipher contexts of the calling thread's own, keyed with the key of the job at hand: helpers
// sealing or opening one session's batches in parallel never wait for each other on the shared
// key's lock. Each thread keeps the contexts of the last key it sealed with and of the last it
// opened with, so a worker running batch after batch of one session keys them once per key
// rather than once per batch (keying a context costs about as much as sealing a small packet).
// The key is remembered by a weak reference: its control block cannot be reused for another
// key while remembered, so a new key is never taken for the old one; a context whose key is gone
// is cleared (its key schedule wiped as OpenSSL frees it) before its worker next waits for events.
class KeyedCipher {
 public:
  explicit KeyedCipher(crypto::ChaChaPoly::Use use) : use_(use) {}
  const crypto::ChaChaPoly& for_key(const std::shared_ptr<tunnel::KeyState>& k) {
    if (keyed_.owner_before(k) || k.owner_before(keyed_)) {
      aead_.set_key(k->key.array(), use_);
      keyed_ = k;
      holds_key_ = true;
    }
    return aead_;
  }
  // Whether the context still holds a key, after clearing one whose key state is gone.
  bool forget_if_retired() {
    if (holds_key_ && keyed_.expired()) {
      aead_ = crypto::ChaChaPoly{};
      keyed_.reset();
      holds_key_ = false;
    }
    return holds_key_;
  }

 private:
  crypto::ChaChaPoly::Use use_;
  crypto::ChaChaPoly aead_;
  std::weak_ptr<tunnel::KeyState> keyed_;
  bool holds_key_ = false;
};

struct ThreadCiphers {
  KeyedCipher seal{crypto::ChaChaPoly::Use::Seal};
  KeyedCipher open{crypto::ChaChaPoly::Use::Open};
};

ThreadCiphers& thread_ciphers() {
  thread_local ThreadCiphers ciphers;
  return ciphers;
}

void run_seal(JobBatch& b, CryptoJob& j, KeyedCipher& c) {
  const size_t len = tunnel::kDataOverhead + j.seal.message.plaintext_len;
  if (j.key >= b.keys.size() || b.keys[j.key].get() != j.seal.key || j.offset > b.data.size() ||
      b.data.size() - j.offset < len)
    fatal("a sealing job outside its batch");
  j.result_length = tunnel::Session::seal_with(j.seal.message, c.for_key(b.keys[j.key]),
                                               std::span<uint8_t>(b.data).subspan(j.offset, len));
  j.failed = false;
}

void run_open(JobBatch& b, CryptoJob& j, KeyedCipher& c) {
  if (j.precheck_failed) {
    j.failed = true;
    j.error = j.precheck_error;
    return;
  }
  if (j.length <= 15) {
    j.failed = true;
    j.error = tunnel::TunnelError::InvalidAeadTag;
    return;
  }
  if (j.key >= b.keys.size() || !b.keys[j.key] || j.offset > b.data.size() ||
      b.data.size() - j.offset < j.length)
    fatal("an opening job outside its batch");
  auto body = std::span<uint8_t>(b.data).subspan(j.offset, j.length);
  const bool ok = tunnel::Session::open_body_with(c.for_key(b.keys[j.key]), j.counter, body);
  j.failed = !ok;
  if (ok)
    j.result_length = j.length - crypto::kAeadTag;
  else
    j.error = tunnel::TunnelError::InvalidAeadTag;
}

}  // namespace

size_t forget_retired_cipher_keys() {
  ThreadCiphers& ciphers = thread_ciphers();
  const bool seal = ciphers.seal.forget_if_retired();
  const bool open = ciphers.open.forget_if_retired();
  return (seal ? 1 : 0) + (open ? 1 : 0);
}

void crypto_batch_run(JobBatch& batch) {
  ThreadCiphers& ciphers = thread_ciphers();
  for (auto& j : batch.jobs) {
    if (j.kind == CryptoJobKind::Seal)
      run_seal(batch, j, ciphers.seal);
    else
      run_open(batch, j, ciphers.open);
  }
  batch.ran = true;
}

void CryptoPool::signal() {
  if (wake_.fd < 0 || wake_.signalled == nullptr) return;
  if (wake_.signalled->exchange(true, std::memory_order_acq_rel)) return;
  const uint64_t one = 1;
  // A full counter cannot happen (each write is 1 and the drain reads it); nothing to do on
  // failure: the producer collects its own batches in any case.
  if (::write(wake_.fd, &one, sizeof one) < 0) {
  }
}

bool CryptoPool::helpers_idle() const {
  return wake_.idle_workers != nullptr && wake_.idle_workers->load(std::memory_order_acquire) != 0;
}

bool CryptoPool::queue(Entry& e) {
  const bool idle = helpers_idle();
  bool wake = false;
  {
    std::lock_guard l(lock_);
    if (!idle && draining_ == 0) return false;
    wake = draining_ == 0;
    fifo_.push_back(std::move(e));
  }
  if (wake) signal();
  return true;
}

std::unique_ptr<JobBatch> CryptoPool::submit_then(const std::shared_ptr<BatchContinuation>& then,
                                                  std::unique_ptr<JobBatch> batch) {
  if (!batch || !then) fatal("an empty batch submitted");
  Entry e{std::move(batch), nullptr, 0, then};
  if (queue(e)) return nullptr;
  crypto_batch_run(*e.batch);
  return std::move(e.batch);
}

std::vector<std::unique_ptr<JobBatch>> CryptoPool::take_back(const BatchContinuation& then) {
  std::vector<std::unique_ptr<JobBatch>> mine;
  std::lock_guard l(lock_);
  for (auto it = fifo_.begin(); it != fifo_.end();) {
    if (it->then.get() == &then) {
      mine.push_back(std::move(it->batch));
      it = fifo_.erase(it);
    } else {
      ++it;
    }
  }
  return mine;
}

void CryptoPool::submit(CryptoSlot& slot, std::unique_ptr<JobBatch> batch) {
  if (!batch) fatal("an empty batch submitted");
  Entry e{std::move(batch), slot.completion, slot.batches.size(), nullptr};
  if (!queue(e)) {
    crypto_batch_run(*e.batch);
    slot.batches.push_back(std::move(e.batch));
    return;
  }
  slot.batches.push_back(nullptr);
  ++slot.in_flight;
}

std::vector<std::unique_ptr<JobBatch>> CryptoPool::collect(CryptoSlot& slot) {
  if (slot.in_flight != 0) {
    // Take back what no worker has started and run it here.
    std::vector<Entry> mine;
    {
      std::lock_guard l(lock_);
      for (auto it = fifo_.begin(); it != fifo_.end();) {
        if (it->completion == slot.completion) {
          mine.push_back(std::move(*it));
          it = fifo_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& e : mine) {
      crypto_batch_run(*e.batch);
      slot.batches.at(e.index) = std::move(e.batch);
      --slot.in_flight;
    }
    // Wait for the batches other workers run.
    CryptoCompletion& c = *slot.completion;
    if (slot.in_flight != 0) {
      for (int i = 0; i < kSpinRounds && c.done.load(std::memory_order_acquire) < slot.in_flight;
           ++i)
        cpu_relax();
    }
    std::unique_lock l(c.mu);
    c.cv.wait(l, [&] { return c.done.load(std::memory_order_acquire) >= slot.in_flight; });
    for (auto& [index, batch] : c.results) slot.batches.at(index) = std::move(batch);
    c.results.clear();
    c.done.store(0, std::memory_order_release);
    slot.in_flight = 0;
  }
  for (const auto& b : slot.batches)
    if (!b || !b->ran) fatal("every job of a batch completes before it is handed back");
  return std::exchange(slot.batches, {});
}

size_t CryptoPool::drain(std::chrono::nanoseconds budget, WorkerContext* worker) {
  const auto start = std::chrono::steady_clock::now();
  size_t ran = 0;
  // Registered as draining from the first pop to the last, except while a continuation runs:
  // what a producer queues meanwhile needs no wake-up of its own, since this thread takes it
  // next (a continuation may write for a long while, so it does not count).
  bool registered = false;
  for (;;) {
    Entry e;
    bool more = false;
    {
      std::lock_guard l(lock_);
      if (fifo_.empty()) {
        if (registered) --draining_;
        break;
      }
      e = std::move(fifo_.front());
      fifo_.pop_front();
      more = !fifo_.empty();
      if (e.then && registered) {
        --draining_;
        registered = false;
      } else if (!e.then && !registered) {
        ++draining_;
        registered = true;
      }
    }
    if (more) signal();
    crypto_batch_run(*e.batch);
    if (e.then) {
      e.then->batch_done(std::move(e.batch), worker);
      e.then.reset();
    } else {
      std::lock_guard l(e.completion->mu);
      e.completion->results.emplace_back(e.index, std::move(e.batch));
      e.completion->done.fetch_add(1, std::memory_order_acq_rel);
    }
    if (e.completion) {
      e.completion->cv.notify_all();
      e.completion.reset();
    }
    drained_.fetch_add(1, std::memory_order_relaxed);
    ++ran;
    if (std::chrono::steady_clock::now() - start >= budget) {
      bool left = false;
      {
        std::lock_guard l(lock_);
        if (registered) --draining_;
        left = !fifo_.empty();
      }
      // Producers did not wake anyone for what they queued while this thread drained.
      if (left) signal();
      break;
    }
  }
  return ran;
}

size_t CryptoPool::queued() const {
  std::lock_guard l(lock_);
  return fifo_.size();
}

}  // namespace zq::device
