/*
 * Reads IP packets from a TUN queue and sends them, sealed, to the peers that own their
 * destinations. handle_iface_read reads up to kTunReadBudget frames per wake and splits virtio-net
 * frames into segments. Each packet then goes through the mesh egress rewrite, destination parsing
 * and routing. When the MTU allows batching, consecutive packets for one peer are sealed in place
 * into the worker's TxBatch while that peer's lock is held, and the batch leaves when the peer
 * changes or the wake ends; otherwise each packet is sealed and sent alone. The batch lives in
 * per-worker state, so its buffer outlives each wake.
 */
#include "device/tun_read_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "device/device.h"
#include "device/ip_packet.h"
#include "device/mesh_filter.h"
#include "device/peer.h"
#include "device/peer_path.h"
#include "device/process_counters.h"
#include "device/send_path.h"
#include "device/tun.h"
#include "device/tun_offload.h"
#include "device/tx_batch.h"
#include "device/worker_loop.h"

namespace zq::device {

namespace {

constexpr const char* kPacket = "quor::net::packet";
constexpr const char* kTxBatchTarget = "quorvelle_quantum::device::handlers::tx_batch";
constexpr const char* kHandlersTarget = "quorvelle_quantum::device::handlers";

// Per-worker state of the read path: the transmit batch, kept between wakes so that its
// buffer is allocated once.
struct TunReadWorkerState {
  std::optional<TxBatch> batch;
};

// What the tunnel wrote instead of sealing (or besides): sent alone with its class.
void encapsulate_and_queue(Device& d, Peer& peer, const tunnel::TunnelResult& r,
                           const char* target) {
  // Only the three kinds encapsulate is expected to give are handled; any other kind ends the
  // process.
  switch (r.kind) {
    case tunnel::TunnelResult::Kind::SendToNetwork:
      send_to_peer(d, peer, r.data, class_of_last_sent(peer));
      return;
    case tunnel::TunnelResult::Kind::Done:
      return;
    case tunnel::TunnelResult::Kind::Error:
      ZQ_LOG(Error, target, "Encapsulate error", {"error", tunnel::debug_name(r.error)});
      return;
    default:
      std::fputs("Unexpected result from encapsulate\n", stderr);
      std::abort();
  }
}

}  // namespace

std::shared_ptr<Peer> route_destination(const Device& d, const IpAddress& destination,
                                        bool mesh_identity) {
  const auto routing = d.routing.load();
  auto m = routing->lookup(destination);
  // A destination with no route, or a route without a peer, gets no peer; mesh_route_allowed can
  // also refuse a match by its mesh identity and prefix length.
  if (!m.value || !m.value->peer) return nullptr;
  if (!mesh_route_allowed(destination, mesh_identity, m.value->identity == kIdentityMesh, m.len))
    return nullptr;
  return m.value->peer;
}

LoopAction handle_iface_read(WorkerContext& ctx, TunQueue& q) {
  Device& d = *ctx.device;
  auto& st = ctx.state<TunReadWorkerState>();
  const size_t capacity = q.vnet_hdr ? kTxBufferVnet : kTxBufferPlain;
  // The batch is rebuilt only when the queue's vnet_hdr setting asks for a different capacity;
  // otherwise it is reused and emptied.
  if (!st.batch || st.batch->capacity() != capacity) st.batch.emplace(capacity);
  TxBatch& batch = *st.batch;
  batch.clear();

  // Loaded once per wake.
  const auto routing = d.routing.load();
  const bool mesh_identity = d.mesh_keys.private_key.has_value();
  // Whether packets may be batched depends on the current MTU, read once so that every packet of
  // this wake follows one rule.
  const bool batches = mtu_allows_batches(d.mtu->load(std::memory_order_relaxed));
  const uint32_t mesh_own = d.mesh_own_address.load(std::memory_order_relaxed);
  const bool mesh_default_route = d.mesh_default_route.load(std::memory_order_relaxed);

  BatchPeerLock held;
  std::optional<IpAddress> cached_dst;
  std::shared_ptr<Peer> cached_peer;

  // The batch leaves: the peer's lock is released first (the send takes it again).
  auto flush = [&] {
    // The peer is taken out of held before forget drops the lock, because flush_peer_tx_batch
    // locks the peer itself. An empty batch sends nothing but is still cleared.
    std::shared_ptr<Peer> p = held.peer();
    held.forget();
    if (p && !batch.empty()) flush_peer_tx_batch(d, *p, batch);
    batch.clear();
  };

  auto route = [&](const IpAddress& dst) -> std::shared_ptr<Peer> {
    // A one-entry cache: a run of packets to the same destination skips the prefix lookup. A null
    // result is cached too, so an unroutable run costs one lookup.
    if (cached_dst && *cached_dst == dst) return cached_peer;
    auto m = routing->lookup(dst);
    std::shared_ptr<Peer> p;
    if (m.value && m.value->peer &&
        mesh_route_allowed(dst, mesh_identity, m.value->identity == kIdentityMesh, m.len))
      p = m.value->peer;
    cached_dst = dst;
    cached_peer = p;
    return p;
  };

  auto process = [&](std::span<uint8_t> packet) {
    // A zero own address means no mesh address is set, and nothing is rewritten. The rewrite comes
    // before the destination is read, so routing sees the rewritten packet.
    if (mesh_own != 0) (void)mesh_egress_rewrite(packet, mesh_own, mesh_default_route, d.mesh_flows);
    const auto dst = ip_destination(packet);
    if (!dst) return;  // shorter than a full IP header, or not IPv4/IPv6
    if (drop_local_service_query(*dst, mesh_identity)) {
      ZQ_LOG(Trace, kPacket, "mesh: own local-service query with no hook installed, dropping");
      return;
    }
    std::shared_ptr<Peer> peer = route(*dst);
    if (!peer) {
      ZQ_LOG(Trace, kPacket, "drop: no peer publishes this destination",
             {"dst_addr", dst->to_string()});
      return;
    }
    const BootTime now = BootTime::now();

    if (!batches) {
      // Sealed packets may not fit a 2,048-byte place: each goes out alone.
      flush();
      std::lock_guard g(peer->lock);
      relay_fallback_check(*peer, now, FallbackCaller::Traffic);
      auto r = peer->tunnel->encapsulate(packet, ctx.encap_buffer, now);
      encapsulate_and_queue(d, *peer, r, kHandlersTarget);
      return;
    }

    // batch_needs_flush decides, from the batch and the old and new peers, whether the batch must
    // leave before this packet; lock_peer then holds the new peer's lock until the next flush or
    // read.
    if (batch_needs_flush(batch, held.peer().get(), peer.get())) flush();
    held.lock_peer(peer);
    relay_fallback_check(*peer, now, FallbackCaller::Traffic);
    std::span<uint8_t> place = batch.next_place();
    tunnel::TunnelResult r = peer->tunnel->encapsulate(packet, place, now);
    switch (r.kind) {
      case tunnel::TunnelResult::Kind::Error:
        ZQ_LOG(Error, kTxBatchTarget, "Encapsulate error", {"error", tunnel::debug_name(r.error)});
        return;
      case tunnel::TunnelResult::Kind::Done:
        return;
      case tunnel::TunnelResult::Kind::SendToNetwork:
        break;
      default:
        std::fputs("Unexpected result from encapsulate\n", stderr);
        std::abort();
    }
    // Only a data message sealed directly into the batch's next place is committed. Anything else
    // was either written elsewhere by the tunnel or is a different message type.
    if (peer->tunnel->last_type_sent() == tunnel::kDataMessageType &&
        r.data.data() == place.data()) {
      batch.commit(r.data.size());
      return;
    }
    // A handshake initiation in place of the packet (no usable session yet): the batch leaves
    // first, then this one datagram alone with its own class.
    const size_t n = std::min(r.data.size(), ctx.encap_buffer.size());
    // r.data may lie in the batch's place, which flush clears, so it is first copied to
    // encap_buffer, cut to that buffer's size. The class is read while the peer lock is still
    // held.
    std::memcpy(ctx.encap_buffer.data(), r.data.data(), n);
    const DatagramClass cls = class_of_last_sent(*peer);
    flush();
    std::lock_guard g(peer->lock);
    send_to_peer(d, *peer, std::span<const uint8_t>(ctx.encap_buffer.data(), n), cls);
  };

  // A wake reads at most kTunReadBudget frames; a vnet frame counts once, however many segments it
  // holds.
  for (unsigned frames = 0; frames < kTunReadBudget; ++frames) {
    // Never hold a peer lock across a read.
    held.release();
    std::span<uint8_t> rb(ctx.read_buffer);
    ssize_t n = ::read(q.fd, rb.data(), rb.size());
    if (n < 0) {
      // An empty queue or an interrupted read ends the wake normally, so the batch is still
      // flushed below.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      std::fprintf(stderr, "Fatal read error on tun interface: %s\n", std::strerror(errno));
      held.forget();
      batch.clear();
      // On a fatal error the lock is dropped and the batch is discarded unsent; the Exit answer
      // stops the worker.
      return LoopAction::Exit;
    }
    if (n == 0) break;
    const size_t len = static_cast<size_t>(n);
    // A frame that fills the whole buffer may have been cut short, so it is counted and skipped.
    if (len >= rb.size()) {
      process_counters().oversized_tun_frame.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!q.vnet_hdr) {
      process(rb.first(len));
      continue;
    }
    if (len < kVnetHdrLen) {
      std::fputs("Fatal read error on tun interface: short vnet_hdr frame\n", stderr);
      held.forget();
      batch.clear();
      return LoopAction::Exit;
    }
    std::span<uint8_t> segs(ctx.segment_buffer);
    // Each slice lies either in the read buffer or, for split segments, in segment_buffer; a slice
    // that would run past its buffer is skipped.
    for (const FrameSlice& s : unpack_vnet_frame(rb.data(), len, segs)) {
      std::span<uint8_t> base = s.in_segments ? segs : rb;
      if (s.offset + s.length > base.size()) continue;
      process(base.subspan(s.offset, s.length));
    }
  }
  // Whatever is still batched leaves before the handler returns, so no peer lock outlives the
  // wake.
  flush();
  return LoopAction::Continue;
}

}  // namespace zq::device
