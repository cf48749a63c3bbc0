#include "device/peers/endpoint.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/unique_fd.h"
#include "device/log_targets.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"

namespace zq::device {

PinnedSocket::~PinnedSocket() {
  // Never unregister from here: the last holder may be the registration itself, being dropped
  // by the event queue. The slot retires the socket before it lets go; fd_ closes itself.
}

void PinnedSocket::retire() {
  if (retired_.exchange(true)) return;
  // The registration goes first, while the descriptor is still ours and cannot be reused.
  if (unregister_) unregister_(fd_.get());
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool EndpointSlot::drop_pinned() {
  auto p = std::exchange(pinned, nullptr);
  if (p) p->retire();
  return p != nullptr;
}

EndpointSlot::~EndpointSlot() { drop_pinned(); }

void set_endpoint(Peer& peer, const SocketAddr& address, BootTime now) {
  bool changed = false;
  {
    std::unique_lock l(peer.endpoint.lock);
    if (!(peer.endpoint.address && *peer.endpoint.address == address)) {
      // The connected socket points at the old address: it must not carry another datagram.
      peer.endpoint.drop_pinned();
      peer.endpoint.address = address;
      changed = true;
    }
  }
  // Every flow is connected to the old address.
  if (changed && peer.rotation.flows) close_flow_sockets(*peer.rotation.flows, now);
  peer.paths.endpoint_copy = address;
  update_path_state(peer, now);
  // Whoever sets the endpoint vouches for it (the configuration, or a datagram the tunnel
  // authenticated): a peer kept on its relay comes back to the direct path, unless the new
  // endpoint is the relay itself.
  switch_peer_to_direct(peer, address, {.authenticated = true});
}

void disconnect_endpoint(Peer& peer, BootTime now) {
  {
    std::unique_lock l(peer.endpoint.lock);
    if (peer.endpoint.drop_pinned())
      ZQ_LOG(Info, kDiscoLog, fmt::format("{} - Endpoint disconnected", peer.log_name()));
  }
  reset_rotation(peer, now);
}

void update_path_state(Peer& peer, BootTime now) {
  const bool relay_set = peer.paths.relay_endpoint.has_value();
  const bool endpoint_set = peer.endpoint.read().has_value();
  const bool relayed_before = peer.paths.relay.on_relay && relay_set;
  if (!endpoint_set && relay_set) {
    peer.paths.relay = RelayPath{true, now, RelayReason::NotSticky, std::nullopt};
  } else if (!endpoint_set) {
    peer.paths.relay = RelayPath{};
  } else if (!(relay_set && peer.paths.relay.on_relay &&
               peer.paths.relay.reason != RelayReason::NotSticky)) {
    // A relay state that traffic chose (a handshake timeout, the peer sending through the relay)
    // outlives a change of endpoint; the derived one does not.
    peer.paths.relay = RelayPath{};
  }
  // Traffic now takes the other path: what the ladder measured no longer holds.
  if ((peer.paths.relay.on_relay && relay_set) != relayed_before) clear_mtu_ladder(peer.mtu.ladder);
}

void record_observed_address(Peer& peer, const SocketAddr& source, bool off_home, BootTime now) {
  ObservedAddress* target = nullptr;
  for (auto& slot : peer.paths.observed) {
    if (slot.address && *slot.address == source) {
      target = &slot;
      break;
    }
  }
  if (!target) {
    for (auto& slot : peer.paths.observed) {
      if (!slot.address || now - slot.seen_at >= kObservedFreshFor) {
        target = &slot;
        break;
      }
    }
  }
  if (!target) {
    target = &peer.paths.observed[0];
    for (auto& slot : peer.paths.observed)
      if (slot.seen_at < target->seen_at) target = &slot;
  }
  *target = ObservedAddress{source, now, off_home};
}

bool own_mapping_active(const Peer& peer, BootTime now) {
  if (!peer.paths.endpoint_copy) return false;
  for (const auto& slot : peer.paths.observed) {
    if (slot.address && *slot.address == *peer.paths.endpoint_copy)
      return now - slot.seen_at < kObservedFreshFor && slot.off_home;
  }
  return false;
}

void reset_rotation(Peer& peer, BootTime now) {
  if (peer.rotation.flows) close_flow_sockets(*peer.rotation.flows, now);
  reset_mtu_ladder(peer);
  if (!peer.rotation.record) return;
  const uint16_t home = peer.rotation.record->home_port;
  std::unique_lock l(peer.endpoint.lock);
  if (peer.endpoint.address && peer.endpoint.address->port() != home) {
    // A socket connected to the rotated port would keep sending there.
    peer.endpoint.drop_pinned();
    peer.endpoint.address->set_port(home);
    peer.paths.endpoint_copy = peer.endpoint.address;
  }
}

}  // namespace zq::device
