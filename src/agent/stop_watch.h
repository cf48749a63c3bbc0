// A thread that looks at the tunnel device's stop every 100 ms and, the first time it finds it,
// runs one action: the agent's waits and calls in flight cannot see a signal taken by the device's
// event loop, and a service manager kills what does not end soon after its SIGTERM (leaving the
// sockets behind). A watch whose thread the system refused logs it and watches nothing: the
// start-up's and the loop's own waits still look at the stop between their slices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "agent/agent_io.h"
#include "base/named_thread.h"

namespace zq::agent {

class DeviceStopWatch {
 public:
  // With no `stopped`, nothing is watched. `on_stop` runs at most once, on the watch's thread
  // ("zq-stop-watch", started through `io`), never after the destructor has returned.
  DeviceStopWatch(const AgentIo& io, std::function<bool()> stopped, std::function<void()> on_stop,
                  std::chrono::milliseconds every = std::chrono::milliseconds(100));
  ~DeviceStopWatch();
  DeviceStopWatch(const DeviceStopWatch&) = delete;
  DeviceStopWatch& operator=(const DeviceStopWatch&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  NamedThread thread_;
};

}  // namespace zq::agent
