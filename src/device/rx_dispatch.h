// The second half of receiving: one datagram that already has its peer (whose lock the caller
// holds) goes through the peer's tunnel, and the tunnel's answer is acted on: a reply is sent,
// a decrypted packet passes the inner-source check and is written to the TUN device, a path
// challenge is answered; then the peer's endpoint is learned from where the datagram came.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/clock.h"
#include "device/ip_address.h"
#include "device/rx_checks.h"
#include "device/send_fallback.h"
#include "device/socket_address.h"
#include "device/tun_offload.h"
#include "tunnel/tunnel_result.h"

namespace zq::device {

class Device;
class Peer;
struct Route;
template <typename V>
class IpPrefixTable;

// The last verdict of the inner-source check: a run of packets from one peer and one source
// costs one comparison instead of a prefix lookup.
struct InnerSourceCache {
  const void* routing = nullptr;  // the routing snapshot the verdict was made with
  const Peer* peer = nullptr;
  IpAddress source;
  bool mesh_identity = false;
  std::optional<bool> accepted;
};

// What one wake of a receive handler hands to every datagram.
struct RxContext {
  Device* device = nullptr;
  int socket = -1;                        // the receiving socket (replies without a live path)
  std::optional<SocketAddr> local;        // the listener's local address
  std::span<uint8_t> reply;               // the worker's reply buffer
  GroSlot* tun_batch = nullptr;           // the worker's TUN write batch
  TunSink tun_sink;
  InnerSourceCache* inner_cache = nullptr;
  bool mesh_listener = false;
  bool connected = false;  // a peer's connected socket: replies carry no destination
  SendSys* sys = nullptr;  // null: the kernel's calls
};

// Whether a decrypted packet from `peer` with inner source `source` may enter: the longest
// prefix owning the source must belong to this peer, and with a mesh identity a source inside
// the mesh range must be owned through a mesh entry at least as long as the mesh prefix. A
// refusal is counted in "peer_src_spoofed" by the caller.
bool inner_source_allowed(const IpPrefixTable<Route>& routing, const Peer& peer,
                          const IpAddress& source, bool mesh_identity);

// Hands a decrypted packet on: the inner-source check (dropped and counted when it fails),
// then the TUN write batch. Peer lock held.
void deliver_packet(RxContext& ctx, const Peer& peer, std::span<uint8_t> packet, bool v6);

// Runs the peer's tunnel on one datagram (header already checked and unmasked) and acts on the
// result. Peer lock held. Returns the tunnel's result kind.
tunnel::TunnelResult::Kind handle_received_datagram(RxContext& ctx, Peer& peer,
                                                    const SocketAddr& source,
                                                    std::span<uint8_t> datagram, MessageKind kind,
                                                    bool masked, BootTime now);

}  // namespace zq::device
