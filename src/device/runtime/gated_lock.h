// The device lock: a gate {mutex, writer-waiting flag, condition variable} in front of a
// read-write lock. Workers hold the read side for as long as they run; a writer raises the flag
// (new readers then wait at the gate), asks every worker to yield through the yield notifiers,
// and takes the write lock once they have let go. One writer at a time; a second one waits at
// the gate after giving up its own read side, so two workers that both turn writer do not
// deadlock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace zq::device {

class GatedLock {
 public:
  // Read through the gate: waits while a writer is waiting or working.
  void lock_shared();
  void unlock_shared() { rw_.unlock_shared(); }

  // The writer protocol, entered from a held read side. `trigger_yields` wakes every worker so
  // that it answers Yield; `reset_yields` clears those notifications once the write lock is
  // held. On return the caller holds the device exclusively.
  void begin_exclusive(const std::function<void()>& trigger_yields,
                       const std::function<void()>& reset_yields);
  // Leaves the writer protocol; the caller holds the read side again, as before.
  void end_exclusive();

  bool writer_waiting() const;
  // How many exclusive holds have begun: a holder of the read side that prepared work before
  // its own hold sees by the count whether another writer came in between.
  uint64_t exclusive_count() const { return exclusive_count_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex gate_mutex_;
  std::atomic<bool> writer_waiting_{false};  // changed under gate_mutex_; read freely
  std::condition_variable gate_cond_;
  std::shared_mutex rw_;
  std::atomic<uint64_t> exclusive_count_{0};
};

// Holds the read side (taken through the gate) for a scope.
class ReadSide {
 public:
  explicit ReadSide(GatedLock& l) : lock_(l) { lock_.lock_shared(); }
  ~ReadSide() { lock_.unlock_shared(); }
  ReadSide(const ReadSide&) = delete;
  ReadSide& operator=(const ReadSide&) = delete;

 private:
  GatedLock& lock_;
};

// The writer protocol for a scope; the read side must be held around it.
class ExclusiveSection {
 public:
  ExclusiveSection(GatedLock& l, const std::function<void()>& trigger_yields,
                   const std::function<void()>& reset_yields)
      : lock_(l) {
    lock_.begin_exclusive(trigger_yields, reset_yields);
  }
  ~ExclusiveSection() { lock_.end_exclusive(); }
  ExclusiveSection(const ExclusiveSection&) = delete;
  ExclusiveSection& operator=(const ExclusiveSection&) = delete;

 private:
  GatedLock& lock_;
};

}  // namespace zq::device
