/*
 * Picks the socket each outgoing datagram for a peer leaves on while ports rotate.
 * `rotation_execute` sends datagrams for the relay endpoint by the default target; otherwise it
 * counts data sends against a pending return home and, on a handshake message with no primary
 * flow, runs a requested rescue dial. It then returns the secondary flow for data when marked for
 * it, else the primary flow, else the default target. `rescue_dial` picks a port from the peer's
 * own dial memory or a copy of the device's, opens a flow on it and makes that flow the primary.
 */
#include "device/rotation/rotation_execute.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/peers/peer.h"
#include "device/record/default_socket.h"
#include "device/record/device.h"
#include "device/rotation/flows.h"
#include "device/rotation/peer_rotation.h"

namespace zq::device {

namespace {

// A flow without a socket gives no target; otherwise the flow's descriptor is used with the second
// field left empty.
std::optional<SendTarget> flow_target(const Flow& flow) {
  if (!flow.socket) return std::nullopt;
  return SendTarget{flow.socket->fd(), std::nullopt};
}

// The third data datagram of a pending return home gives it up.
void count_return_attempt(Device& d, Peer& peer, RotationRecord& rec, BootTime now) {
  // The first kReturnAttempts calls only count. The next one ends the return home: it clears the
  // flag and counter, retires the secondary flow to linger until now + kFlowLinger, and stops data
  // from using it.
  if (rec.return_attempts < kReturnAttempts) {
    ++rec.return_attempts;
    return;
  }
  rec.returning_home = false;
  rec.return_attempts = 0;
  rec.pending_off_reason = 255;
  if (peer.rotation.flows) {
    FlowRecord& r = *peer.rotation.flows;
    if (r.secondary) retire_flow(r, std::move(*r.secondary), now + kFlowLinger, now);
    r.secondary.reset();
    r.use_secondary = false;
  }
  update_rotation_flags(d, peer);
}

void rescue_dial(Device& d, Peer& peer, RotationRecord& rec, const SocketAddr& destination,
                 uint32_t today, BootTime now, DialRandom& random) {
  // Cleared before the socket is opened, so a failed open settles the record and the next
  // handshake message does not dial again.
  rec.rescue_requested = false;
  reset_mtu_ladder(peer);
  DialMemory memory;
  bool home_only = false;
  if (peer.rotation.own_memory) {
    memory = peer.rotation.own_memory->memory;
    home_only = peer.rotation.own_memory->home_only();
  } else {
    // The device memory is copied under its mutex, so the choice below works on a snapshot without
    // holding the lock.
    std::lock_guard g(d.dial_memory_mu);
    memory = d.dial_memory;
    home_only = memory_home_only(memory, today);
  }
  const tunnel::PortSet* candidate =
      peer.rotation.candidate_ports ? &*peer.rotation.candidate_ports : nullptr;
  const auto& advertised = peer.tunnel->peer_ports();
  // `std::exchange` hands the avoided port to this one choice and clears it from the record.
  const DialContext ctx{&dial_port_set(candidate, advertised ? &*advertised : nullptr),
                        &memory,
                        today,
                        rec.home_port,
                        destination.port(),
                        std::exchange(rec.rescue_avoid, std::nullopt)};
  const RescueChoice choice = choose_rescue_port(ctx, home_only, random);
  rec.state = DialingPhase{now, choice.port, choice.rung, choice.rung == 1};
  rec.dial_rung = choice.rung;

  SocketAddr target = destination;
  target.set_port(choice.port);
  auto flow = open_flow_socket(d, peer, target, now);
  if (!flow) {
    ZQ_LOG(Debug, kDiscoLog, fmt::format("{} - rotation dial failed", peer.log_name()),
           {"error", flow.error().display()});
    rec.state = SettledPhase{};
    return;
  }
  FlowRecord& r = *peer.rotation.flows;
  // The old primary is retired to linger until now + kFlowLinger rather than dropped.
  if (r.primary) retire_flow(r, std::move(*r.primary), now + kFlowLinger, now);
  r.primary = std::move(*flow);
  ZQ_LOG(Info, kDiscoLog, fmt::format("{} - rotation move", peer.log_name()), {"reason", "dial"},
         {"on_home", choice.port == rec.home_port}, {"rung", choice.rung}, {"port", choice.port});
  update_rotation_flags(d, peer);
}

}  // namespace

// Initiations and responses count as handshake messages; every other class, and any value outside
// the enum, counts as data.
RotationClass rotation_class_of(DatagramClass cls) {
  switch (cls) {
    case DatagramClass::Initiation:
    case DatagramClass::Response:
      return RotationClass::Handshake;
    case DatagramClass::Other:
    case DatagramClass::BatchData:
      return RotationClass::Data;
  }
  return RotationClass::Data;
}

std::optional<SendTarget> rotation_execute(Device& d, Peer& peer, RotationClass cls,
                                           const SocketAddr& destination, DeviceIo& io,
                                           BootTime now, DialRandom& random) {
  // A datagram to the relay endpoint skips rotation entirely: it counts no return attempt and
  // triggers no rescue.
  if (peer.paths.relay_endpoint && *peer.paths.relay_endpoint == destination)
    return default_send_target(d, peer, destination);
  if (peer.rotation.record) {
    RotationRecord& rec = *peer.rotation.record;
    if (cls == RotationClass::Data && rec.returning_home) count_return_attempt(d, peer, rec, now);
    // The rescue waits for the next handshake message, which carries the dial's proof: its
    // response on the new flow settles the dial at once, where data alone could not.
    if (rec.rescue_requested && cls != RotationClass::Data &&
        !(peer.rotation.flows && peer.rotation.flows->primary) && d.settings.rotation_ladder &&
        peer.rotation.interval != kRotationIntervalOff) {
      rescue_dial(d, peer, rec, destination, dial_today(io.wall_now()), now, random);
    }
  }
  if (peer.rotation.flows && peer.rotation.flows->primary) {
    const FlowRecord& r = *peer.rotation.flows;
    // Only data may take the secondary, and only while `use_secondary` is set; handshake messages
    // always go on the primary.
    if (cls == RotationClass::Data && r.use_secondary && r.secondary)
      return flow_target(*r.secondary);
    return flow_target(*r.primary);
  }
  return default_send_target(d, peer, destination);
}

}  // namespace zq::device
