#include "device/rotation/peer_rotation.h"

#include <mutex>

#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/flow_record.h"
#include "device/rotation/rotation_record.h"
#include "tunnel/trailer.h"

namespace zq::device {

void take_pending_deadline(Device& device, const Key& public_key, RotationRecord* record) {
  if (!record) return;
  std::lock_guard g(device.peers.pending_lock);
  auto& list = device.peers.pending_deadlines;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!crypto::ct_equal(list[i].public_key, public_key)) continue;
    record->one_shot_deadline = list[i].deadline;
    list[i] = list.back();
    list.pop_back();
    return;
  }
}

void update_rotation_flags(const Device& device, Peer& peer) {
  const bool ladder = device.settings.rotation_ladder &&
                      peer.rotation.interval != kRotationIntervalOff &&
                      peer.endpoint.read().has_value();
  uint32_t bits = 0;
  if (peer.rotation.ready || ladder) bits |= tunnel::caps::kRotationReady;
  if (peer.rotation.record) {
    const auto in_use = rotation_port_in_use(peer);
    if (in_use && *in_use != peer.rotation.record->home_port) bits |= tunnel::caps::kNotHomePort;
    // A rescue about to dial tells the peer it may hear from another port.
    if (ladder && peer.rotation.record->rescue_requested &&
        !(peer.rotation.flows && peer.rotation.flows->primary))
      bits |= tunnel::caps::kRotationReady | tunnel::caps::kNotHomePort;
  }
  peer.tunnel->set_rotation_bits(bits);
  // A rotation-ready session peer answers the path challenges its peer sends (road probes and
  // rotation validations); a mesh peer never does.
  peer.tunnel->set_answer_challenges(peer.is_session() && peer.rotation.ready);
}

}  // namespace zq::device
