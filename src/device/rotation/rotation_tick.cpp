/*
 * Drives a peer's port rotation from the periodic tick and from the receive paths. Each entry
 * point builds a RotationObservation of the peer's flows, endpoint, tunnel and dial memory. A core
 * step function (tick, finish, validation answer or dial outcome) then changes the record and
 * appends events. execute carries those events out on the flows, the endpoint address and the dial
 * memory, sending challenges, keepalives or initiations from one stack buffer. run_step brackets
 * each step: it reads the phase word and rescue count before, and after the events it recomputes
 * the capability flags and logs any change. The record is created lazily on a tick, and the
 * device-wide dial memory is read or written only under its own mutex.
 */
#include "device/rotation/rotation_tick.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <variant>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/flows.h"
#include "device/rotation/peer_rotation.h"
#include "device/rotation/rotation_execute.h"
#include "device/runtime/process_counters.h"
#include "tunnel/handshake.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_stats.h"

namespace zq::device {

namespace {

using K = RotationEventKind;

// Turns an idle duration into the boot time it began, so 3 s idle at now = 100 s gives 97 s; an
// absent duration stays absent.
std::optional<BootTime> ago(BootTime now, const std::optional<Nanos>& d) {
  if (!d) return std::nullopt;
  return now - *d;
}

// The flow that owns `id`, as the step sees it.
ArrivedOn arrived_on(const Peer& peer, const RotationRecord& rec, uint32_t id) {
  if (!peer.rotation.flows) return ArrivedOn::Other;
  const FlowRecord& r = *peer.rotation.flows;
  if (r.primary && r.primary->id == id) return ArrivedOn::Primary;
  if (r.secondary && r.secondary->id == id) return ArrivedOn::Secondary;
  // A lingering flow counts as the previous port only during a provisional move, and only when it
  // points at that move's previous port; any other lingering flow is Other.
  if (const auto* p = rec.as<ProvisionalPhase>()) {
    for (const auto& l : r.lingering)
      if (l.flow && l.flow->id == id && l.flow->remote_port == p->previous_port)
        return ArrivedOn::PreviousLingering;
  }
  return ArrivedOn::Other;
}

// The memory in force for the peer, read under the device's memory lock when it is the device's.
DialMemory memory_in_force(Device& d, const Peer& peer) {
  // A peer's own memory is read without the device lock; otherwise the device memory is copied out
  // under dial_memory_mu, so the chooser works on a snapshot.
  if (peer.rotation.own_memory) return peer.rotation.own_memory->memory;
  std::lock_guard g(d.dial_memory_mu);
  return d.dial_memory;
}

// Adapts the core's DialChooser to this peer. Each choose call rebuilds the dial context from the
// memory in force, the candidate and advertised port sets, the home port and the step's day, so a
// memory change between calls is seen.
class PeerChooser final : public DialChooser {
 public:
  PeerChooser(Device& d, Peer& peer, uint16_t home_port, uint32_t today, DialRandom& random)
      : d_(d), peer_(peer), home_(home_port), today_(today), random_(random) {}
  std::optional<uint16_t> choose(DialMode mode, std::optional<uint16_t> in_use) override {
    const DialMemory memory = memory_in_force(d_, peer_);
    const tunnel::PortSet* candidate =
        peer_.rotation.candidate_ports ? &*peer_.rotation.candidate_ports : nullptr;
    const auto& advertised = peer_.tunnel->peer_ports();
    // The context points at the local memory copy, so it must not outlive this call.
    const DialContext ctx{&dial_port_set(candidate, advertised ? &*advertised : nullptr),
                          &memory,
                          today_,
                          home_,
                          in_use,
                          std::nullopt};
    return choose_dial_port(ctx, mode, random_);
  }

 private:
  Device& d_;
  Peer& peer_;
  uint16_t home_;
  uint32_t today_;
  DialRandom& random_;
};

// Sends one datagram through the batch sender; a failed or zero-count send is not retried, only
// counted in tx_send_dropped.
void send_one(DeviceIo& sys, int fd, std::span<const uint8_t> data) {
  OutDatagram out{nullptr, data};
  auto sent = send_datagram_batch(sys, fd, std::span<const OutDatagram>(&out, 1));
  if (!sent || *sent == 0)
    process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
}

// Does nothing when the tunnel result is not a send, the flow slot is empty, or the flow has no
// socket.
void send_on_flow(DeviceIo& sys, const std::optional<Flow>& flow, const tunnel::TunnelResult& r) {
  if (!r.is_send() || !flow || !flow->socket) return;
  send_one(sys, flow->socket->fd(), r.data);
}

// The port in use, or the port a challenge is made for: when off the home port the answer's
// flag tells the peer so.
uint8_t challenge_flags(uint16_t port, uint16_t home_port) { return port != home_port ? 1 : 0; }

// Which of the peer's two flows a challenge goes out on.
struct ChallengeFlow {
  // False selects the secondary flow; true selects the primary flow, or the listener path when no
  // primary flow exists.
  bool primary = false;
};

// Builds a challenge sized by rotation_challenge_size and flagged when `port` differs from home
// (home is 0 without a record), then routes it. A secondary challenge goes only on the secondary
// flow and is dropped when there is none. A primary challenge goes on the primary flow, else
// through the send_to_peer hook.
void challenge(Peer& peer, ChallengeFlow flow, uint32_t token, uint16_t port, BootTime now,
               std::span<uint8_t> buffer, Device& d, DeviceIo& sys) {
  const uint16_t home = peer.rotation.record ? peer.rotation.record->home_port : 0;
  auto r = peer.tunnel->send_challenge_frame(
      0, token, challenge_flags(port, home),
      rotation_challenge_size(peer.tunnel->size_ring(), peer.mtu.frame_size_limit), buffer, now);
  if (!r.is_send()) return;
  FlowRecord* flows = peer.rotation.flows ? &*peer.rotation.flows : nullptr;
  if (!flow.primary) {
    if (flows) send_on_flow(sys, flows->secondary, r);
    return;
  }
  if (flows && flows->primary) {
    send_on_flow(sys, flows->primary, r);
  } else {
    // Still on the listener: the challenge takes the peer's normal way out.
    if (d.hooks.send_to_peer) d.hooks.send_to_peer(d, peer, r.data, sys);
  }
}

// Moves the peer's endpoint to `port` under the endpoint lock and mirrors it into
// paths.endpoint_copy. No endpoint, or an unchanged port, leaves everything as it is, pinned
// socket included.
void set_endpoint_port(Peer& peer, uint16_t port) {
  std::unique_lock l(peer.endpoint.lock);
  if (!peer.endpoint.address || peer.endpoint.address->port() == port) return;
  // A connected socket would keep sending to the old port.
  peer.endpoint.drop_pinned();
  peer.endpoint.address->set_port(port);
  peer.paths.endpoint_copy = peer.endpoint.address;
}

// A copy of the current endpoint with its port replaced; the peer's endpoint itself is not
// changed.
std::optional<SocketAddr> endpoint_at(const Peer& peer, uint16_t port) {
  auto ep = peer.endpoint.read();
  if (!ep) return std::nullopt;
  ep->set_port(port);
  return ep;
}

// Seals an empty payload and puts it on `flow`; nothing goes out when the flow is absent.
void keepalive_on(Peer& peer, const std::optional<Flow>& flow, BootTime now,
                  std::span<uint8_t> buffer, DeviceIo& sys) {
  send_on_flow(sys, flow, peer.tunnel->encapsulate({}, buffer, now));
}

// on_home is true when the move lands on the home port; rung is the last rescue dial's rung, 0
// when there was none.
void log_move(const Peer& peer, const RotationRecord& rec, const char* reason, uint16_t port) {
  ZQ_LOG(Info, kDiscoLog, fmt::format("{} - rotation move", peer.log_name()), {"reason", reason},
         {"on_home", port == rec.home_port}, {"rung", rec.dial_rung}, {"port", port});
}

// What a dial on a port showed.
struct DialOutcome {
  bool good = false;
};

// Writes a dial verdict for `port` into the memory in force. The peer's own memory needs no device
// lock, and failures there go through record_failure with the home port. The device memory is
// changed under dial_memory_mu. A good port passes today as both day arguments.
void record_port(Device& d, Peer& peer, uint16_t port, DialOutcome outcome, uint32_t today) {
  const uint16_t home = peer.rotation.record ? peer.rotation.record->home_port : 0;
  if (peer.rotation.own_memory) {
    if (outcome.good) {
      record_good_port(peer.rotation.own_memory->memory, port, today, today);
    } else {
      peer.rotation.own_memory->record_failure(port, home, today);
    }
    return;
  }
  std::lock_guard g(d.dial_memory_mu);
  if (outcome.good) {
    record_good_port(d.dial_memory, port, today, today);
  } else {
    record_bad_port(d.dial_memory, port, home, today);
  }
}

// The flow lingers until now + kFlowLinger instead of closing, so a provisional move can still
// Demote back to it and datagrams on it can still be matched. The slot is emptied either way.
void retire(FlowRecord& r, std::optional<Flow>& slot, BootTime now) {
  if (slot) retire_flow(r, std::move(*slot), now + kFlowLinger, now);
  slot.reset();
}

// Unlike retire, closes the flow's socket at once; the slot is emptied either way.
void release(FlowRecord& r, std::optional<Flow>& slot, BootTime now) {
  if (slot) release_flow_socket(r, *slot, now);
  slot.reset();
}

// Opens a flow to the endpoint's address on `port`; the error is logged.
std::optional<Flow> open_on(Device& d, Peer& peer, uint16_t port, BootTime now) {
  const auto target = endpoint_at(peer, port);
  // Without an endpoint there is nothing to dial, and this failure is not logged.
  if (!target) return std::nullopt;
  auto flow = open_flow_socket(d, peer, *target, now);
  if (!flow) {
    ZQ_LOG(Debug, kDiscoLog, fmt::format("{} - rotation flow failed", peer.log_name()),
           {"port", port}, {"error", flow.error().display()});
    return std::nullopt;
  }
  return std::move(*flow);
}

// A flow to `port` in the secondary slot, replacing what stood there; a port that cannot be
// opened fails the validation instead.
bool open_secondary(Device& d, Peer& peer, RotationRecord& rec, const RotationObservation& obs,
                    uint16_t port, BootTime now, DialRandom& random) {
  auto flow = open_on(d, peer, port, now);
  // On failure the old secondary is kept and the validation is failed through the core. On success
  // the old secondary is released before the new flow takes its slot.
  if (!flow) {
    rotation_validate_failed(rec, obs, now, random);
    return false;
  }
  FlowRecord& r = *peer.rotation.flows;
  release(r, r.secondary, now);
  r.secondary = std::move(*flow);
  return true;
}

// Carries out one event; e.port, e.a, e.b and e.c mean different things per kind. Every handled
// kind returns true, so only a kind outside the enum stops rotation_step.
bool execute(Device& d, Peer& peer, RotationRecord& rec, const RotationEvent& e,
             const RotationObservation& obs, BootTime now, DialRandom& random,
             std::span<uint8_t> buffer, DeviceIo& sys) {
  switch (static_cast<K>(e.kind)) {
    // e.port is the port under test, e.a the primary's token and e.b the new flow's token. The
    // primary challenge names the port in use, falling back to the home port.
    case K::Validate: {
      // A port that would not open has already failed the validation, so no challenge goes out.
      if (!open_secondary(d, peer, rec, obs, e.port, now, random)) return true;
      challenge(peer, {.primary = true}, e.a, obs.port_in_use.value_or(rec.home_port), now, buffer,
                d, sys);
      challenge(peer, {}, e.b, e.port, now, buffer, d, sys);
      return true;
    }
    // Token e.a is resent on the secondary; the primary challenge is resent with token e.c only
    // when e.b is non-zero.
    case K::Resend:
      challenge(peer, {}, e.a, e.port, now, buffer, d, sys);
      if (e.b != 0)
        challenge(peer, {.primary = true}, e.c, obs.port_in_use.value_or(rec.home_port), now,
                  buffer, d, sys);
      return true;
    // Traffic is routed off the secondary before its socket is released.
    case K::DropSecondary:
      if (peer.rotation.flows) {
        peer.rotation.flows->use_secondary = false;
        release(*peer.rotation.flows, peer.rotation.flows->secondary, now);
      }
      return true;
    // The secondary becomes the primary, and the old primary lingers rather than closing. The
    // endpoint follows the new port, flags are recomputed and a keepalive goes out on the new
    // primary. Without a secondary nothing happens.
    case K::Promote: {
      if (!peer.rotation.flows || !peer.rotation.flows->secondary) return true;
      FlowRecord& r = *peer.rotation.flows;
      r.use_secondary = false;
      retire(r, r.primary, now);
      r.primary = std::move(r.secondary);
      r.secondary.reset();
      set_endpoint_port(peer, e.port);
      update_rotation_flags(d, peer);
      keepalive_on(peer, r.primary, now, buffer, sys);
      log_move(peer, rec, "promote", e.port);
      return true;
    }
    // Returns to the lingering flow on e.port, closing the current primary outright instead of
    // letting it linger. Only the first match is used; with none, nothing changes.
    case K::Demote: {
      if (!peer.rotation.flows) return true;
      FlowRecord& r = *peer.rotation.flows;
      for (auto& l : r.lingering) {
        if (!l.flow || l.flow->remote_port != e.port) continue;
        release(r, r.primary, now);
        r.primary = std::move(l.flow);
        l.flow.reset();
        set_endpoint_port(peer, e.port);
        update_rotation_flags(d, peer);
        keepalive_on(peer, r.primary, now, buffer, sys);
        log_move(peer, rec, "demote", e.port);
        break;
      }
      return true;
    }
    // Dial memory days come from the wall clock through dial_today, not from the boot clock.
    case K::BadPort:
      record_port(d, peer, e.port, {}, dial_today(sys.wall_now()));
      return true;
    case K::GoodPort:
      record_port(d, peer, e.port, {.good = true}, dial_today(sys.wall_now()));
      return true;
    // A rescue dial: a fresh flow to e.port replaces the primary, which lingers, and a forced
    // initiation goes straight out on it. A port that will not open is reported through
    // rotation_dial_failed.
    case K::Rung: {
      auto flow = open_on(d, peer, e.port, now);
      if (!flow) {
        rotation_dial_failed(rec);
        return true;
      }
      FlowRecord& r = *peer.rotation.flows;
      retire(r, r.primary, now);
      r.primary = std::move(*flow);
      update_rotation_flags(d, peer);
      send_on_flow(
          sys, r.primary,
          peer.tunnel->send_handshake_initiation(buffer, now, {.force = true, .kick = true}));
      log_move(peer, rec, "rung", e.port);
      return true;
    }
    // A return home: the home flow takes the secondary slot and use_secondary routes traffic to
    // it, while the primary stays in place.
    case K::Home: {
      if (!open_secondary(d, peer, rec, obs, rec.home_port, now, random)) return true;
      FlowRecord& r = *peer.rotation.flows;
      r.use_secondary = true;
      // The initiation goes on the home flow itself: its response there completes the return.
      send_on_flow(sys, r.secondary,
                   peer.tunnel->send_handshake_initiation(buffer, now, {.force = true}));
      keepalive_on(peer, r.secondary, now, buffer, sys);
      return true;
    }
    // Abandons the return: traffic goes back to the primary, and the home flow lingers rather than
    // closing.
    case K::DropReturn:
      if (peer.rotation.flows) {
        FlowRecord& r = *peer.rotation.flows;
        r.use_secondary = false;
        retire(r, r.secondary, now);
      }
      update_rotation_flags(d, peer);
      return true;
    case K::Reset:
      reset_rotation(peer, now);
      update_rotation_flags(d, peer);
      return true;
  }
  // Reached only for a kind outside the enum.
  return false;
}

// Lingering flows whose time is up are closed, except the one a provisional move may return to.
void release_expired_lingering(Peer& peer, const RotationRecord& rec, BootTime now) {
  if (!peer.rotation.flows) return;
  FlowRecord& r = *peer.rotation.flows;
  const auto* p = rec.as<ProvisionalPhase>();
  for (auto& l : r.lingering) {
    // Empty slots and unexpired flows are skipped; a flow is released once now reaches its expiry.
    if (!l.flow || now < l.expiry) continue;
    if (p && l.flow->remote_port == p->previous_port) continue;
    release(r, l.flow, now);
  }
}

// Observe, step with `body`, execute, recompute the bits and log.
template <typename Body>
void run_step(Device& d, Peer& peer, BootTime now, DialRandom& random, DeviceIo& sys, Body body) {
  // Precondition: the record exists, which every caller checks. The word and rescue count are read
  // before the step so the log can compare. Today is read once, so the observation and the body
  // use the same day.
  RotationRecord& rec = *peer.rotation.record;
  const std::string_view before = rec.word();
  const uint64_t rescues = rec.rotation_rescues;
  const uint32_t today = dial_today(sys.wall_now());
  const RotationObservation obs = rotation_observe_session(d, peer, &rec, now, today);
  RotationEvents events;
  body(rec, obs, today, events);
  // One 2 KiB stack buffer serves every datagram the events send; each is sent before the next is
  // built.
  std::array<uint8_t, 2048> buffer;
  rotation_step(d, peer, events, obs, now, random, buffer, sys);
  // Checked again after the events; without a record, flags and logging are skipped.
  if (peer.rotation.record) {
    update_rotation_flags(d, peer);
    log_rotation_phase(peer, before, rescues);
  }
}

}  // namespace

// An empty ring gives 12. Otherwise the index is count * 9 / 10 into the sorted sizes: 10 sizes
// give index 9, the largest, and 20 sizes give index 18, the second largest. The pick is clamped
// to 12..1280, then capped by frame_size_limit, which can take it below 12. ring.count must not
// exceed 64, the size of the sorted copy.
size_t rotation_challenge_size(const tunnel::SizeRing& ring, size_t frame_size_limit) {
  size_t size = 12;
  if (ring.count != 0) {
    std::array<uint16_t, 64> sorted{};
    std::copy_n(ring.sizes.begin(), ring.count, sorted.begin());
    std::sort(sorted.begin(), sorted.begin() + ring.count);
    const size_t at = (static_cast<size_t>(ring.count) * 9) / 10;
    size = std::clamp<size_t>(sorted[std::min<size_t>(at, ring.count - 1u)], 12, 1280);
  }
  return std::min(size, frame_size_limit);
}

// Reads everything the core step needs into one value without changing the peer.
RotationObservation rotation_observe_session(Device& d, Peer& peer, const RotationRecord* rec,
                                             BootTime now, uint32_t today) {
  RotationObservation o;
  const tunnel::Tunnel& t = *peer.tunnel;
  const auto endpoint = peer.endpoint.read();
  o.has_endpoint = endpoint.has_value();
  if (peer.rotation.flows) {
    const FlowRecord& r = *peer.rotation.flows;
    if (r.primary) {
      o.has_primary = true;
      o.primary_port = r.primary->remote_port;
      o.primary_opened = r.primary->opened_at;
      o.primary_last_rx = r.primary->last_rx;
      o.primary_last_data_rx = r.primary->last_data_rx;
      // port_in_use prefers the secondary while traffic is routed to it, then the primary, and
      // only without a primary the endpoint's port.
      o.port_in_use = r.primary->remote_port;
      if (r.use_secondary && r.secondary) o.port_in_use = r.secondary->remote_port;
    }
    if (rec) {
      if (const auto* p = rec->as<ProvisionalPhase>()) {
        // previous_last_rx comes from the last lingering flow on the previous port.
        for (const auto& l : r.lingering) {
          if (!l.flow || l.flow->remote_port != p->previous_port) continue;
          o.previous_lingers = true;
          o.previous_last_rx = l.flow->last_rx;
        }
      }
      // While dialing, rung1_port_received is set when any flow to the dial port, live or in
      // either lingering slot, has received something.
      if (const auto* dp = rec->as<DialingPhase>()) {
        for (const Flow* f :
             {r.primary ? &*r.primary : nullptr, r.secondary ? &*r.secondary : nullptr,
              r.lingering[0].flow ? &*r.lingering[0].flow : nullptr,
              r.lingering[1].flow ? &*r.lingering[1].flow : nullptr})
          if (f && f->remote_port == dp->dial_port && f->received) o.rung1_port_received = true;
      }
    }
  }
  if (!o.port_in_use && endpoint) o.port_in_use = endpoint->port();
  if (d.settings.port_rotation_interval_s)
    o.interval = std::chrono::seconds(*d.settings.port_rotation_interval_s);
  // The attempt age is set only while an initiation is outstanding and the attempt start is not
  // later than now.
  if (std::holds_alternative<tunnel::InitiationSent>(t.handshake_state()) &&
      t.timers().attempt_start && now >= *t.timers().attempt_start)
    o.handshake_attempt_age = now - *t.timers().attempt_start;
  const tunnel::TunnelStats stats = t.tunnel_stats(now);
  o.session_age = stats.handshake_age;
  o.last_data_sent = ago(now, stats.tx_idle);
  o.last_data_received = ago(now, stats.rx_idle);
  if (stats.estimated_rtt_ms) o.rtt = std::chrono::milliseconds(*stats.estimated_rtt_ms);
  o.initiations_since_handshake = t.counters().initiations_sent;
  o.relayed = (peer.paths.relay.on_relay && peer.paths.relay_endpoint) ||
              (d.hooks.current_road_is_carrier && d.hooks.current_road_is_carrier(peer));
  const auto current = t.current_session();
  // A session counts only while its send counter is below the tunnel's message ceiling.
  const bool session = current && current->sending_counter() < t.message_ceiling();
  // A session whose refresh has failed for a while no longer carries: the handshake would have
  // completed by now on a working port.
  const bool failing = o.initiations_since_handshake >= 2 && o.handshake_attempt_age &&
                       *o.handshake_attempt_age >= kRescueAttempt;
  o.session_usable = session && !failing;
  o.own_caps = t.own_capabilities();
  o.peer_caps = t.peer_capabilities();
  if (peer.rotation.own_memory) {
    o.home_only = peer.rotation.own_memory->home_only();
  } else {
    std::lock_guard g(d.dial_memory_mu);
    o.home_only = memory_home_only(d.dial_memory, today);
  }
  o.obfuscation_required = d.settings.obfuscation == tunnel::ObfuscationMode::Required;
  // The peer's veto is its interval set to kRotationIntervalOff.
  o.vetoed = peer.rotation.interval == kRotationIntervalOff;
  o.ladder_on = d.settings.rotation_ladder;
  return o;
}

void rotation_step(Device& d, Peer& peer, const RotationEvents& events,
                   const RotationObservation& obs, BootTime now, DialRandom& random,
                   std::span<uint8_t> buffer, DeviceIo& sys) {
  // The record is checked before each event, so events that leave the peer without a record stop
  // the rest.
  for (const RotationEvent& e : events) {
    if (!peer.rotation.record) return;
    if (!execute(d, peer, *peer.rotation.record, e, obs, now, random, buffer, sys)) return;
  }
}

void log_rotation_phase(const Peer& peer, std::string_view word_before, uint64_t rescues_before) {
  if (!peer.rotation.record) return;
  const RotationRecord& rec = *peer.rotation.record;
  const std::string_view word = rec.word();
  if (word != word_before) {
    ZQ_LOG(Debug, kDiscoLog, fmt::format("{} - rotation", peer.log_name()), {"from", word_before},
           {"to", word}, {"ok", rec.rotations_ok}, {"failed", rec.rotations_failed},
           {"inconclusive", rec.rotations_inconclusive}, {"rescues", rec.rotation_rescues});
  }
  if (rec.rotation_rescues > rescues_before) {
    ZQ_LOG(Info, kDiscoLog, fmt::format("{} - rotation rescue", peer.log_name()),
           {"rescues", rec.rotation_rescues}, {"rung", rec.dial_rung});
  }
}

void rotation_tick(Device& d, Peer& peer, BootTime now, MonoTime mono_now, DeviceIo& sys,
                   DialRandom& random) {
  // Only peers with a session rotate.
  if (!peer.is_session()) return;
  // The record is created on the first tick that has an endpoint, taking the endpoint's current
  // port as home. When rotation_new_record declines, the next tick tries again.
  if (!peer.rotation.record) {
    const auto endpoint = peer.endpoint.read();
    if (!endpoint) return;
    const RotationObservation obs =
        rotation_observe_session(d, peer, nullptr, now, dial_today(sys.wall_now()));
    peer.rotation.record = rotation_new_record(obs, endpoint->port());
    if (!peer.rotation.record) return;
  }
  // Expired lingering flows are released before observing, so the step sees only the flows still
  // held.
  release_expired_lingering(peer, *peer.rotation.record, now);
  run_step(d, peer, now, random, sys,
           [&](RotationRecord& rec, const RotationObservation& obs, uint32_t today,
               RotationEvents& events) {
             // The chooser gets the step's day, so dial draws use the same day as the observation.
             PeerChooser chooser(d, peer, rec.home_port, today, random);
             rotation_tick_step(rec, obs, now, mono_now, random, chooser, events);
           });
  // A rescue asked for on this tick dials at once, with a fresh initiation on the new flow:
  // waiting for the tunnel's next retry would leave the peer's data on the old way meanwhile,
  // and the dial would be judged by a session that came back elsewhere.
  if (peer.rotation.record && peer.rotation.record->rescue_requested &&
      peer.rotation.record->rescue_marker == now &&
      !(peer.rotation.flows && peer.rotation.flows->primary)) {
    // rescue_marker == now marks a rescue requested by this very tick, and a peer that already has
    // a primary flow is skipped. rotation_execute is called as for a handshake datagram so that
    // its rescue path opens the primary flow. A forced initiation then goes out on that flow if
    // one was opened. A vanished endpoint ends the tick here.
    const auto endpoint = peer.endpoint.read();
    if (!endpoint) return;
    (void)rotation_execute(d, peer, RotationClass::Handshake, *endpoint, sys, now, random);
    if (peer.rotation.flows && peer.rotation.flows->primary) {
      std::array<uint8_t, 2048> out;
      send_on_flow(sys, peer.rotation.flows->primary,
                   peer.tunnel->send_handshake_initiation(out, now, {.force = true, .kick = true}));
    }
  }
}

// Dial draws come from the I/O's random source.
void rotation_tick(Device& d, Peer& peer, BootTime now, MonoTime mono_now, DeviceIo& sys) {
  IoDialRandom random(sys);
  rotation_tick(d, peer, now, mono_now, sys, random);
}

void finish_rotation(Device& d, Peer& peer, std::optional<uint32_t> flow_id, BootTime now,
                     DeviceIo& sys) {
  if (!peer.rotation.record) return;
  IoDialRandom random(sys);
  // Without a flow id the response came on a listener.
  const ArrivedOn on =
      flow_id ? arrived_on(peer, *peer.rotation.record, *flow_id) : ArrivedOn::Listener;
  run_step(
      d, peer, now, random, sys,
      [&](RotationRecord& rec, const RotationObservation& obs, uint32_t, RotationEvents& events) {
        rotation_finish_step(rec, obs, on, now, random, events);
      });
}

void rotation_flow_datagram(Device& d, Peer& peer, uint32_t flow_id,
                            std::optional<uint32_t> unclaimed_answer, bool handshake_response,
                            BootTime now, DeviceIo& sys) {
  if (!peer.rotation.record) return;
  IoDialRandom random(sys);
  const ArrivedOn on = arrived_on(peer, *peer.rotation.record, flow_id);
  // An unclaimed challenge answer goes to the validation. Otherwise only a datagram on the primary
  // flow during a provisional move runs rotation_dial_outcome. A handshake response then also runs
  // finish_rotation, which is a second observe-and-step.
  if (unclaimed_answer) {
    run_step(
        d, peer, now, random, sys,
        [&](RotationRecord& rec, const RotationObservation&, uint32_t, RotationEvents& events) {
          rotation_validation_answer(rec, on, *unclaimed_answer, now, events);
        });
  } else if (on == ArrivedOn::Primary &&
             peer.rotation.record->phase() == RotationPhase::Provisional) {
    run_step(d, peer, now, random, sys,
             [&](RotationRecord& rec, const RotationObservation& obs, uint32_t,
                 RotationEvents& events) { rotation_dial_outcome(rec, obs, now, random, events); });
  }
  if (handshake_response) finish_rotation(d, peer, flow_id, now, sys);
}

void rotation_listener_answer(Device& d, Peer& peer, uint32_t token, BootTime now, DeviceIo& sys) {
  if (!peer.rotation.record) return;
  ArrivedOn on = ArrivedOn::Other;
  // During a provisional move with no lingering flow on the previous port, the listener carried
  // that port, so its answer counts as PreviousLingering.
  if (const auto* p = peer.rotation.record->as<ProvisionalPhase>()) {
    // The previous port was the listener's when no flow on it lingers.
    bool lingers = false;
    if (peer.rotation.flows)
      for (const auto& l : peer.rotation.flows->lingering)
        lingers = lingers || (l.flow && l.flow->remote_port == p->previous_port);
    if (!lingers) on = ArrivedOn::PreviousLingering;
  } else if (peer.rotation.record->phase() == RotationPhase::Validating &&
             !(peer.rotation.flows && peer.rotation.flows->primary)) {
    on = ArrivedOn::Primary;
  }
  // Any other phase, or a validation that has a primary flow, ignores the answer without stepping.
  if (on == ArrivedOn::Other) return;
  IoDialRandom random(sys);
  run_step(d, peer, now, random, sys,
           [&](RotationRecord& rec, const RotationObservation&, uint32_t, RotationEvents& events) {
             rotation_validation_answer(rec, on, token, now, events);
           });
}

void rotation_settings_changed(const Device& d, Peer& peer) {
  // Rotation acts only with the ladder on and no peer veto.
  const bool acts = d.settings.rotation_ladder && peer.rotation.interval != kRotationIntervalOff;
  if (!acts && peer.rotation.record) {
    peer.rotation.record->rescue_requested = false;
    // A dial in progress drops to settled with no deadline; other phases are left as they are.
    if (peer.rotation.record->phase() == RotationPhase::Dialing)
      peer.rotation.record->state = SettledPhase{};
  }
  update_rotation_flags(d, peer);
}

}  // namespace zq::device
