/*
 * Decides where a datagram for a peer goes and sends it, singly or as a GSO batch. plan_send uses
 * req.to when given, otherwise it resolves the peer's endpoint and connected-socket state,
 * stopping at once for no endpoint or a pinned socket. Other plans get their target from
 * plan_target: the road scheduler when the peer has roads, else port rotation. A pinned send that
 * finds the socket gone is replanned through those hooks with the same address.
 */
#include "device/datapath/send_path.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/net/ip_packet.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/record/mesh_filter.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/rotation_execute.h"
#include "device/runtime/process_counters.h"

namespace zq::device {

namespace {

// A zero count leaves the shared counter untouched.
void count_dropped(uint64_t n) {
  if (n) process_counters().tx_send_dropped.fetch_add(n, std::memory_order_relaxed);
}

// One datagram on a socket; a failure or nothing sent is counted as dropped. Returns the errno
// of a failure.
int send_one(DeviceIo& io, int fd, const std::optional<SocketAddr>& destination,
             std::span<const uint8_t> datagram) {
  // A null destination is used for a connected socket.
  OutDatagram d{destination ? &*destination : nullptr, datagram};
  auto r = send_datagram_batch(io, fd, std::span<const OutDatagram>(&d, 1));
  // A call that sends zero datagrams counts as dropped but still returns 0, so callers see an
  // errno only when the call itself failed.
  if (!r || *r == 0) count_dropped(1);
  return r ? 0 : r.error();
}

// The GSO send's result is discarded, so batched sends report no error to their caller.
void send_batch(DeviceIo& io, const SendTarget& t, const TxBatch& batch) {
  (void)send_gso_batch(io, t.fd, t.destination ? &*t.destination : nullptr, batch,
                       gso_switch_from_env());
}

SendAddressInputs send_inputs(const Peer& peer, const std::optional<SocketAddr>& endpoint,
                              bool has_pinned) {
  SendAddressInputs in;
  in.endpoint = endpoint;
  in.relay_endpoint = peer.paths.relay_endpoint;
  in.on_relay = peer.paths.relay.on_relay;
  in.has_pinned_socket = has_pinned;
  // The same test as rotation_flow_active: a non-empty flow record.
  in.live_rotation_flow = !flows_empty(peer);
  in.has_road_set = peer.roads != nullptr;
  return in;
}

// The two hooks: a road set's scheduler (with the trial's copy), else port rotation.
void plan_target(Device& d, Peer& peer, const SendRequest& req, DeviceIo& io, BootTime now,
                 SendPlan& plan) {
  // A road set takes precedence over rotation, and only this branch fills plan.duplicate.
  if (peer.roads) {
    // No open road means the datagram waits (the tunnel retries handshakes and keeps data
    // queued).
    plan.target = choose_road_send_path(d, peer, req.cls, req.count, io, now);
    plan.duplicate = take_duplicate_target(d, peer, io, now);
    return;
  }
  // With no address, rotation has nothing to work on: the target stays empty and send_to_peer
  // hands nothing over.
  if (!plan.address) return;
  IoDialRandom random(io);
  plan.target =
      rotation_execute(d, peer, rotation_class_of(req.cls), *plan.address, io, now, random);
}

// Sends on the peer's connected socket under the endpoint lock; false when it went away.
template <typename Send>
bool send_pinned(Peer& peer, Send send) {
  // The exclusive lock shuts out peer_send_address's shared readers, so the descriptor read here
  // is the one used for the whole send.
  std::unique_lock l(peer.endpoint.lock);
  const int pinned = peer.endpoint.pinned_fd();
  if (pinned < 0) return false;
  send(pinned);
  return true;
}

// The connected socket went away between the plan and the send: the address itself still
// works, through the hooks.
void replan_without_pinned(Device& d, Peer& peer, const SendRequest& req, DeviceIo& io,
                           BootTime now, SendPlan& plan) {
  // plan.address still holds the resolved address, so the hooks plan from it.
  plan.pinned = false;
  plan_target(d, peer, req, io, now, plan);
}

void log_no_endpoint(Device& d, Peer& peer, const char* target, BootTime now) {
  // A null target means the caller wants no log; send_liveness_probe passes null.
  if (!target) return;
  if (const auto left_out =
          d.datapath.warn_limiter.admit(WarnSite::NoEndpoint, warn_key(&peer), now))
    ZQ_LOG(Error, target, "No endpoint", {"suppressed", *left_out});
}

}  // namespace

SendPlan plan_send(Device& d, Peer& peer, const SendRequest& req, DeviceIo& io, BootTime now) {
  SendPlan plan;
  if (req.to) {
    plan.address = req.to;
  } else {
    const SendAddress where = peer_send_address(peer);
    plan.address = where.address;
    switch (where.kind) {
      case SendAddress::Kind::None:
        plan.no_endpoint = true;
        return plan;
      case SendAddress::Kind::Pinned:
        plan.pinned = true;
        return plan;
      case SendAddress::Kind::Address:
      case SendAddress::Kind::Roads:
        break;
    }
  }
  plan_target(d, peer, req, io, now, plan);
  return plan;
}

std::optional<SocketAddr> peer_effective_endpoint(const Peer& peer) {
  if (peer.roads) {
    if (auto road = current_road_address(peer)) return road;
    if (auto e = peer.endpoint.read()) return e;
    return peer.paths.relay_endpoint;
  }
  if (peer.paths.relay.on_relay && peer.paths.relay_endpoint) return peer.paths.relay_endpoint;
  if (auto e = peer.endpoint.read()) return e;
  return peer.paths.relay_endpoint;
}

SendAddress peer_send_address(const Peer& peer) {
  std::optional<SocketAddr> endpoint;
  bool pinned = false;
  {
    // Only the address and whether a pinned socket exists are copied under the shared lock;
    // resolving happens after it is released.
    std::shared_lock l(peer.endpoint.lock);
    endpoint = peer.endpoint.address;
    pinned = peer.endpoint.pinned != nullptr;
  }
  return resolve_send_address(send_inputs(peer, endpoint, pinned));
}

DatagramClass class_of_last_sent(const Peer& peer) {
  return class_of_message_type(peer.tunnel->last_type_sent());
}

SendResult send_to_peer(Device& d, Peer& peer, std::span<const uint8_t> datagram,
                        const SendRequest& req, DeviceIo& io) {
  // The clock is read once, so planning and any replan share one time.
  const BootTime now = io.now();
  SendPlan plan = plan_send(d, peer, req, io, now);
  SendResult out;
  if (plan.no_endpoint) {
    log_no_endpoint(d, peer, req.no_endpoint_target, now);
    return out;
  }
  if (plan.pinned) {
    // handed is set only when the connected socket still existed; out.error then carries
    // send_one's errno, or 0.
    if (send_pinned(peer, [&](int fd) { out.error = send_one(io, fd, std::nullopt, datagram); })) {
      out.handed = true;
      return out;
    }
    replan_without_pinned(d, peer, req, io, now, plan);
  }
  // With no target, handed stays false and error stays 0, and only a trial duplicate may still be
  // sent.
  if (plan.target) {
    out.handed = true;
    out.error = send_one(io, plan.target->fd, plan.target->destination, datagram);
  }
  // While a road is on trial the data also goes over it.
  if (plan.duplicate) (void)send_one(io, plan.duplicate->fd, plan.duplicate->destination, datagram);
  return out;
}

void flush_peer_tx_batch(Device& d, Peer& peer, TxBatch& batch, DeviceIo& io) {
  // Counted before the lock; the batch is cleared at the end in every case, so a batch with no
  // endpoint is discarded.
  const size_t count = batch.count();
  if (count == 0) return;
  process_counters().tx_batch_buckets[bucket_of(count)].fetch_add(1, std::memory_order_relaxed);
  {
    // The peer lock covers planning and both kinds of send.
    std::lock_guard g(peer.lock);
    const BootTime now = io.now();
    SendRequest req;
    req.cls = DatagramClass::BatchData;
    req.count = count;
    req.no_endpoint_target = kTxBatchLog;
    SendPlan plan = plan_send(d, peer, req, io, now);
    if (plan.no_endpoint) {
      log_no_endpoint(d, peer, req.no_endpoint_target, now);
    } else {
      bool sent = false;
      if (plan.pinned) {
        sent = send_pinned(peer, [&](int fd) {
          send_batch(io, SendTarget{fd, std::nullopt}, batch);
        });
        // A pinned socket that went away leaves sent false: the replanned target below takes the
        // batch.
        if (!sent) replan_without_pinned(d, peer, req, io, now, plan);
      }
      if (!sent) {
        if (plan.target) send_batch(io, *plan.target, batch);
        // While a road is on trial the data also goes over it.
        if (plan.duplicate) send_batch(io, *plan.duplicate, batch);
      }
    }
  }
  batch.clear();
}

bool send_liveness_probe(Device& d, const IpAddress& source, const IpAddress& destination,
                         uint16_t port, uint32_t n, DeviceIo& io, BootTime now) {
  // Returns false only when the route check fails; once a peer is chosen the result is true even
  // if nothing leaves.
  auto routing = d.datapath.routing.load();
  auto match = routing->lookup(destination);
  if (match.value == nullptr || match.value->peer == nullptr ||
      !mesh_route_allowed(destination, d.peers.mesh_keys.private_key.has_value(),
                          match.value->identity == kIdentityMesh, match.len))
    return false;
  // Built before the peer lock is taken, so the lock covers only sealing and sending.
  const auto packet = liveness_datagram(source, destination, port, n);
  Peer& peer = *match.value->peer;
  std::lock_guard g(peer.lock);
  // Without an address the probe has nowhere to go (and nothing to log).
  if (!peer_effective_endpoint(peer)) return true;
  // The sealed probe frame is written into this stack buffer, which sealed.data then views.
  std::array<uint8_t, 512> out{};
  const tunnel::TunnelResult sealed = peer.tunnel->send_probe_frame(packet, out, now);
  if (!sealed.is_send()) return true;
  SendRequest req;
  req.cls = DatagramClass::BatchData;
  // A null target keeps a missing endpoint from being logged.
  req.no_endpoint_target = nullptr;
  if (send_to_peer(d, peer, sealed.data, req, io).handed)
    ZQ_LOG(Debug, kPacketLog, "liveness probe sent");
  return true;
}

void warn_encapsulate_error(Device& d, const Peer& peer, tunnel::TunnelError error,
                            const char* target, BootTime now) {
  // Rate-limited per site and peer; each admitted warning reports how many were suppressed before
  // it.
  if (const auto left_out =
          d.datapath.warn_limiter.admit(WarnSite::EncapsulateError, warn_key(&peer), now))
    ZQ_LOG(Error, target, "Encapsulate error", {"error", tunnel::debug_name(error)},
           {"suppressed", *left_out});
}

}  // namespace zq::device
