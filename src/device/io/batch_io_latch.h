// The switch from batched datagram calls (sendmmsg, recvmmsg) to one call per datagram. A kernel
// without the batched call, or a filter that refuses it, sets the switch; it then holds for 60 s
// of the boot clock and lets the batched call be tried again. Setting is process-wide and counts
// "batch_io_disabled" once per period, however many workers hit the refusal together.
#pragma once

#include <atomic>
#include <cstdint>

namespace zq::device {

class BatchIoLatch {
 public:
  static constexpr int64_t kHoldSeconds = 60;

  // `flag` is the switch others read or clear (a new socket clears the send one).
  explicit BatchIoLatch(std::atomic<bool>& flag) : flag_(flag) {}
  BatchIoLatch(const BatchIoLatch&) = delete;
  BatchIoLatch& operator=(const BatchIoLatch&) = delete;

  // Times are whole seconds of the boot clock (DeviceIo::now_seconds).
  void set(int64_t now_s);
  // Whether it holds at `now_s`; clears the switch once the hold has passed.
  bool active(int64_t now_s);

 private:
  std::atomic<bool>& flag_;
  std::atomic<int64_t> since_{0};
};

}  // namespace zq::device
