#include "device/datapath/rx_dispatch.h"

#include <cstring>

#include "base/fatal.h"
#include "base/log.h"
#include "device/datapath/chain_forwarding.h"
#include "device/datapath/mtu_ladder_run.h"
#include "device/datapath/pinned_socket.h"
#include "device/datapath/send_path.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/rotation_tick.h"
#include "device/runtime/process_counters.h"
#include "tunnel/trailer.h"

namespace zq::device {

namespace {

DeviceIo& sys_of(const RxContext& ctx) {
  if (!ctx.io) fatal("a receive context without its I/O");
  return *ctx.io;
}

// A reply straight back to where the datagram came from, on the socket it came in on.
bool reply_to_source(RxContext& ctx, const SocketAddr& source, std::span<const uint8_t> data) {
  OutDatagram d{ctx.connected ? nullptr : &source, data};
  auto r = send_datagram_batch(sys_of(ctx), ctx.socket, std::span<const OutDatagram>(&d, 1));
  return r && *r > 0;
}

// One packet to the TUN, through the write batch when the context has one.
void write_to_tun(RxContext& ctx, std::span<uint8_t> packet) {
  if (ctx.tun_batch)
    tun_write_packet(*ctx.tun_batch, ctx.tun_sink, packet.data(), packet.size());
  else if (tun_write_one(ctx.tun_sink, packet.data(), packet.size()) < 0)
    process_counters().tun_write_failed.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

bool rotation_flow_active(const Peer& peer) { return !flows_empty(peer); }

void deliver_packet(RxContext& ctx, const Peer& peer, std::span<uint8_t> packet, bool v6) {
  Device& d = *ctx.device;
  const IpAddress source = v6 ? IpAddress::v6_from_bytes(packet.data() + 8)
                              : IpAddress::v4_from_bytes(packet.data() + 12);
  const auto routing = d.datapath.routing.load();
  MeshIngressInputs in;
  in.peer = &peer;
  in.peer_is_mesh = peer.is_mesh();
  in.exit_serve = peer.chain.exit_serve;
  in.mesh_identity = d.peers.mesh_keys.private_key.has_value();
  in.mesh_default_route = d.datapath.mesh_default_route.load(std::memory_order_relaxed);
  in.own_address = d.datapath.mesh_own_address.load(std::memory_order_relaxed);
  in.flows = &d.datapath.mesh_flows;
  in.table = routing.get();
  const RoutingTable* table = routing.get();
  in.lookup = [table](const IpAddress& a) { return routing_owner(*table, a); };
  InnerSourceCache local_cache;
  InnerSourceCache& cache = ctx.inner_cache ? *ctx.inner_cache : local_cache;
  const MeshVerdict v = mesh_ingress_filter(packet, v6 ? 6 : 4, source, in, cache);
  if (v == MeshVerdict::DropSpoofedSource)
    process_counters().peer_src_spoofed.fetch_add(1, std::memory_order_relaxed);
  if (v != MeshVerdict::Deliver) return;
  if (ctx.deferred_tun)
    ctx.deferred_tun->push_back(packet);
  else
    write_to_tun(ctx, packet);
}

void write_deferred_packets(RxContext& ctx) {
  if (!ctx.deferred_tun) return;
  for (auto p : *ctx.deferred_tun) write_to_tun(ctx, p);
  ctx.deferred_tun->clear();
}

tunnel::TunnelResult::Kind handle_received_datagram(RxContext& ctx, Peer& peer,
                                                    const SocketAddr& source,
                                                    std::span<uint8_t> datagram, MessageKind kind,
                                                    bool masked, BootTime now) {
  return handle_tunnel_result(ctx, peer, source, kind,
                              peer.tunnel->receive(datagram, ctx.reply, masked, now), now);
}

namespace {

// Where a datagram the tunnel wrote in answer goes: the peer's own send plan while its path is
// live, else straight back to where the peer just proved to be, on the socket it came in on.
void answer(RxContext& ctx, Peer& peer, const SocketAddr& source, bool live,
            std::span<const uint8_t> data) {
  if (live)
    send_to_peer(*ctx.device, peer, data, class_of_last_sent(peer), sys_of(ctx));
  else if (!reply_to_source(ctx, source, data))
    process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
}

// A chain frame goes on to the next hop. With an outbox, frames for other peers wait there for
// the sender's lock to go, and the exit's packets join the TUN writes of the batch in their
// order; without one, the frame leaves at once, after the packets delivered before it.
void forward_chain_frame(RxContext& ctx, Peer& peer, const tunnel::TunnelResult& r, BootTime now) {
  ChainWorkspace ws;
  ws.device = ctx.device;
  ws.chain_buffer = ctx.chain_buffer;
  ws.seal_buffer = ctx.reply;
  ws.tun = ctx.tun_sink;
  ws.io = ctx.io;
  if (ctx.chain_out) {
    const std::span<uint8_t> egress =
        chain_ingress_batched(ws, peer, r.chain_id, r.data, *ctx.chain_out, now);
    if (egress.empty()) return;
    if (ctx.deferred_tun)
      ctx.deferred_tun->push_back(egress);
    else
      write_to_tun(ctx, egress);
    return;
  }
  write_deferred_packets(ctx);
  if (ctx.tun_batch) gro_flush(*ctx.tun_batch, ctx.tun_sink);
  chain_ingress(ws, peer, r.chain_id, r.data, now);
}

// Who a path answer belongs to, in order: a road probe, then the MTU ladder; what neither
// takes is left for port rotation's validation (a first move is validated while the peer still
// runs on the listener, which stands in for its primary flow).
void claim_path_answer(RxContext& ctx, Peer& peer, uint32_t token, BootTime now) {
  Device& d = *ctx.device;
  if (on_probe_reply(d, peer, token, sys_of(ctx), now)) return;
  if (take_mtu_ladder_answer(peer, token)) return;
  ctx.unclaimed_answer = token;
  if (!ctx.connected) rotation_listener_answer(d, peer, token, now, sys_of(ctx));
}

// A completed handshake (a response, or the first message on a new session) releases the
// packets that waited for it. They leave the way the reply does: without a live path straight
// back to where the peer just proved to be, not to an endpoint that may be stale until it is
// learned. The reply buffer is free again by now.
void release_queued_packets(RxContext& ctx, Peer& peer, const SocketAddr& source, bool live,
                            BootTime now) {
  if (peer.tunnel->queue().empty()) return;
  for (;;) {
    tunnel::TunnelResult q = peer.tunnel->send_queued_packet(ctx.reply, now);
    if (!q.is_send()) break;
    answer(ctx, peer, source, live, q.data);
  }
}

// What an accepted datagram teaches about the peer's path: a finished dial, the addresses it
// reached us from, the listener it arrived on, and its endpoint.
void learn_from_datagram(RxContext& ctx, Peer& peer, const SocketAddr& source, MessageKind kind,
                         tunnel::TunnelResult::Kind result, bool rotation_flow, BootTime now) {
  Device& d = *ctx.device;
  // A response on a listener while rotation runs flows may finish a dial (a flow socket's
  // responses reach rotation from the pinned-socket path).
  if (!ctx.connected && kind == MessageKind::Response && rotation_flow)
    finish_rotation(d, peer, std::nullopt, now, sys_of(ctx));
  // Only the listeners keep the addresses a peer reached us from: a connected socket's source
  // is the endpoint itself, and refreshing it there would keep a stale mapping alive.
  if (!ctx.connected && (kind == MessageKind::Initiation || kind == MessageKind::Response))
    record_observed_address(
        peer, source, (peer.tunnel->peer_capabilities() & tunnel::caps::kNotHomePort) != 0, now);

  if (ctx.local) peer.paths.last_local = ctx.local;
  if (ctx.mesh_listener) note_mesh_listener_datagram(peer, source, now);

  if (ctx.connected || !result_learns_endpoint(result)) return;
  EndpointLearningInputs in;
  in.source = source;
  in.endpoint = peer.endpoint.read();
  in.relay_endpoint = peer.paths.relay_endpoint;
  in.on_relay = peer.paths.relay.on_relay;
  in.has_road_set = peer.roads != nullptr;
  in.rotation_flow = rotation_flow;
  if (!learn_endpoint(in)) return;
  // The datagram was authenticated by the tunnel: setting the endpoint may also bring the peer
  // off its relay.
  set_endpoint(peer, source, now);
  if (!ctx.mesh_listener) open_pinned_socket(d, peer);
}

}  // namespace

tunnel::TunnelResult::Kind handle_tunnel_result(RxContext& ctx, Peer& peer,
                                                const SocketAddr& source, MessageKind kind,
                                                tunnel::TunnelResult r, BootTime now) {
  using K = tunnel::TunnelResult::Kind;
  // A peer's connected socket answers on itself whatever roads the peer has: only a rotation
  // flow makes its path live.
  const bool rotation_flow = rotation_flow_active(peer);
  const bool live = listener_live_path(rotation_flow, !ctx.connected && peer.roads != nullptr);
  ctx.unclaimed_answer.reset();
  switch (r.kind) {
    case K::Error:
      return r.kind;
    case K::Done:
      break;
    case K::SendToNetwork:
      answer(ctx, peer, source, live, r.data);
      break;
    case K::DeliverIpv4:
    case K::DeliverIpv6:
      deliver_packet(ctx, peer, r.data, r.kind == K::DeliverIpv6);
      break;
    case K::ChainForward:
      forward_chain_frame(ctx, peer, r, now);
      break;
    case K::PathChallenge:
      if (r.answered && !r.data.empty() && reply_to_source(ctx, source, r.data))
        ctx.device->datapath.path_challenges_answered.fetch_add(1, std::memory_order_relaxed);
      if (!ctx.connected) record_observed_address(peer, source, r.flag_bit, now);
      return r.kind;
    case K::PathAnswer:
      claim_path_answer(ctx, peer, r.token, now);
      return r.kind;
  }
  release_queued_packets(ctx, peer, source, live, now);
  learn_from_datagram(ctx, peer, source, kind, r.kind, rotation_flow, now);
  return r.kind;
}

}  // namespace zq::device
