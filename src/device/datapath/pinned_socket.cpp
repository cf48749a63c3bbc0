/*
 * Gives a peer that has a session its own UDP socket. The socket is bound to the local port it
 * last received on, or the listen port, and connected to its learned endpoint. A read handler for
 * it is registered on the shared event poll. The socket is stored in the peer's endpoint record
 * under the endpoint lock before registration. If registration fails, it is dropped again, but
 * only while it is still the one stored. Each wake turns the handler state into a ReceiveRoute for
 * receive_wake, the path the listeners use too.
 */
#include "device/datapath/pinned_socket.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "device/datapath/receive_pipeline.h"
#include "device/io/udp_listener.h"
#include "device/log_targets.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

void open_pinned_socket(Device& d, Peer& peer) {
  if (!d.config.pinned_sockets || !peer.is_session()) return;
  const uint16_t port = peer.paths.last_local ? peer.paths.last_local->port() : d.udp.listen_port;
  std::shared_ptr<PinnedSocket> socket;
  std::optional<SocketAddr> endpoint;
  {
    std::unique_lock l(peer.endpoint.lock);
    // An existing pinned socket wins, so a repeated call opens nothing.
    if (peer.endpoint.pinned) return;
    // Endpoint learning sets the endpoint just before this; without one there is nothing to
    // connect to.
    if (!peer.endpoint.address) return;
    endpoint = peer.endpoint.address;
    // Binding and storing happen under the endpoint lock, so two callers cannot both store a
    // socket for the same peer.
    auto fd = bind_udp_socket(*endpoint, port, {.reuse_address = true, .fwmark = d.udp.fwmark});
    if (!fd) return;
    std::weak_ptr<EventPoll> poll = d.queues.shared.poll;
    // The close callback holds the poll weakly: a socket that outlives the poll does not keep it
    // alive, and skips deregistration.
    socket = std::make_shared<PinnedSocket>(std::move(*fd), [poll](int f) {
      if (auto p = poll.lock()) p->clear_if_registered(f);
    });
    peer.endpoint.pinned = socket;
  }
  ZQ_LOG(Info, kDiscoLog, fmt::format("{} - Endpoint connected", peer.log_name()), {"port", port},
         {"endpoint", endpoint->to_string()});

  auto it = d.peers.by_key.find(PeerMapKey{peer.identity(), peer.public_key()});
  const std::shared_ptr<EventPoll>& poll = d.queues.shared.poll;
  bool registered = false;
  // Registration happens only when the peer is still the one mapped under its key, so the handler
  // state holds the device's own shared_ptr to it.
  if (it != d.peers.by_key.end() && it->second.get() == &peer && poll) {
    auto state = std::make_shared<PinnedHandlerState>();
    state->socket = socket;
    state->peer = it->second;
    state->address = *endpoint;
    EventHandler h = pinned_read_handler(state);
    // Level-triggered when per-worker queues exist or with fewer than two threads; one-shot
    // otherwise.
    const bool level = !d.queues.per_worker.empty() || d.config.threads < 2;
    auto r = level ? poll->register_level(socket->fd(), std::move(h))
                   : poll->register_oneshot(socket->fd(), std::move(h));
    registered = r.has_value();
  }
  if (!registered) {
    // Without its handler the socket would swallow the peer's datagrams: give it up and let the
    // listener keep serving the peer.
    ZQ_LOG(Error, kDiscoLog,
           fmt::format("{} - Endpoint socket could not be watched", peer.log_name()));
    std::unique_lock l(peer.endpoint.lock);
    // Compared first, because another call may have stored a different pinned socket since the
    // lock was let go.
    if (peer.endpoint.pinned == socket) peer.endpoint.drop_pinned();
  }
}

LoopAction handle_pinned_readable(WorkerContext& ctx, PinnedHandlerState& state) {
  ReceiveRoute route;
  route.fd = state.socket->fd();
  route.peer = state.peer;
  // connected_to makes receive_wake take the endpoint as every datagram's source, instead of the
  // address the kernel reports.
  route.connected_to = state.address;
  route.flow_socket = state.flow_socket;
  route.flow_id = state.flow_id;
  return receive_wake(ctx, route);
}

EventHandler pinned_read_handler(std::shared_ptr<PinnedHandlerState> state) {
  return [state = std::move(state)](WorkerContext& ctx) {
    return handle_pinned_readable(ctx, *state);
  };
}

}  // namespace zq::device
