// Installs the device's data path: the TUN read handler, the UDP receive handler and the 250 ms
// tick. One call per device.
#pragma once

#include <tl/expected.hpp>

#include "device/runtime/device_error.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

class Device;
struct WorkerContext;

// Device creation calls it (DeviceConfig::prepare) after the device record and its shared event
// queue exist and before the TUN reader, the listeners and the workers are set up: the handlers
// the readers will be registered with, and the tick timer on the shared queue.
tl::expected<void, DeviceError> install_data_path(Device& device);

// The hooks rotation calls upward (record/device_hooks.h): the read handler of its flow
// sockets, the send plan for a challenge on the listener and the roads' carrier question.
// install_data_path installs them with the handlers.
void install_device_hooks(Device& device);

// The crypto drain handler of the crypto eventfd: consumes the wake-up and runs queued
// batches for up to 500 microseconds, passing the wake-up on while more remain.
LoopAction handle_crypto_drain(WorkerContext& ctx);

}  // namespace zq::device
