#include "device/link_change.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "device/datapath/send_path.h"
#include "device/io/udp_listener.h"
#include "device/log_targets.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "device/roads/road_list.h"
#include "device/runtime/device_io.h"
#include "tunnel/tunnel.h"

namespace zq::device {

namespace {

constexpr int kRebindAttempts = 5;
// Room for an initiation with its trailer, ports block and the largest padding.
constexpr size_t kInitiationRoom = 16 * 1024;

bool merged(const Device& d, bool host, BootTime now) {
  if (!d.last_link_change || now < *d.last_link_change) return false;
  if (now - *d.last_link_change >= std::chrono::seconds(1)) return false;
  // The host's word follows a change the device guessed at: carry it out.
  return !(host && !d.last_change_from_host);
}

// A fresh initiation to the peer's address; true when one was handed to a socket.
bool revive(Device& d, Peer& peer, std::vector<uint8_t>& buffer, BootTime now, DeviceIo& io) {
  if (!peer_effective_endpoint(peer) && !peer.endpoint.read()) return false;
  peer.tunnel->forget_retry();
  tunnel::TunnelResult r = peer.tunnel->send_handshake_initiation(buffer, now, {.force = true});
  if (r.kind != tunnel::TunnelResult::Kind::SendToNetwork) return false;
  SendRequest req;
  req.cls = DatagramClass::Initiation;
  req.no_endpoint_target = nullptr;
  return send_to_peer(d, peer, r.data, req, io).handed;
}

}  // namespace

void roam_peer_roads(Device& d, Peer& peer, BootTime now, DeviceIo& io) {
  if (!peer.roads) return;
  // Verdicts about paths of the old network are void: the roads start over.
  sync_peer_roads(peer, now);
  roads::roam_road_set(*peer.roads, road_clock(*peer.roads, now));
  drain_peer_roads(d, peer, io, now);
}

uint32_t handle_link_change(Device& d, const LinkChangeNotice& change, BootTime now, DeviceIo& io) {
  const bool host = change.from_host;
  const std::optional<uint32_t> ifindex = change.ifindex;
  if (host) {
    // The host's word that the network changed: what peers learned of ports on the old one is
    // void, merged change or not. The device's shared memory stays.
    for (auto& [key, peer] : d.peers.by_key) {
      std::lock_guard g(peer->lock);
      if (peer->rotation.own_memory) peer->rotation.own_memory->clear();
    }
  }
  if (merged(d, host, now)) {
    ZQ_LOG(Info, kRoamLog, "roam: coalesced", {"host", host});
    return 0;
  }
  // A failed rebind gives the window back, as it gives back the merge record.
  const LinkChangeBackoff backoff_before = d.link_backoff;
  if (!host && !d.link_backoff.admit_guess(now)) {
    ZQ_LOG(Debug, kRoamLog, "roam: held back",
           {"window_ms", static_cast<int64_t>(d.link_backoff.window().count() / 1000000)});
    return 0;
  }
  d.last_link_change = now;
  d.last_change_from_host = host;
  if (host) d.link_backoff.host_change(now);
  if (ifindex)
    ZQ_LOG(Info, kRoamLog, "roam: link_changed", {"ifindex", *ifindex}, {"host", host});
  else
    ZQ_LOG(Info, kRoamLog, "roam: link_changed", {"host", host});

  const ListenerHooks hooks = d.listener_hooks(now);
  for (int attempt = 1;; ++attempt) {
    auto r = rebind_listeners(d.udp, hooks, 0);
    if (r) break;
    if (attempt < kRebindAttempts) {
      ZQ_LOG(Warn, kRoamLog, "roam: rebind failed, redrawing port", {"error", r.error().debug()},
             {"attempt", attempt});
      continue;
    }
    d.last_link_change.reset();
    d.last_change_from_host = false;
    d.link_backoff = backoff_before;
    ZQ_LOG(Error, kRoamLog, "roam: rebind failed; old listeners intact",
           {"error", r.error().debug()}, {"attempts", kRebindAttempts});
    return 98;
  }
  ZQ_LOG(Info, kRoamLog, "roam: rebind_done", {"port", d.udp.listen_port});

  if (const uint16_t mesh_port = d.udp.mesh_listen_port; mesh_port != 0) {
    close_listener_pair(d.udp, d.queues);
    if (auto r = bind_listener_pair(d.udp, hooks, mesh_port); !r) {
      ZQ_LOG(Warn, kNoiseLog, "mesh: pinned socket did not survive roam",
             {"error", r.error().debug()});
    }
    // The configured mesh port stands, bound or not: the next change tries it again.
    d.udp.mesh_listen_port = mesh_port;
  }

  std::vector<uint8_t> buffer(kInitiationRoom);
  uint32_t revived = 0;
  for (auto& [key, peer] : d.peers.by_key) {
    std::lock_guard g(peer->lock);
    roam_peer_roads(d, *peer, now, io);
    if (revive(d, *peer, buffer, now, io) && revived < std::numeric_limits<uint32_t>::max())
      ++revived;
  }
  ZQ_LOG(Info, kRoamLog, "roam: peers_revived", {"peers", revived});
  return 0;
}

}  // namespace zq::device
