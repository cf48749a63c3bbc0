// The carrier runtime as the stand-alone commands see it. This build has no carrier roads: a
// runtime never starts, and asking for one says so plainly instead of pretending that a peer is
// reachable over a road that does not exist. What remains is the part `run` needs in every
// build: waiting for the tunnel device's worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "device/runtime/worker_loop.h"

namespace zq::cli {

// Waits for a worker thread to end. A worker that dies by an escaped exception has already
// ended the process (std::terminate), which is how a thread that terminates unexpectedly stops
// it. Joining a thread that was already joined or never started does nothing.
void join_thread(device::WorkerThread& thread);

// A running carrier runtime. None can exist in this build; the type is here so that callers
// written against it compile and handle its absence.
class QlinkRuntime {
 public:
  QlinkRuntime(const QlinkRuntime&) = delete;
  QlinkRuntime& operator=(const QlinkRuntime&) = delete;

 private:
  QlinkRuntime() = default;
};

// The error every start reports in this build.
inline constexpr const char* kCarrierNotAvailable =
    "carrier runtime not available: this build has no carrier roads";

// Starts the carrier runtime for the exit hop whose public key is `hop_public_key_b64`. Always
// fails here with kCarrierNotAvailable; nothing is started and nothing is left behind.
tl::expected<std::unique_ptr<QlinkRuntime>, std::string> start_qlink_runtime(
    const std::string& hop_public_key_b64);

}  // namespace zq::cli
