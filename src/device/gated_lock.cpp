#include "device/gated_lock.h"

namespace zq::device {

void GatedLock::lock_shared() {
  std::unique_lock g(gate_mutex_);
  gate_cond_.wait(g, [&] { return !writer_waiting_; });
  rw_.lock_shared();
}

bool GatedLock::writer_waiting() const {
  std::lock_guard g(gate_mutex_);
  return writer_waiting_;
}

void GatedLock::begin_exclusive(const std::function<void()>& trigger_yields,
                                const std::function<void()>& reset_yields) {
  {
    std::unique_lock g(gate_mutex_);
    rw_.unlock_shared();
    gate_cond_.wait(g, [&] { return !writer_waiting_; });
    writer_waiting_ = true;
  }
  // Wake the workers while still counted as a reader, so the notifications cannot outlive us.
  rw_.lock_shared();
  if (trigger_yields) trigger_yields();
  rw_.unlock_shared();
  // Granted once every worker has answered Yield (or ended) and waits at the gate.
  rw_.lock();
  if (reset_yields) reset_yields();
}

void GatedLock::end_exclusive() {
  rw_.unlock();
  rw_.lock_shared();
  {
    std::lock_guard g(gate_mutex_);
    writer_waiting_ = false;
  }
  gate_cond_.notify_all();
}

}  // namespace zq::device
