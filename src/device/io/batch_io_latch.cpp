#include "device/io/batch_io_latch.h"

#include "device/runtime/process_counters.h"

namespace zq::device {

void BatchIoLatch::set(int64_t now_s) {
  if (flag_.load(std::memory_order_acquire)) return;
  // The time goes first: a reader that sees the switch must see its time, or it would take the
  // hold for expired at once and flip back and forth.
  since_.store(now_s, std::memory_order_release);
  if (!flag_.exchange(true, std::memory_order_acq_rel))
    process_counters().batch_io_disabled.fetch_add(1, std::memory_order_relaxed);
}

bool BatchIoLatch::active(int64_t now_s) {
  if (!flag_.load(std::memory_order_acquire)) return false;
  if (now_s - since_.load(std::memory_order_acquire) < kHoldSeconds) return true;
  flag_.store(false, std::memory_order_release);
  return false;
}

}  // namespace zq::device
