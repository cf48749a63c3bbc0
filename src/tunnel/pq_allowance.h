// The device-wide allowance for post-quantum encapsulations, shared by every tunnel of a device,
// and the device-wide counts of completed exchanges and of refusals sent.
//
// The allowance protects the responder's CPU from peers that keep sending fresh keys: credit
// grows by 1000 per elapsed nanosecond up to 2·10^12 and starts full; an encapsulation costs
// 10^9. That allows a burst of 2,000 and 1,000 a second after it.
//
// Threading: try_take runs under the allowance's own lock; the counts are atomics. Callers hold
// a peer's lock, never two allowances at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"

namespace zq::tunnel {

class PqAllowance {
 public:
  static constexpr uint64_t kCreditPerNs = 1000;
  static constexpr uint64_t kCap = 2'000'000'000'000;
  static constexpr uint64_t kCost = 1'000'000'000;

  // Takes the cost of one encapsulation at `now`; false (nothing taken) without enough credit.
  // The arithmetic saturates: an idle period of any length refills to the cap, and a clock
  // reading earlier than the last one adds nothing.
  bool try_take(BootTime now);
  // The credit as it stands after the last call (tests and the benchmark).
  uint64_t credit() const;

  void count_exchange() { exchanges_.fetch_add(1, std::memory_order_relaxed); }
  void count_refusal() { refusals_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t exchanges() const { return exchanges_.load(std::memory_order_relaxed); }
  uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mu_;
  std::optional<BootTime> last_;
  uint64_t credit_ = kCap;
  std::atomic<uint64_t> exchanges_{0};
  std::atomic<uint64_t> refusals_{0};
};

}  // namespace zq::tunnel
