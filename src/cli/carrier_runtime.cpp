/*
 * Implements the build's stub carrier runtime: joining worker threads, and a start that always
 * fails with kCarrierNotAvailable.
 */
#include "cli/carrier_runtime.h"

namespace zq::cli {

void join_thread(device::WorkerThread& thread) {
  if (thread.joinable()) thread.join();
}

tl::expected<std::unique_ptr<QlinkRuntime>, std::string> start_qlink_runtime(
    const std::string& /*hop_public_key_b64*/) {
  return tl::make_unexpected(std::string(kCarrierNotAvailable));
}

}  // namespace zq::cli
