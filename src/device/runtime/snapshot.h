// A value published whole: readers load the current snapshot without taking a lock and keep it
// for as long as they work with it; a writer builds a new one and swaps it in. The old one is
// freed when its last reader lets go.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define ZQ_SNAPSHOT_LOCKED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_SNAPSHOT_LOCKED 1
#endif
#endif

namespace zq::device {

template <typename T>
class Snapshot {
 public:
  Snapshot() : current_(std::make_shared<const T>()) {}
  explicit Snapshot(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}

#ifndef ZQ_SNAPSHOT_LOCKED
  std::shared_ptr<const T> load() const { return current_.load(std::memory_order_acquire); }
  void publish(std::shared_ptr<const T> next) {
    current_.store(std::move(next), std::memory_order_release);
  }
#else
  // Under ThreadSanitizer: the library's atomic shared pointer releases its internal lock with a
  // relaxed store after a load, which the sanitizer reports as a race with the next store. A
  // mutex gives the same ordering in a form the sanitizer follows.
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return current_;
  }
  void publish(std::shared_ptr<const T> next) {
    std::shared_ptr<const T> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(current_, std::move(next));
    }
  }
#endif
  void publish(T next) { publish(std::make_shared<const T>(std::move(next))); }

 private:
#ifndef ZQ_SNAPSHOT_LOCKED
  std::atomic<std::shared_ptr<const T>> current_;
#else
  mutable std::mutex mu_;
  std::shared_ptr<const T> current_;
#endif
};

}  // namespace zq::device
