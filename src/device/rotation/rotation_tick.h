// The rotation work of the device's 250 ms tick and of a handshake response: the thin parts
// that observe the peer, step its rotation record and carry out what the step decided. Both run
// under the peer's lock.
#pragma once

#include "base/clock.h"

namespace zq::device {

class Device;
class Peer;

// One tick of the peer's rotation (not called while its MTU ladder runs). `now` is the boot
// clock and `mono_now` the monotonic clock, read together, so a host suspend shows as the boot
// clock running ahead.
void rotation_tick(Device& device, Peer& peer, BootTime now, MonoTime mono_now);

}  // namespace zq::device
