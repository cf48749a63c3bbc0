// The device's send path: every datagram for a peer leaves here. Single datagrams the tunnel
// produced (handshake messages, cookie replies, keepalives, inner control frames) go out with
// send_to_peer; the sealed data messages the TUN read path collected into a transmit batch go
// out with flush_peer_tx_batch. Both ask choose_send_path for the socket and the destination.
//
// Locks: send_to_peer and choose_send_path run under the peer's lock (the caller holds it);
// flush_peer_tx_batch takes the peer's lock itself, so its caller must hold no peer lock. The
// endpoint's write lock is taken only around a send on the peer's connected socket.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/socket_address.h"
#include "device/datapath/send_fallback.h"
#include "device/datapath/tx_batch.h"
#include "tunnel/tunnel_result.h"

namespace zq::device {

class Device;
class Peer;

// A socket and the destination to give each datagram (none: a connected socket).
struct SendTarget {
  int fd = -1;
  std::optional<SocketAddr> destination;
};

// Where the peer's datagrams go now: for a peer without a road set, what port rotation chooses
// for the endpoint (a rotation flow, else the device's default socket); a peer with a road
// set goes where its road scheduler polls (no open road: no target, and the tunnel's timers
// retry). `count` is the number of datagrams the send carries. Peer lock held.
std::optional<SendTarget> choose_send_path(Device& device, Peer& peer, DatagramClass cls,
                                           const std::optional<SocketAddr>& endpoint, size_t count,
                                           DeviceIo& io);

// Where a batch or a single datagram of this peer is resolved to (peer lock held).
SendAddress peer_send_address(const Peer& peer);

// Sends one datagram the tunnel wrote for this peer: on its connected socket when it has one
// and is on its direct path, else through choose_send_path. "No endpoint" when the peer has no
// address at all, logged with `no_endpoint_target` (null: the handlers' target). Failures are
// counted in "tx_send_dropped". Peer lock held.
void send_to_peer(Device& device, Peer& peer, std::span<const uint8_t> datagram, DatagramClass cls,
                  DeviceIo& io, const char* no_endpoint_target = nullptr);

// The class a single datagram takes from the tunnel's last written message type.
DatagramClass class_of_last_sent(const Peer& peer);

// Sends a SendToNetwork result with the class of the tunnel's last message; other results are
// ignored. Peer lock held.
void send_result(Device& device, Peer& peer, const tunnel::TunnelResult& result, DeviceIo& io);

// After a handshake completed: sends every packet that waited in the tunnel's queue (one step
// of the queue at a time, until it answers anything but SendToNetwork). `scratch` holds each
// message while it is sent. Peer lock held.
void drain_tunnel_queue(Device& device, Peer& peer, std::span<uint8_t> scratch, BootTime now,
                        DeviceIo& io);

// Sends a peer's batch and empties it. Takes the peer's lock itself: the caller holds no peer
// lock. A peer reachable only through its roads goes to the road scheduler, never to
// "No endpoint".
void flush_peer_tx_batch(Device& device, Peer& peer, TxBatch& batch, DeviceIo& io);

}  // namespace zq::device
