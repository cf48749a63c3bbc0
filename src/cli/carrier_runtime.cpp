#include "cli/carrier_runtime.h"

#include <chrono>

namespace zq::cli {

void join_thread(device::WorkerThread& thread) {
  if (thread.joinable()) thread.join();
}

tl::expected<std::unique_ptr<QlinkRuntime>, std::string> start_qlink_runtime(
    const std::string& /*hop_public_key_b64*/) {
  return tl::make_unexpected(std::string(kCarrierNotAvailable));
}

void stop_qlink_runtime(std::unique_ptr<QlinkRuntime> runtime) { runtime.reset(); }

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace zq::cli
