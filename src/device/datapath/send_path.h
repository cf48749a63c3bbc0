// The device's send path: every datagram for a peer leaves here, and where it goes is decided in
// one place, plan_send, for every sender (the TUN read path's batches and single packets, the
// replies and queue drains of the receive path, the tick, the MTU ladder, link changes and the
// liveness probe). The plan names the socket and the destination, or the peer's connected
// socket, and the copy a road on trial asks for; roads and port rotation are the two hooks it
// calls. send_to_peer and flush_peer_tx_batch carry a plan out for one datagram and for a batch.
//
// Locks: plan_send and send_to_peer run under the peer's lock (the caller holds it);
// flush_peer_tx_batch takes the peer's lock itself, so its caller must hold no peer lock. The
// endpoint's write lock is taken only around a send on the peer's connected socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/socket_address.h"
#include "device/io/batched_send.h"
#include "device/io/tx_batch.h"
#include "device/log_targets.h"
#include "device/runtime/device_io.h"
#include "tunnel/tunnel_error.h"

namespace zq::device {

class Device;
class Peer;

// What one send to a peer carries and where it is logged when the peer has no address.
struct SendRequest {
  DatagramClass cls = DatagramClass::Other;
  size_t count = 1;  // datagrams in the send (a batch's count)
  // Set: this destination instead of the peer's own address (the direct recovery probe of a
  // relayed peer); the connected socket is then never used.
  std::optional<SocketAddr> to;
  // The log target of "No endpoint"; null: not logged.
  const char* no_endpoint_target = kHandlersLog;
};

// Where a send goes, decided once.
struct SendPlan {
  // The peer has no address at all (and no road set): "No endpoint".
  bool no_endpoint = false;
  // The peer's connected socket (no destination): the sender takes the endpoint lock and falls
  // back to `address` through the hooks when the socket went away meanwhile.
  bool pinned = false;
  std::optional<SocketAddr> address;  // the resolved address (for a road set, only a hint)
  // The socket and destination; none while nothing is open (no road, no listener of the
  // family): the datagram is not sent and the tunnel's timers retry.
  std::optional<SendTarget> target;
  // A copy for the road on trial (the road scheduler asked for it on this send).
  std::optional<SendTarget> duplicate;
};

// The one send rule. A peer with a road set goes where its road scheduler polls (the roads
// hook), with the trial's copy. Otherwise the address is the relay endpoint while on the relay
// path, else the endpoint, else the relay endpoint (none at all: no_endpoint); on the direct
// path without a rotation flow the peer's connected socket serves when it has one; any other
// send asks port rotation (the rotation hook) for the flow or listener. Peer lock held.
SendPlan plan_send(Device& device, Peer& peer, const SendRequest& request, DeviceIo& io,
                   BootTime now);

// Where a batch or a single datagram of this peer is resolved to (peer lock held).
SendAddress peer_send_address(const Peer& peer);

// The address to send to: the current road's address when a road is current; with a road set
// otherwise the endpoint, else the relay endpoint; without one the relay endpoint while on the
// relay path, else the endpoint, else the relay endpoint.
std::optional<SocketAddr> peer_effective_endpoint(const Peer& peer);

// The class a single datagram takes from the tunnel's last written message type.
DatagramClass class_of_last_sent(const Peer& peer);

// What became of one datagram: whether it was handed to a socket, and the errno when that send
// failed.
struct SendResult {
  bool handed = false;
  int error = 0;
};

// Sends one datagram the tunnel wrote for this peer by its plan (and the trial's copy).
// Failures are counted in "tx_send_dropped". Peer lock held.
SendResult send_to_peer(Device& device, Peer& peer, std::span<const uint8_t> datagram,
                        const SendRequest& request, DeviceIo& io);
// The common case: the class alone, logged with the handlers' target.
inline SendResult send_to_peer(Device& device, Peer& peer, std::span<const uint8_t> datagram,
                               DatagramClass cls, DeviceIo& io) {
  SendRequest request;
  request.cls = cls;
  return send_to_peer(device, peer, datagram, request, io);
}

// Sends a peer's batch by its plan and empties it. Takes the peer's lock itself: the caller
// holds no peer lock. A peer reachable only through its roads goes to the road scheduler, never
// to "No endpoint".
void flush_peer_tx_batch(Device& device, Peer& peer, TxBatch& batch, DeviceIo& io);

// The host's liveness probe: a UDP datagram from `source` to `destination`:`port` sealed as a
// probe frame for the peer the destination routes to (inside the mesh prefix while the mesh
// identity has a key, only a mesh peer's route counts) and sent by its plan. `n` picks the
// probe's ids and source port. False when no peer publishes the destination.
bool send_liveness_probe(Device& device, const IpAddress& source, const IpAddress& destination,
                         uint16_t port, uint32_t n, DeviceIo& io, BootTime now);

// Logs an error of `peer`'s encapsulate under `target`, at most as often as the device's warn
// limiter lets one peer's encapsulate errors through.
void warn_encapsulate_error(Device& d, const Peer& peer, tunnel::TunnelError error,
                            const char* target, BootTime now);

}  // namespace zq::device
