/*
 * Connects each peer's MTU ladder to the running device. start_mtu_ladders requests a run on every
 * peer from a capped start size. tick_mtu_ladder steps a Waiting or Running ladder, sends the
 * probe the step names through the normal send path, and stores a new limited size in dial memory.
 * Every tick then recomputes the peer's frame-size limit and passes it to the tunnel's
 * post-quantum frames. Answers reach the ladder through take_mtu_ladder_answer, and
 * clear_peer_mtu_ladder resets it.
 */
#include "device/datapath/mtu_ladder_run.h"

#include <algorithm>
#include <mutex>

#include "device/datapath/send_path.h"
#include "device/io/batched_send.h"
#include "device/peers/endpoint.h"
#include "device/peers/mtu_ladder.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/dial_memory.h"
#include "device/rotation/rotation_record.h"
#include "device/runtime/process_counters.h"

namespace zq::device {

namespace {

// The probe travels with bit 0 of its flag byte set while the peer's primary flow is away from
// its home port, so that the peer knows the address it sees is a rotated one.
uint8_t probe_flags(const Peer& peer) {
  // With no rotation record, no flow set or no primary flow, the peer counts as at home and the
  // flag stays 0.
  if (!peer.rotation.record || !peer.rotation.flows || !peer.rotation.flows->primary) return 0;
  return peer.rotation.flows->primary->remote_port != peer.rotation.record->home_port ? 1 : 0;
}

// The challenge frame is built into `scratch`, and nothing leaves when the tunnel's result is not
// a send.
void send_probe(Device& d, Peer& peer, const MtuProbeSlot& slot, std::span<uint8_t> scratch,
                BootTime now, DeviceIo& sys) {
  tunnel::TunnelResult r =
      peer.tunnel->send_challenge_frame(0, slot.token, probe_flags(peer), slot.size, scratch, now);
  if (!r.is_send()) return;
  // A lost probe is the ladder's own business: the run counts it as unanswered.
  SendRequest req;
  req.cls = DatagramClass::Other;
  req.no_endpoint_target = nullptr;
  (void)send_to_peer(d, peer, r.data, req, sys);
}

}  // namespace

bool ladder_rotation_busy(const Peer& peer) { return rotation_busy(peer.rotation.record); }

void start_mtu_ladders(Device& d, uint64_t value, BootTime now) {
  const uint64_t mtu = d.mtu ? d.mtu->load(std::memory_order_relaxed) : 0;
  // Take value 9000 with an interface MTU of 1420: the run starts at 1420. The 65,535 cap keeps
  // the cast to uint16_t from wrapping.
  const auto start = static_cast<uint16_t>(std::min<uint64_t>({value, mtu, 65'535}));
  for (const auto& [key, peer] : d.peers.by_key) {
    // Each peer is locked only for its own request, one after another, so no two peer locks are
    // held at once.
    std::lock_guard g(peer->lock);
    const bool can_answer =
        ladder_peer_can_answer(peer->tunnel->own_capabilities(), peer->tunnel->peer_capabilities());
    request_mtu_ladder(peer->mtu.ladder, start, can_answer, ladder_rotation_busy(*peer), now);
  }
}

void tick_mtu_ladder(Device& d, Peer& peer, std::span<uint8_t> scratch, BootTime now,
                     DeviceIo& sys) {
  MtuLadder& ladder = peer.mtu.ladder;
  // Only a Waiting or Running ladder is stepped and may send a probe. The frame-size limit below
  // is recomputed in every state.
  if (ladder.state == MtuLadderState::Waiting || ladder.state == MtuLadderState::Running) {
    const MtuLadderStep step = mtu_ladder_step(ladder, ladder_rotation_busy(peer),
                                               peer.tunnel->timers().handshake_rtt_ms, now);
    if (step.send_slot) send_probe(d, peer, ladder.slots[*step.send_slot], scratch, now, sys);
    // dial_memory_mu is taken inside the peer lock, and only when the step reports a changed
    // limited result.
    if (step.limited_changed) {
      std::lock_guard g(d.dial_memory_mu);
      remember_ladder_mtu(d.dial_memory, ladder.size, now, dial_today(sys.wall_now()));
    }
  }
  // The MTU is read again on each tick, so a changed interface MTU reaches the limit. The previous
  // limit goes into mtu_frame_size_limit as well.
  const uint64_t mtu = d.mtu ? d.mtu->load(std::memory_order_relaxed) : 0;
  peer.mtu.frame_size_limit = mtu_frame_size_limit(ladder, mtu, peer.mtu.frame_size_limit);
  peer.tunnel->pq().set_frame_limit(peer.mtu.frame_size_limit);
}

bool take_mtu_ladder_answer(Peer& peer, uint32_t token) {
  return mtu_ladder_answer(peer.mtu.ladder, token);
}

void clear_peer_mtu_ladder(Peer& peer) { clear_mtu_ladder(peer.mtu.ladder); }

}  // namespace zq::device
