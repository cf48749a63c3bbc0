// The driver's state, for the driver's own files and its tests; everyone else goes through the
// functions of driver.h. Taken under the driver mutex.
#pragma once

#include "engine_host/driver.h"

namespace zq::engine_host {

struct DriverInternals {
  static DriverState& state(EngineDriver& driver) { return driver.state; }
};

}  // namespace zq::engine_host
