// The session world's holder of the carrier runtime (started by start_qlink, qlink.h).
#pragma once

#include <memory>
#include <optional>

#include "carrier/qlink_runtime.h"
#include "device/record/device.h"

namespace zq::agent {

// The running carrier runtime, if any, and the device it drives (none before the device exists).
struct QlinkSlot {
  std::optional<carrier::QlinkRuntime> runtime;
  std::shared_ptr<device::Device> device;
  bool running() const { return runtime.has_value(); }
  // Stops the runtime (its thread has ended on return); harmless without one.
  void stop();
};

}  // namespace zq::agent
