// Threads that carry a name (as `ps` and a debugger show it) and a stack size of their own. A
// spawn that fails is an error the caller handles, not the end of the process: the carrier's
// threads, for one, fall back to running without the road they would have served.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tl/expected.hpp>

#include "base/io_error.h"

namespace zq {

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& o) noexcept : tid_(o.tid_), joinable_(o.joinable_) {
    o.joinable_ = false;
  }
  NamedThread& operator=(NamedThread&& o) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Detaches a thread nobody joined.
  ~NamedThread();

  bool joinable() const { return joinable_; }
  // Waits for the thread; does nothing when it was joined already or never started.
  void join();

 private:
  friend tl::expected<NamedThread, IoError> spawn_named_thread(std::string, size_t,
                                                               std::function<void()>);
  pthread_t tid_{};
  bool joinable_ = false;
};

// Starts `body` on a thread named `name` (cut to the 15 bytes the kernel keeps; empty keeps the
// inherited name) with a stack of `stack_bytes` (0: the system's default). A handle dropped
// without a join detaches the thread. The error carries the kind of pthread_create's answer.
tl::expected<NamedThread, IoError> spawn_named_thread(std::string name, size_t stack_bytes,
                                                      std::function<void()> body);

// spawn_named_thread's signature, for code that lets tests inject a failed spawn.
using ThreadSpawner = std::function<tl::expected<NamedThread, IoError>(
    std::string name, size_t stack_bytes, std::function<void()> body)>;

}  // namespace zq
