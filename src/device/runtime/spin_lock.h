// The device's small locks: one byte, taken by compare-and-swap; a waiter spins a few rounds
// and then sleeps until the holder releases it. Meets the Lockable requirements, so it works
// with std::lock_guard and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq::device {

class SpinLock {
 public:
  void lock() noexcept {
    for (;;) {
      for (int i = 0; i < kSpins; ++i) {
        uint8_t expected = 0;
        if (state_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed))
          return;
      }
      // Mark the lock contended and sleep until a release wakes us.
      uint8_t prev = state_.exchange(2, std::memory_order_acquire);
      if (prev == 0) return;  // it was free after all; we hold it (marked contended)
      state_.wait(2, std::memory_order_relaxed);
    }
  }
  bool try_lock() noexcept {
    uint8_t expected = 0;
    return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_all();
  }

 private:
  static constexpr int kSpins = 64;
  std::atomic<uint8_t> state_{0};  // 0 free, 1 held, 2 held with sleepers
};

}  // namespace zq::device
