// The second half of receiving: one datagram that already has its peer (whose lock the caller
// holds) goes through the peer's tunnel, and the tunnel's answer is acted on: a reply is sent,
// a decrypted packet passes the inner-source check and is written to the TUN device, a path
// challenge is answered; then the peer's endpoint is learned from where the datagram came.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/socket_address.h"
#include "device/datapath/rx_checks.h"
#include "device/io/batched_send.h"
#include "device/io/tun_offload.h"
#include "device/record/mesh_filter.h"
#include "tunnel/tunnel_result.h"

namespace zq::device {

class ChainOutbox;
class Device;
class Peer;

// What one wake of a receive handler hands to every datagram.
struct RxContext {
  Device* device = nullptr;
  int socket = -1;                  // the receiving socket (replies without a live path)
  std::optional<SocketAddr> local;  // the listener's local address
  std::span<uint8_t> reply;         // the worker's reply buffer
  std::span<uint8_t> chain_buffer;  // the worker's chain buffer (forwarded frames)
  // When set, chain frames for other peers are kept here, and the caller sends them once it lets
  // the sender's lock go (ChainOutbox::send); unset, each leaves at once.
  ChainOutbox* chain_out = nullptr;
  GroSlot* tun_batch = nullptr;  // the worker's TUN write batch
  // When set, packets for the TUN are kept here (views into the caller's buffers) rather than
  // written, so that the caller writes them after it lets the peer's lock go.
  std::vector<std::span<uint8_t>>* deferred_tun = nullptr;
  TunSink tun_sink;
  InnerSourceCache* inner_cache = nullptr;
  bool mesh_listener = false;
  bool connected = false;  // a peer's connected socket: replies carry no destination
  DeviceIo* io = nullptr;  // the worker's system calls and clock (set before any datagram)
  // The token of a challenge answer that no probe and no MTU ladder slot took, for port rotation
  // (set per datagram by handle_tunnel_result).
  std::optional<uint32_t> unclaimed_answer;
};

// Whether the peer's datagrams travel a rotation flow, which puts its replies on the live path and
// keeps its data messages out of the crypto batches: the peer's flow record is not empty.
bool rotation_flow_active(const Peer& peer);

// Hands a decrypted packet on: the mesh ingress filter (a peer may only send from the
// addresses it publishes; a spoofed source is dropped and counted in "peer_src_spoofed"),
// then the TUN write batch. Peer lock held.
void deliver_packet(RxContext& ctx, const Peer& peer, std::span<uint8_t> packet, bool v6);

// Writes the packets kept in ctx.deferred_tun, in order, through the TUN write batch.
void write_deferred_packets(RxContext& ctx);

// Runs the peer's tunnel on one datagram (header already checked and unmasked) and acts on the
// result. Peer lock held. Returns the tunnel's result kind.
tunnel::TunnelResult::Kind handle_received_datagram(RxContext& ctx, Peer& peer,
                                                    const SocketAddr& source,
                                                    std::span<uint8_t> datagram, MessageKind kind,
                                                    bool masked, BootTime now);

// Acts on what the peer's tunnel made of one datagram from `source` (a message handled inline,
// or a data message opened by a crypto job and finished by the tunnel): replies, delivery,
// path challenges, endpoint learning and the path state. Peer lock held. Returns r.kind.
tunnel::TunnelResult::Kind handle_tunnel_result(RxContext& ctx, Peer& peer,
                                                const SocketAddr& source, MessageKind kind,
                                                tunnel::TunnelResult r, BootTime now);

}  // namespace zq::device
