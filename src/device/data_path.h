// Installs the device's data path: the TUN read handler, the UDP receive handler and the 250 ms
// tick. One call per device.
#pragma once

#include <tl/expected.hpp>

#include "device/device_error.h"

namespace zq::device {

class Device;

// For device creation, after the device record and its shared event queue exist and before the
// TUN reader, the listeners and the workers are set up: the handlers the readers will be
// registered with, and the tick timer on the shared queue.
tl::expected<void, DeviceError> install_data_path(Device& device);

// For a device that is already running (its readers registered with the stand-in handlers):
// takes the device exclusively and registers the TUN queue and every UDP listener again with
// the data path's handlers, then starts the tick. Must not be called from a worker. A worker
// that opened a TUN queue of its own keeps the handler it started with.
tl::expected<void, DeviceError> attach_data_path(Device& device);

}  // namespace zq::device
