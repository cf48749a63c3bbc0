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
#include "device/runtime/device_io.h"

namespace zq::device {

class Device;
class Peer;

// Who says the network changed: the host (its word is carried out) or the device's own guess
// (held back by the guess backoff), and the interface it named, which is only logged.
struct LinkChangeNotice {
  bool from_host = false;
  std::optional<uint32_t> ifindex;

  static LinkChangeNotice guessed() { return LinkChangeNotice{false, std::nullopt}; }
  static LinkChangeNotice host_word(std::optional<uint32_t> ifindex = std::nullopt) {
    return LinkChangeNotice{true, ifindex};
  }
  static LinkChangeNotice of(bool from_host) { return from_host ? host_word() : guessed(); }
};

// The device must be held exclusively. Returns 0 (a merged change included) or 98 when the
// listeners could not be bound again after five attempts; the old listeners and every peer are
// then left as they were. The revived peers' initiations and the roads' probes leave through
// `io`: a worker's seam, or the kernel for the host's word.
uint32_t handle_link_change(Device& device, const LinkChangeNotice& change, BootTime now,
                            DeviceIo& io);

// The link change's work on one peer's roads (none: nothing): sync, the reset, then a new
// search at once or, for a set idle by the 45 s rule, at the next outgoing data; one step and
// the drain. The caller holds the read side and the peer's lock.
void roam_peer_roads(Device& device, Peer& peer, BootTime now, DeviceIo& io);

}  // namespace zq::device
