#include "device/datapath/send_path.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "device/device.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/rotation_execute.h"
#include "device/runtime/process_counters.h"

namespace zq::device {

namespace {

constexpr const char* kHandlers = "quorvelle_quantum::device::handlers";
constexpr const char* kTxBatch = "quorvelle_quantum::device::handlers::tx_batch";

void count_dropped(uint64_t n) {
  if (n) process_counters().tx_send_dropped.fetch_add(n, std::memory_order_relaxed);
}

// One datagram on a socket; a failure or nothing sent is counted as dropped.
void send_one(DeviceIo& sys, int fd, const std::optional<SocketAddr>& destination,
              std::span<const uint8_t> datagram) {
  OutDatagram d{destination ? &*destination : nullptr, datagram};
  auto r = send_datagram_batch(sys, fd, std::span<const OutDatagram>(&d, 1));
  if (!r || *r == 0) count_dropped(1);
}

SendAddressInputs send_inputs(const Peer& peer, const std::optional<SocketAddr>& endpoint,
                              bool has_pinned) {
  SendAddressInputs in;
  in.endpoint = endpoint;
  in.relay_endpoint = peer.relay_endpoint;
  in.on_relay = peer.path.on_relay;
  in.has_pinned_socket = has_pinned;
  in.live_rotation_flow = !flows_empty(peer);
  in.has_road_set = peer.roads != nullptr;
  return in;
}

}  // namespace

std::optional<SendTarget> choose_send_path(Device& device, Peer& peer, DatagramClass cls,
                                           const std::optional<SocketAddr>& endpoint, size_t count,
                                           DeviceIo& io) {
  // A peer with roads is its road scheduler's: no open road means the datagram waits (the
  // tunnel retries handshakes and keeps data queued).
  if (peer.roads) return choose_road_send_path(device, peer, cls, count, io, io.now());
  if (!endpoint) return std::nullopt;
  IoDialRandom random(io);
  return rotation_execute(device, peer, rotation_class_of(cls), *endpoint, io, io.now(), random);
}

SendAddress peer_send_address(const Peer& peer) {
  std::optional<SocketAddr> endpoint;
  bool pinned = false;
  {
    std::shared_lock l(peer.endpoint.lock);
    endpoint = peer.endpoint.address;
    pinned = peer.endpoint.pinned_fd >= 0;
  }
  return resolve_send_address(send_inputs(peer, endpoint, pinned));
}

DatagramClass class_of_last_sent(const Peer& peer) {
  return class_of_message_type(peer.tunnel->last_type_sent());
}

void send_to_peer(Device& device, Peer& peer, std::span<const uint8_t> datagram, DatagramClass cls,
                  DeviceIo& sys, const char* no_endpoint_target) {
  const std::optional<SocketAddr> endpoint = peer.endpoint.read();
  if (endpoint && flows_empty(peer) && !(peer.path.on_relay && peer.relay_endpoint)) {
    std::unique_lock l(peer.endpoint.lock);
    if (peer.endpoint.pinned_fd >= 0) {
      send_one(sys, peer.endpoint.pinned_fd, std::nullopt, datagram);
      return;
    }
  }
  const std::optional<SocketAddr> address = peer_effective_endpoint(peer);
  if (!address && !peer.roads) {
    if (const auto left_out =
            device.warn_limiter.admit(WarnSite::NoEndpoint, warn_key(&peer), sys.now()))
      ZQ_LOG(Error, no_endpoint_target ? no_endpoint_target : kHandlers, "No endpoint",
             {"suppressed", *left_out});
    return;
  }
  auto target = choose_send_path(device, peer, cls, address, 1, sys);
  if (!target) return;
  send_one(sys, target->fd, target->destination, datagram);
}

void send_result(Device& device, Peer& peer, const tunnel::TunnelResult& result, DeviceIo& sys) {
  if (!result.is_send()) return;
  send_to_peer(device, peer, result.data, class_of_last_sent(peer), sys);
}

void drain_tunnel_queue(Device& device, Peer& peer, std::span<uint8_t> scratch, BootTime now,
                        DeviceIo& sys) {
  // Bounded by the queue itself (at most 256 packets); each step takes one out.
  for (;;) {
    tunnel::TunnelResult r = peer.tunnel->send_queued_packet(scratch, now);
    if (!r.is_send()) return;
    send_result(device, peer, r, sys);
  }
}

void flush_peer_tx_batch(Device& device, Peer& peer, TxBatch& batch, DeviceIo& sys) {
  const size_t count = batch.count();
  if (count == 0) return;
  process_counters().tx_batch_buckets[bucket_of(count)].fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard g(peer.lock);
    const SendAddress where = peer_send_address(peer);
    switch (where.kind) {
      case SendAddress::Kind::None:
        if (const auto left_out =
                device.warn_limiter.admit(WarnSite::NoEndpoint, warn_key(&peer), sys.now()))
          ZQ_LOG(Error, kTxBatch, "No endpoint", {"suppressed", *left_out});
        break;
      case SendAddress::Kind::Pinned: {
        std::unique_lock l(peer.endpoint.lock);
        if (peer.endpoint.pinned_fd >= 0) {
          (void)send_gso_batch(sys, peer.endpoint.pinned_fd, nullptr, batch, gso_switch_from_env());
          break;
        }
        l.unlock();
        // The connected socket went away meanwhile: the address itself still works.
        [[fallthrough]];
      }
      case SendAddress::Kind::Address:
      case SendAddress::Kind::Roads: {
        auto target =
            choose_send_path(device, peer, DatagramClass::BatchData, where.address, count, sys);
        if (target) {
          (void)send_gso_batch(sys, target->fd,
                               target->destination ? &*target->destination : nullptr, batch,
                               gso_switch_from_env());
        }
        // While a road is on trial the data also goes over it.
        if (auto copy = take_duplicate_target(device, peer, sys, sys.now())) {
          (void)send_gso_batch(sys, copy->fd, copy->destination ? &*copy->destination : nullptr,
                               batch, gso_switch_from_env());
        }
        break;
      }
    }
  }
  batch.clear();
}

}  // namespace zq::device
