// Roaming: the device's one reaction to a change of the network under it (a new address, another
// uplink, an interface that came back). Every UDP listener is bound anew, the mesh pair reopened,
// and every peer with an address gets a fresh handshake initiation at once, so that sessions
// move to the new path without waiting for their timers. The host announces a change with the
// UAPI "roam" key; the device notices one itself when its tick's sends fail for lack of a route.
// Changes within a second of each other are merged.
#pragma once

#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace zq::device {

class Device;

// The device must be held exclusively. `ifindex` is only logged. Returns 0 (a merged change
// included) or 98 when the listeners could not be bound again after five attempts; the old
// listeners and every peer are then left as they were.
uint32_t handle_link_change(Device& device, std::optional<uint32_t> ifindex, bool host,
                            BootTime now);

}  // namespace zq::device
