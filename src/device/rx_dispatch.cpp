/*
 * Acts on one received datagram once its peer is known. The peer's tunnel decides what the
 * datagram means, and the result becomes one of these: a reply (through the peer's send path when
 * the road set is live, else straight back on the receiving socket), a TUN write that first passes
 * the inner-source check, or a path-challenge answer. After a handled result, packets queued
 * behind a handshake are drained, and the peer's observed address and endpoint are updated. The
 * inner-source verdict is memoised in the worker's cache, keyed on the routing snapshot, peer,
 * source and mesh flag.
 */
#include "device/rx_dispatch.h"

#include <cstring>

#include "base/log.h"
#include "device/device.h"
#include "device/endpoint.h"
#include "device/peer.h"
#include "device/process_counters.h"
#include "device/send_path.h"

namespace zq::device {

namespace {

constexpr const char* kPacket = "quor::net::packet";

// The mesh address plan: 100.80.0.0/12 and fd32:8e7a:a6e0::/48.
constexpr uint32_t kMeshV4 = 0x64500000u;
constexpr unsigned kMeshV4Len = 12;
constexpr std::array<uint8_t, 6> kMeshV6{0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};
constexpr unsigned kMeshV6Len = 48;

bool in_mesh_range(const IpAddress& a) {
  if (a.v6) return std::memcmp(a.bytes.data(), kMeshV6.data(), kMeshV6.size()) == 0;
  return (a.v4_host() >> (32 - kMeshV4Len)) == (kMeshV4 >> (32 - kMeshV4Len));
}

// A null sys in the context means the kernel's own send calls.
SendSys& sys_of(const RxContext& ctx) { return ctx.sys ? *ctx.sys : kernel_send_sys(); }

// A reply straight back to where the datagram came from, on the socket it came in on.
bool reply_to_source(RxContext& ctx, const SocketAddr& source, std::span<const uint8_t> data) {
  // A connected socket already has its destination, so the datagram carries none; otherwise it
  // goes back to the source address. Success means at least one datagram left.
  OutDatagram d{ctx.connected ? nullptr : &source, data};
  auto r = send_datagram_batch(sys_of(ctx), ctx.socket, std::span<const OutDatagram>(&d, 1));
  return r && *r > 0;
}

}  // namespace

bool inner_source_allowed(const IpPrefixTable<Route>& routing, const Peer& peer,
                          const IpAddress& source, bool mesh_identity) {
  auto m = routing.lookup(source);
  // The longest-prefix match must point at this very peer object; a source that no route owns, or
  // that another peer owns, is refused.
  if (!m.value || m.value->peer.get() != &peer) return false;
  if (mesh_identity && in_mesh_range(source)) {
    const unsigned need = source.v6 ? kMeshV6Len : kMeshV4Len;
    // With a mesh identity, a mesh-range source matched through an entry not marked kIdentityMesh
    // fails however long it is, and a mesh entry shorter than the mesh prefix fails too.
    if (m.value->identity != kIdentityMesh || m.len < need) return false;
  }
  return true;
}

void deliver_packet(RxContext& ctx, const Peer& peer, std::span<uint8_t> packet, bool v6) {
  Device& d = *ctx.device;
  // The source address sits at byte 12 of an IPv4 header and at byte 8 of an IPv6 header; the
  // caller has already said which by the result kind.
  const IpAddress source =
      v6 ? IpAddress::v6_from_bytes(packet.data() + 8) : IpAddress::v4_from_bytes(packet.data() + 12);
  const auto routing = d.routing.load();
  const bool mesh_identity = d.mesh_keys.private_key.has_value();
  bool ok;
  InnerSourceCache* c = ctx.inner_cache;
  // A hit needs every key to match. A newly published routing snapshot has a different address, so
  // a route change forces a fresh lookup.
  if (c && c->accepted && c->routing == routing.get() && c->peer == &peer && c->source == source &&
      c->mesh_identity == mesh_identity) {
    ok = *c->accepted;
  } else {
    ok = inner_source_allowed(*routing, peer, source, mesh_identity);
    if (c) *c = InnerSourceCache{routing.get(), &peer, source, mesh_identity, ok};
  }
  if (!ok) {
    process_counters().peer_src_spoofed.fetch_add(1, std::memory_order_relaxed);
    ZQ_LOG(Trace, kPacket, "drop: inner source not published by the sending peer",
           {"src_addr", source.to_string()}, {"ipv", v6 ? 6 : 4});
    return;
  }
  // With a batch, the packet joins the worker's pending TUN batch and write failures are not
  // counted here; without one, it is written at once and a failure is counted.
  if (ctx.tun_batch)
    tun_write_packet(*ctx.tun_batch, ctx.tun_sink, packet.data(), packet.size());
  else if (tun_write_one(ctx.tun_sink, packet.data(), packet.size()) < 0)
    process_counters().tun_write_failed.fetch_add(1, std::memory_order_relaxed);
}

tunnel::TunnelResult::Kind handle_received_datagram(RxContext& ctx, Peer& peer,
                                                    const SocketAddr& source,
                                                    std::span<uint8_t> datagram, MessageKind kind,
                                                    bool masked, BootTime now) {
  using K = tunnel::TunnelResult::Kind;
  Device& d = *ctx.device;
  // Rotation flows are not carried by this build: the live path is the road set alone.
  const bool live = listener_live_path(false, peer.roads != nullptr);

  // The tunnel writes its output into the reply buffer, so r.data may point into it until the
  // drain below reuses that buffer.
  tunnel::TunnelResult r = peer.tunnel->receive(datagram, ctx.reply, masked, now);
  switch (r.kind) {
    case K::Error:
      return r.kind;
    case K::Done:
      break;
    // With a live road set, the reply uses the peer's send path and the class of what it last
    // sent; otherwise it goes back on the receiving socket, and a failed send is counted.
    case K::SendToNetwork:
      if (live) {
        send_to_peer(d, peer, r.data, class_of_last_sent(peer), sys_of(ctx));
      } else if (!reply_to_source(ctx, source, r.data)) {
        process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
      }
      break;
    case K::DeliverIpv4:
    case K::DeliverIpv6:
      deliver_packet(ctx, peer, r.data, r.kind == K::DeliverIpv6);
      break;
    case K::ChainForward:
      // Chain frames are forwarded by the multihop code, which this build does not carry.
      if (ctx.tun_batch) gro_flush(*ctx.tun_batch, ctx.tun_sink);
      ZQ_LOG(Trace, kPacket, "drop: chain frame without chain forwarding",
             {"chain_id", r.chain_id});
      break;
    case K::PathChallenge:
      // The answer goes back the way the challenge came, and the source is recorded as observed.
      // These results return early and skip the drain, the observed-address update and endpoint
      // learning below.
      if (r.answered && !r.data.empty()) (void)reply_to_source(ctx, source, r.data);
      record_observed_address(peer, source, r.flag_bit, now);
      return r.kind;
    case K::PathAnswer:
      return r.kind;
  }

  // A completed handshake (a response, or the first message on a new session) releases the
  // packets that waited for it. The queue is drained through the send path with the same
  // reply buffer, which the result above no longer needs.
  if (r.kind != K::Error && !peer.tunnel->queue().empty())
    drain_tunnel_queue(d, peer, ctx.reply, now, sys_of(ctx));

  // Only handshake messages refresh the observed address here; the flag comes from the peer's
  // advertised capability bits.
  if (kind == MessageKind::Initiation || kind == MessageKind::Response)
    record_observed_address(peer, source, (peer.tunnel->peer_capabilities() & 0x08) != 0, now);

  // Endpoint learning runs only on unconnected sockets, where each datagram's source address
  // counts, and only for result kinds that result_learns_endpoint accepts. learn_endpoint weighs
  // the source against the current endpoint, the relay and the road set.
  if (!ctx.connected && result_learns_endpoint(r.kind)) {
    EndpointLearningInputs in;
    in.source = source;
    in.endpoint = peer.endpoint.read();
    in.relay_endpoint = peer.relay_endpoint;
    in.on_relay = peer.path.on_relay;
    in.has_road_set = peer.roads != nullptr;
    if (learn_endpoint(in)) set_endpoint(peer, source, now);
  }
  return r.kind;
}

}  // namespace zq::device
