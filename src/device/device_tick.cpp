#include "device/device_tick.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "device/device.h"
#include "device/endpoint.h"
#include "device/peer.h"
#include "device/process_counters.h"
#include "device/send_path.h"
#include "device/worker_loop.h"
#include "tunnel/tunnel.h"

namespace zq::device {

namespace {

constexpr const char* kTun = "quor::net::tun";

bool asks_for_link_change(int err) {
  return err == EADDRNOTAVAIL || err == ENETDOWN || err == ENETUNREACH || err == EHOSTUNREACH;
}

// One datagram the timers produced, to the peer's effective endpoint. Returns the errno of a
// failed send (0 otherwise).
int send_timer_datagram(Device& d, Peer& peer, std::span<const uint8_t> data,
                        const SocketAddr& endpoint) {
  auto target = choose_send_path(d, peer, class_of_last_sent(peer), endpoint, 1);
  if (!target) return 0;
  OutDatagram out{target->destination ? &*target->destination : nullptr, data};
  auto r = send_datagram_batch(kernel_send_sys(), target->fd, std::span<const OutDatagram>(&out, 1));
  if (!r) {
    process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
    return r.error();
  }
  if (*r == 0) process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

}  // namespace

tunnel::TunnelResult run_tunnel_timers(Peer& peer, std::span<uint8_t> out, BootTime now) {
  return peer.tunnel->update_timers(out, now, own_mapping_active(peer, now));
}

bool tick_peer(Device& d, Peer& peer, std::span<uint8_t> scratch, BootTime now) {
  // Without an effective endpoint the peer's timers stay frozen until it gets one.
  const std::optional<SocketAddr> endpoint = peer_effective_endpoint(peer);
  if (!endpoint) return false;

  tunnel::TunnelResult r = run_tunnel_timers(peer, scratch, now);
  switch (r.kind) {
    case tunnel::TunnelResult::Kind::Done:
      return false;
    case tunnel::TunnelResult::Kind::Error:
      if (r.error == tunnel::TunnelError::ConnectionExpired) {
        disconnect_endpoint(peer);
      } else {
        ZQ_LOG(Error, kTun, "timer error", {"error", tunnel::debug_name(r.error)});
      }
      return false;
    case tunnel::TunnelResult::Kind::SendToNetwork: {
      const int err = send_timer_datagram(d, peer, r.data, *endpoint);
      return err != 0 && asks_for_link_change(err) && !peer.exit_serve;
    }
    default:
      std::fputs("Unexpected result from update_timers\n", stderr);
      std::abort();
  }
}

LoopAction handle_device_tick(WorkerContext& ctx) {
  Device& d = *ctx.device;
  if ((d.udp.listener_v4 < 0 && d.udp.listener_v6 < 0) || d.peers.empty())
    return LoopAction::Continue;
  bool link_change = false;
  for (auto& [key, peer] : d.peers) {
    std::lock_guard g(peer->lock);
    const BootTime now = BootTime::now();
    if (tick_peer(d, *peer, ctx.encap_buffer, now)) link_change = true;
  }
  if (link_change)
    ZQ_LOG(Debug, kTun, "send failed for lack of a route; the link change waits for roaming");
  return LoopAction::Continue;
}

}  // namespace zq::device
