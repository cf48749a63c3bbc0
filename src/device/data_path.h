// Installs the device's data path: the TUN read handler, the UDP receive handler and the 250 ms
// tick. One call per device.
#pragma once

#include <tl/expected.hpp>

#include "device/device_error.h"

namespace zq::device {

class Device;

// Device creation calls it (DeviceConfig::prepare) after the device record and its shared event
// queue exist and before the TUN reader, the listeners and the workers are set up: the handlers
// the readers will be registered with, and the tick timer on the shared queue.
tl::expected<void, DeviceError> install_data_path(Device& device);

}  // namespace zq::device
