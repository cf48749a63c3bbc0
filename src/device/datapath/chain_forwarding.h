// What a node does with multihop chain traffic: frames a neighbour forwarded to it (checked,
// passed on toward the exit or back toward the client, or ended here), and its own packets that
// go into its local chain.
//
// Every node runs the same code; its role in a chain follows from where its own session key
// stands in the chain's hop list: outside it a client, at position 0 the entry, at the last
// position the exit, in between a relay.
//
// Locks: a frame arrives under the sender's peer lock. It is copied into the worker's chain
// buffer and the sender's lock is let go before any other peer's lock is taken, and taken again
// before returning, so a thread never holds two peer locks: two workers forwarding in opposite
// directions through one hop cannot wait on each other. The receive pipeline's batched form
// keeps the frames for other peers in an outbox instead, sent once the sender's lock is let go
// (or in a gap of it when the box is full). The exit ledger table and the chain-idle marker have
// their own locks, held only for an update.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/ip_address.h"
#include "device/io/tun_offload.h"

namespace zq::device {

class Device;
class Peer;
class ChainOutbox;
class DeviceIo;
struct Chain;

// The worker's buffers and sinks the chain code works with.
struct ChainWorkspace {
  Device* device = nullptr;
  std::span<uint8_t> chain_buffer;  // a received frame is copied here first
  std::span<uint8_t> seal_buffer;   // sealed messages for the next hop
  TunSink tun;  // the exit's egress: the device's main TUN queue (without io: `io`'s calls)
  DeviceIo* io = nullptr;  // the worker's system calls (set before use)
};

// A forwarding frame from `sender` (whose lock the caller holds, and holds again on return).
// The TUN write batch must have been flushed. Drops are logged at TRACE "chain ingress drop"
// with the chain id and the reason.
void chain_ingress(ChainWorkspace& ws, Peer& sender, uint32_t chain_id,
                   std::span<const uint8_t> frame, BootTime now);

// The same checks, in the same order, for a frame of a receive batch (`frame` lies in the
// batch's buffers; the sender's lock is held, and held again on return). A frame that goes on
// toward another peer is copied into `out`, which the caller sends once it lets the sender's
// lock go; when `out` is full it is sent first, in a gap of the sender's lock. At the exit the
// packet's checks and records are done here and the packet is returned (a view into `frame`)
// for the caller to write to the TUN device in order with the batch's other packets; anything
// else returns an empty span.
std::span<uint8_t> chain_ingress_batched(ChainWorkspace& ws, Peer& sender, uint32_t chain_id,
                                         std::span<uint8_t> frame, ChainOutbox& out, BootTime now);

// The exit's end of a client packet (the payload after the frame header): its source checked
// (against the sender itself when `from_client`), counted in the exit ledger, written to the TUN
// device. No peer lock is held.
void chain_exit_terminus(ChainWorkspace& ws, const Peer& sender, uint32_t chain_id,
                         std::span<const uint8_t> payload, bool from_client, BootTime now);

// The entry's end of the reverse direction: a reply packet goes to the client that owns its
// destination, a chain ledger becomes a ledger for the client it names. No peer lock is held.
void chain_reverse_at_entry(ChainWorkspace& ws, const Peer& sender, uint32_t chain_id,
                            std::span<uint8_t> payload, BootTime now);

// A packet of this node's own traffic framed for the local chain (no peer lock held): the next
// hop and the frame (in the workspace's chain buffer, valid until its next use), or none after
// a logged drop. At the exit, a reply to a known client is counted in its exit ledger entry.
struct ChainOutboundFrame {
  std::shared_ptr<Peer> next;
  std::span<uint8_t> frame;
};
std::optional<ChainOutboundFrame> frame_for_chain(ChainWorkspace& ws, const Chain& chain,
                                                  std::span<const uint8_t> packet,
                                                  const IpAddress& destination, BootTime now);

// The TUN read path's chain step for one packet of this node's own traffic (no peer lock held):
// the packet is framed for the local chain and sealed to the next hop, or dropped with a log
// line. At the exit, a reply to a known client is counted in its exit ledger entry.
void chain_outbound(ChainWorkspace& ws, const Chain& chain, std::span<const uint8_t> packet,
                    const IpAddress& destination, BootTime now);

// Whether this node is the one hop of a one-hop chain: it is entry and exit at once, and its
// own traffic goes to its clients directly, as their own peer, not into the chain.
bool sole_hop_of(const Chain& chain, const Device& device);

}  // namespace zq::device
