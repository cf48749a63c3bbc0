// The start of the outgoing data path: the read handler of a TUN queue. It reads what the host
// routed into the tunnel interface (at most 100 frames a wake; frames with the virtio-net
// header are split into their segments), finds each packet's peer by longest prefix, seals the
// packets with the peer's tunnel and sends them in per-peer transmit batches of up to 64
// datagrams. The first packet for a peer without a session starts its handshake and waits in
// the tunnel's queue.
//
// Locks: at most one peer lock at a time (the batch's peer), never across a read from the
// queue, and released before a batch leaves; so two workers that forward in opposite
// directions can never deadlock on each other's peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/ip_address.h"
#include "device/runtime/event_poll.h"

namespace zq::device {

class Device;
class Peer;
struct TunQueue;
struct WorkerContext;

// The handler: Continue after a normal wake, Exit after a fatal read error (written to
// standard error).
LoopAction handle_iface_read(WorkerContext& ctx, TunQueue& queue);

}  // namespace zq::device
