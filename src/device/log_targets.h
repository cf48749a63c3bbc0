// The device's log targets. A leaf: any group of the device may include it.
#pragma once

#include "tunnel/log_targets.h"

namespace zq::device {

using tunnel::kNoiseLog;
inline constexpr const char* kPacketLog = "quor::net::packet";
inline constexpr const char* kDiscoLog = "quor::net::disco";
inline constexpr const char* kTunLog = "quor::net::tun";
inline constexpr const char* kRoamLog = "quor::net::roam";
inline constexpr const char* kHandlersLog = "quorvelle_quantum::device::handlers";
inline constexpr const char* kTxBatchLog = "quorvelle_quantum::device::handlers::tx_batch";
inline constexpr const char* kHandlersIfaceLog = "quorvelle_quantum::device::handlers::iface";

}  // namespace zq::device
