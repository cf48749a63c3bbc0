// The UAPI server's log targets: the device's own.
#pragma once

#include "device/log_targets.h"

namespace zq::uapi {

using device::kNoiseLog;
using device::kPacketLog;

}  // namespace zq::uapi
