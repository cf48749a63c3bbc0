/*
 * Carries the carrier runtime's calls into one peer's road set. Every operation but the loopback
 * query goes through with_peer, which finds the session peer by the adapter's key under the
 * device's read side and then takes the peer's lock. Most operations then sync the set to the
 * current boot time, apply the runtime's report (attach, open outcome, failure, new list), run a
 * scheduler step and drain the set's queued actions through the adapter's io before the locks
 * drop. The snapshot instead joins the road status with the tunnel's handshake and post-quantum
 * state.
 */
#include "device/roads/road_io_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "device/roads/road_probe.h"
#include "device/roads/road_search.h"
#include "device/roads/road_step.h"
#include "device/rotation/peer_rotation.h"
#include "device/runtime/device_io.h"
#include "tunnel/pq_state.h"

namespace zq::device {

namespace {

// `road_set`: `work` runs only when the peer has a road set.
struct PeerNeeds {
  bool road_set = false;
};

// The adapter's common frame: the read side, the session peer, its lock. `work` runs with the
// peer, or `none` comes back.
template <typename Result, typename Work>
Result with_peer(Device& d, const crypto::Key& key, PeerNeeds needs, Result none, Work&& work) {
  // The device's read side is held across the lookup and the work, and the peer's lock is taken
  // inside it, so the order is always device first, then peer.
  ReadSide read(d.lock);
  const std::shared_ptr<Peer> peer = find_peer(d, Identity::Session, key);
  if (!peer) return none;
  std::lock_guard g(peer->lock);
  // Checked under the peer's lock, so the road set cannot vanish between this test and the work.
  if (needs.road_set && !peer->roads) return none;
  return work(*peer);
}

// The peer's endpoint becomes the first udp road's address, replacing any it had: the hop's
// roads say where the exit is now. A peer that had none also gets the rotation record and flags
// a configured endpoint would have given it.
void endpoint_from_first_udp_road(Device& d, Peer& peer, const roads::RoadSet& s, BootTime now) {
  // Roads are scanned in slot order and the first udp road that has a runtime address decides; a
  // set with no such road leaves the endpoint alone.
  for (size_t i = 0; i < s.road_count; ++i) {
    if (s.roads[i].kind != roads::RoadKind::Udp || !s.runtime_addresses[i]) continue;
    const SocketAddr address = *s.runtime_addresses[i];
    const std::optional<SocketAddr> before = peer.endpoint.read();
    // An unchanged address returns early, so nothing is reconnected.
    if (before == address) return;
    if (before) {
      // The pinned socket and the rotation flows are connected to the old address.
      set_endpoint(peer, address, now);
      return;
    }
    {
      // A peer with no endpoint yet gets the address written under the endpoint's own lock and
      // mirrored into its paths copy.
      std::unique_lock l(peer.endpoint.lock);
      peer.endpoint.address = address;
    }
    peer.paths.endpoint_copy = address;
    // The rotation record is made only for a non-mesh peer, with the ladder on and an interval
    // that is not off; its home port is the road's port, and any pending deadline is moved into it
    // before the flags are updated.
    if (!peer.is_mesh() && d.settings.rotation_ladder &&
        peer.rotation.interval != kRotationIntervalOff) {
      RotationRecord r;
      r.home_port = address.port();
      peer.rotation.record = r;
      take_pending_deadline(d, peer.public_key(), &*peer.rotation.record);
      update_rotation_flags(d, peer);
    }
    return;
  }
}

}  // namespace

RoadIoAdapter::RoadIoAdapter(Device& device, const crypto::Key& public_key, DeviceIo& io)
    : device_(device), key_(public_key), io_(&io) {}

void fill_tunnel_fields(roads::RoadStatus& status, bool road_answered, bool handshake_time_known,
                        uint8_t pq) {
  // Example: no answered road, no known handshake time and pq 3 give handshake_known false and
  // tunnel_state 3; with pq 1 instead, tunnel_state keeps its default.
  status.handshake_known = road_answered || handshake_time_known;
  if (status.handshake_known || pq == tunnel::kPqStateUnsupported) status.tunnel_state = pq;
}

std::string attach_error_debug(const AttachError& e) {
  if (e.kind == AttachError::Kind::NoPeer) return "NoPeer";
  // The doubled braces are fmt escapes for literal braces.
  return fmt::format("NoRoad {{ unknown: {}, unusable: {} }}", e.unknown, e.unusable);
}

AttachResult RoadIoAdapter::attach_roads(std::span<const roads::HopEndpoint> rows,
                                         const roads::RoadSetOptions& options,
                                         std::shared_ptr<roads::RoadEventSink> sink) {
  return with_peer(
      device_, key_, {}, AttachResult(tl::unexpected(AttachError::no_peer())),
      [&](Peer& peer) -> AttachResult {
        const roads::BuiltRoads built = roads::build_roads(rows);
        // With no usable road the peer's existing set is left untouched and the refusal counts go
        // back to the runtime.
        if (built.roads.empty()) {
          const roads::RowCounts& c = built.counts;
          // Source and Incomplete refusals are summed in 32 bits and clamped to 65535 below; rows
          // past the cap are counted in neither field.
          const uint32_t unusable = uint32_t(c.refused_count(roads::RefusalReason::Source)) +
                                    c.refused_count(roads::RefusalReason::Incomplete);
          return tl::unexpected(AttachError::no_road(
              c.refused_count(roads::RefusalReason::Unknown),
              static_cast<uint16_t>(std::min<uint32_t>(unusable, UINT16_MAX))));
        }
        const BootTime now = io_->now();
        auto set = std::make_unique<roads::RoadSet>(roads::create_road_set_from(built, options));
        set->created = Nanos(now.ns);
        set->sink = std::move(sink);
        endpoint_from_first_udp_road(device_, peer, *set, now);
        // Close events for the old set are posted before it is replaced and destroyed.
        if (peer.roads) post_road_close_events(*peer.roads);
        peer.roads = std::move(set);
        sync_peer_roads(peer, now);
        // The logged count is the status rows, that is the roads that are not removed.
        const size_t count =
            roads::road_status_list(*peer.roads, road_clock(*peer.roads, now)).rows.size();
        ZQ_LOG(Info, kDiscoLog,
               fmt::format("{} - qlink: attached roads={} unknown={} over_cap={}", peer.log_name(),
                           count, built.counts.refused_count(roads::RefusalReason::Unknown),
                           built.counts.over_cap));
        drain_peer_roads(device_, peer, *io_, now);
        return {};
      });
}

void RoadIoAdapter::adapter_report_road_outcomes(std::span<const RoadOutcome> outcomes) {
  with_peer(device_, key_, {.road_set = true}, 0, [&](Peer& peer) {
    for (const RoadOutcome& o : outcomes) {
      // The clock is read again for each outcome, and each one is synced, applied and drained on
      // its own, so one outcome's actions are sent before the next is applied.
      const BootTime now = io_->now();
      sync_peer_roads(peer, now);
      roads::RoadSet& s = *peer.roads;
      const auto r = roads::road_by_id(s, o.id);
      // An id that matches no road, or only a removed one, is skipped.
      if (!r) continue;
      roads::road_outcome(s, road_clock(s, now), *r, o.address);
      drain_peer_roads(device_, peer, *io_, now);
    }
    return 0;
  });
}

void RoadIoAdapter::adapter_road_opened_or_failed(uint64_t id, bool failed) {
  with_peer(device_, key_, {.road_set = true}, 0, [&](Peer& peer) {
    const BootTime now = io_->now();
    sync_peer_roads(peer, now);
    roads::RoadSet& s = *peer.roads;
    const auto r = roads::road_by_id(s, id);
    if (!r) return 0;
    const roads::Nanos t = road_clock(s, now);
    if (failed) {
      roads::road_io_failed(s, t, *r);
    } else {
      // The runtime opened the road's connection again: it starts afresh from now, and a
      // current road at once resends what may have been lost and gets a kick.
      roads::Road& road = s.road(*r);
      // Only a road in use has its state time restarted; backoff and switch failures are cleared
      // either way.
      if (road.in_use()) road.state_at = t;
      road.backoff = 0;
      road.switch_failures = 0;
      if (s.is_current(*r)) {
        s.queue(roads::ActionKind::Resend, *r);
        s.queue(roads::ActionKind::Kick, *r);
      }
      // Only the open path steps here: road_io_failed runs its own scheduler step.
      roads::road_scheduler_step(s, t);
    }
    drain_peer_roads(device_, peer, *io_, now);
    return 0;
  });
}

std::optional<roads::Nanos> RoadIoAdapter::adapter_probe_tick() {
  return with_peer(device_, key_, {.road_set = true}, std::optional<roads::Nanos>{},
                   [&](Peer& peer) { return probe_tick(device_, peer, *io_, io_->now()); });
}

std::optional<roads::RoadStatus> RoadIoAdapter::adapter_road_snapshot() {
  return with_peer(
      device_, key_, {.road_set = true}, std::optional<roads::RoadStatus>{}, [&](Peer& peer) {
        const BootTime now = io_->now();
        const roads::RoadSet& s = *peer.roads;
        roads::RoadStatus st = roads::road_status_list(s, road_clock(s, now));
        const auto roads_used = s.road_span();
        fill_tunnel_fields(st,
                           std::any_of(roads_used.begin(), roads_used.end(),
                                       [](const roads::Road& r) { return r.answered; }),
                           peer.tunnel->time_since_handshake(now).has_value(),
                           tunnel::pq_state_byte(*peer.tunnel));
        return std::optional<roads::RoadStatus>(std::move(st));
      });
}

void RoadIoAdapter::adapter_detach_roads() {
  with_peer(device_, key_, {.road_set = true}, 0, [&](Peer& peer) {
    detach_peer_roads(peer);
    return 0;
  });
}

void RoadIoAdapter::adapter_replace_road_list(std::span<const roads::HopEndpoint> rows) {
  with_peer(device_, key_, {.road_set = true}, 0, [&](Peer& peer) {
    const BootTime now = io_->now();
    sync_peer_roads(peer, now);
    roads::RoadSet& s = *peer.roads;
    const roads::Nanos t = road_clock(s, now);
    // replace_road_list leaves the scheduler step to its caller, so the step has to follow it
    // before the drain.
    roads::replace_road_list(s, t, rows);
    roads::road_scheduler_step(s, t);
    drain_peer_roads(device_, peer, *io_, now);
    return 0;
  });
}

SocketAddr RoadIoAdapter::adapter_device_loopback_addr() {
  // Needs no peer and takes no lock: only the device's listen port is read.
  return SocketAddr::v4(IpAddress::v4_from_bytes(std::array<uint8_t, 4>{127, 0, 0, 1}.data()),
                        device_listen_port(device_));
}

void RoadIoAdapter::adapter_set_probe_target(const roads::ProbeAddresses& target) {
  with_peer(device_, key_, {.road_set = true}, 0, [&](Peer& peer) {
    peer.roads->probe_addresses = target;
    return 0;
  });
}

}  // namespace zq::device
