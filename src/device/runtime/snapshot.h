// A value published whole: readers load the current snapshot without taking a lock and keep it
// for as long as they work with it; a writer builds a new one and swaps it in. The old one is
// freed when its last reader lets go.
#pragma once

#include <atomic>
#include <memory>

namespace zq::device {

template <typename T>
class Snapshot {
 public:
  Snapshot() : current_(std::make_shared<const T>()) {}
  explicit Snapshot(std::shared_ptr<const T> initial) : current_(std::move(initial)) {}

  std::shared_ptr<const T> load() const { return current_.load(std::memory_order_acquire); }
  void publish(std::shared_ptr<const T> next) {
    current_.store(std::move(next), std::memory_order_release);
  }
  void publish(T next) { publish(std::make_shared<const T>(std::move(next))); }

 private:
  std::atomic<std::shared_ptr<const T>> current_;
};

}  // namespace zq::device
