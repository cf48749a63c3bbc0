#include "device/device_tick.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <variant>

#include "base/fatal.h"
#include "base/log.h"
#include "device/datapath/mtu_ladder_run.h"
#include "device/datapath/send_path.h"
#include "device/link_change.h"
#include "device/log_targets.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/flow_record.h"
#include "device/rotation/rotation_tick.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/handshake.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_stats.h"

namespace zq::device {

namespace {

// One datagram the timers produced, by the peer's send plan (`to`: to that address instead).
// Returns the errno of a failed send (0 otherwise).
int send_timer_datagram(Device& d, Peer& peer, std::span<const uint8_t> data, DatagramClass cls,
                        DeviceIo& io, const std::optional<SocketAddr>& to = std::nullopt) {
  SendRequest req;
  req.cls = cls;
  req.to = to;
  req.no_endpoint_target = nullptr;
  return send_to_peer(d, peer, data, req, io).error;
}

}  // namespace

tunnel::TunnelResult run_tunnel_timers(Peer& peer, std::span<uint8_t> out, BootTime now) {
  return peer.tunnel->update_timers(out, now, own_mapping_active(peer, now));
}

namespace {

bool initiation_in_flight(const Peer& peer) {
  return std::holds_alternative<tunnel::InitiationSent>(peer.tunnel->handshake_state());
}

// A forced initiation (the relay switch, the direct recovery probe). Returns the message when
// one was written; an error is logged with `error_text`.
std::optional<std::span<const uint8_t>> forced_initiation(Peer& peer, std::span<uint8_t> scratch,
                                                          BootTime now, const char* error_text,
                                                          const char* unexpected) {
  tunnel::TunnelResult r = peer.tunnel->send_handshake_initiation(scratch, now, {.force = true});
  switch (r.kind) {
    case tunnel::TunnelResult::Kind::Done:
      return std::nullopt;
    case tunnel::TunnelResult::Kind::Error:
      ZQ_LOG(Error, kDiscoLog, error_text, {"error", tunnel::debug_name(r.error)});
      return std::nullopt;
    case tunnel::TunnelResult::Kind::SendToNetwork:
      return std::span<const uint8_t>(r.data);
    default:
      fatal(unexpected);
  }
}

// The ledger's turn: whether the gate is open and the clock says a ledger is due; then one
// ledger frame from one statistics snapshot, sent with the data class.
bool tick_ledger(Device& d, Peer& peer, std::span<uint8_t> scratch, BootTime now, DeviceIo& sys) {
  const auto current = peer.tunnel->current_session();
  LedgerGateInputs gate;
  gate.mesh_peer = peer.is_mesh();
  // Whether the latest handshake was the peer's, not whether the current session is: a
  // responder whose session is gone (or not yet current) still waits.
  gate.answered_last_handshake = !peer.tunnel->timers().this_side_initiated;
  const tunnel::TunnelStats stats = peer.tunnel->tunnel_stats(now);
  gate.peer_ledger_received = stats.rx_alignment_offset.has_value();
  gate.session_usable = current && current->sending_counter() < peer.tunnel->message_ceiling();
  gate.initiation_in_flight = initiation_in_flight(peer);
  if (!ledger_gate_open(gate, peer.chain.first_use_deadline, now)) return false;
  if (!peer.chain.ledger_clock.step(IdleTimes{stats.rx_idle, stats.tx_idle}, now)) return false;

  const auto ep = peer.endpoint.read();
  const tunnel::Ledger ledger = tunnel::ledger_to_send(stats, ep ? ep->port() : 0);
  tunnel::TunnelResult r = peer.tunnel->send_ledger_frame(ledger, scratch, now);
  if (r.kind != tunnel::TunnelResult::Kind::SendToNetwork) return false;
  const int err = send_timer_datagram(d, peer, r.data, DatagramClass::Other, sys);
  return err != 0 && link_change_errno(err) && !peer.chain.exit_serve;
}

}  // namespace

bool tick_peer(Device& d, Peer& peer, std::span<uint8_t> scratch, BootTime now, DeviceIo& sys,
               MonoTime mono_now) {
  bool link_change = false;

  // The road scheduler's clock input comes first: its probes and actions see the peer as it is.
  (void)probe_tick(d, peer, sys, now);
  if (!mtu_ladder_running(peer)) rotation_tick(d, peer, now, mono_now, sys);
  tick_mtu_ladder(d, peer, scratch, now, sys);

  // The handshake keeps failing on the direct path: move to the relay and try through it now,
  // rather than at the next retry.
  if (move_to_relay_if_handshake_stalls(peer, now, FallbackCaller::Tick)) {
    if (peer_effective_endpoint(peer)) {
      if (auto msg = forced_initiation(peer, scratch, now, "relay switch initiation error",
                                       "Unexpected result from relay switch initiation")) {
        // Like every timer datagram: a send that finds no route means the network changed.
        const int err = send_timer_datagram(d, peer, *msg, class_of_last_sent(peer), sys);
        if (err != 0 && link_change_errno(err) && !peer.chain.exit_serve) link_change = true;
      }
    }
  }

  // Without an effective endpoint the peer's timers stay frozen until it gets one.
  const std::optional<SocketAddr> endpoint = peer_effective_endpoint(peer);
  if (!endpoint) return false;

  if (tick_ledger(d, peer, scratch, now, sys)) link_change = true;

  tunnel::TunnelResult r = run_tunnel_timers(peer, scratch, now);
  switch (r.kind) {
    case tunnel::TunnelResult::Kind::Done:
      break;
    case tunnel::TunnelResult::Kind::Error:
      if (r.error == tunnel::TunnelError::ConnectionExpired) {
        disconnect_endpoint(peer, now);
      } else {
        ZQ_LOG(Error, kTunLog, "timer error", {"error", tunnel::debug_name(r.error)});
      }
      break;
    case tunnel::TunnelResult::Kind::SendToNetwork: {
      const int err = send_timer_datagram(d, peer, r.data, class_of_last_sent(peer), sys);
      if (err != 0 && link_change_errno(err) && !peer.chain.exit_serve) link_change = true;
      break;
    }
    default:
      fatal("Unexpected result from update_timers");
  }

  // On the relay because the direct handshake failed: every 15 s one initiation goes to the
  // direct endpoint, so the peer comes back once the direct path works again.
  if (direct_recovery_probe_due(peer.paths.relay, path_inputs(peer), now)) {
    if (const auto direct = peer.endpoint.read()) {
      if (auto msg = forced_initiation(peer, scratch, now, "direct recovery probe error",
                                       "Unexpected result from direct recovery probe")) {
        if (peer.tunnel->last_type_sent() == tunnel::kInitiationType) {
          peer.paths.relay.handshake_timeout_at = now;
          const int err =
              send_timer_datagram(d, peer, *msg, DatagramClass::Initiation, sys, *direct);
          if (err != 0 && link_change_errno(err) && !peer.chain.exit_serve) link_change = true;
        }
      }
    }
  }
  return link_change;
}

LoopAction handle_device_tick(WorkerContext& ctx) {
  Device& d = *ctx.device;
  if ((!d.udp.listener_v4 && !d.udp.listener_v6) || d.peers.by_key.empty())
    return LoopAction::Continue;
  bool link_change = false;
  for (auto& [key, peer] : d.peers.by_key) {
    std::lock_guard g(peer->lock);
    const BootTime now = ctx.io->now();
    const MonoTime mono_now = ctx.io->mono_now();
    if (tick_peer(d, *peer, ctx.encap_buffer, now, *ctx.io, mono_now)) link_change = true;
  }
  if (link_change) {
    // Sends failed for lack of a route: the network under the device changed. Every peer lock
    // is released by now; the link change needs the device to itself.
    ctx.settle();
    d.begin_exclusive();
    (void)handle_link_change(d, LinkChangeNotice::guessed(), ctx.io->now(), *ctx.io);
    d.end_exclusive();
  }
  return LoopAction::Continue;
}

}  // namespace zq::device
