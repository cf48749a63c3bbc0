#include "device/runtime/gated_lock.h"

namespace zq::device {

void GatedLock::lock_shared() {
  std::unique_lock g(gate_mutex_);
  gate_cond_.wait(g, [&] { return !writer_waiting_; });
  rw_.lock_shared();
}

bool GatedLock::writer_waiting() const { return writer_waiting_.load(); }

void GatedLock::begin_exclusive(const std::function<void()>& trigger_yields,
                                const std::function<void()>& reset_yields) {
  // The gate mutex is only ever taken before the read-write lock, never while holding it.
  rw_.unlock_shared();
  {
    std::unique_lock g(gate_mutex_);
    gate_cond_.wait(g, [&] { return !writer_waiting_; });
    writer_waiting_ = true;
  }
  // Wake the workers while still counted as a reader, so the notifications cannot outlive us.
  rw_.lock_shared();
  if (trigger_yields) trigger_yields();
  rw_.unlock_shared();
  // Granted once every worker has answered Yield (or ended) and waits at the gate.
  rw_.lock();
  exclusive_count_.fetch_add(1, std::memory_order_acq_rel);
  if (reset_yields) reset_yields();
}

void GatedLock::end_exclusive() {
  rw_.unlock();
  {
    std::lock_guard g(gate_mutex_);
    writer_waiting_ = false;
  }
  gate_cond_.notify_all();
  // Back to the read side the writer held before; should another writer have come first, this
  // waits for it like any reader.
  rw_.lock_shared();
}

}  // namespace zq::device
