#include "agent/stop_watch.h"

#include <utility>

#include "agent/log_targets.h"
#include "base/log.h"

namespace zq::agent {

DeviceStopWatch::DeviceStopWatch(const AgentIo& io, std::function<bool()> stopped,
                                 std::function<void()> on_stop, std::chrono::milliseconds every) {
  if (!stopped || !on_stop) return;
  auto spawned = io.spawn(
      "zq-stop-watch", [this, stopped = std::move(stopped), on_stop = std::move(on_stop), every] {
        std::unique_lock<std::mutex> lock(mu_);
        while (!done_) {
          if (stopped()) {
            // Unlocked, so that an action that waits on something the destructor's caller holds
            // cannot deadlock against the join: the destructor only ever waits for this thread.
            lock.unlock();
            on_stop();
            return;
          }
          cv_.wait_for(lock, every);
        }
      });
  if (!spawned) {
    ZQ_LOG(Warn, kUpTarget, "could not start the device stop watch",
           {"error", spawned.error().to_string()});
    return;
  }
  thread_ = std::move(*spawned);
}

DeviceStopWatch::~DeviceStopWatch() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zq::agent
