#include "device/datapath/tun_read_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fatal.h"
#include "base/log.h"
#include "base/os_error.h"
#include "device/datapath/batch_peer_lock.h"
#include "device/datapath/chain_forwarding.h"
#include "device/datapath/chain_outbox.h"
#include "device/datapath/send_path.h"
#include "device/io/tun.h"
#include "device/io/tun_offload.h"
#include "device/io/tx_batch.h"
#include "device/log_targets.h"
#include "device/net/ip_packet.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"
#include "device/record/device_crypto_pool.h"
#include "device/record/mesh_filter.h"
#include "device/roads/peer_roads.h"
#include "device/runtime/crypto_pool.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"

namespace zq::device {

namespace {

// A batch whose sealing jobs went to the crypto pool: its peer, the batch (its buffer lent to
// the job batch until collected) and the pool slot the job batch was submitted to.
struct PendingTx {
  std::shared_ptr<Peer> peer;
  std::unique_ptr<TxBatch> tx;
  size_t slot = 0;
};

// Per-worker state of the read path, kept between wakes so that buffers are allocated once:
// the current batch with its sealing jobs, the ring of 5 pending batches with one pool slot
// each, and free lists of batches and job lists.
struct TunReadWorkerState {
  size_t capacity = 0;
  std::unique_ptr<TxBatch> batch;
  std::unique_ptr<JobBatch> jobs;
  std::vector<std::unique_ptr<TxBatch>> free_tx;
  std::vector<std::unique_ptr<JobBatch>> free_jobs;
  std::array<CryptoSlot, PendingRing<PendingTx>::kSlots> slots;
  std::vector<size_t> free_slots;
  PendingRing<PendingTx> pending;

  void reset_for(size_t cap) {
    if (capacity != cap) {
      free_tx.clear();
      batch.reset();
      capacity = cap;
    }
    if (!batch) batch = take_tx();
    batch->clear();
    if (!jobs) jobs = take_jobs();
    jobs->clear_jobs();
    if (free_slots.empty() && pending.empty())
      for (size_t i = 0; i < slots.size(); ++i) free_slots.push_back(i);
  }
  std::unique_ptr<TxBatch> take_tx() {
    if (free_tx.empty()) return std::make_unique<TxBatch>(capacity);
    auto b = std::move(free_tx.back());
    free_tx.pop_back();
    b->clear();
    return b;
  }
  std::unique_ptr<JobBatch> take_jobs() {
    if (free_jobs.empty()) {
      auto j = std::make_unique<JobBatch>();
      j->jobs.reserve(32);
      return j;
    }
    auto j = std::move(free_jobs.back());
    free_jobs.pop_back();
    j->clear_jobs();
    j->fill = 0;
    j->ran = false;
    return j;
  }
};

// The oldest pending batch leaves: its jobs complete (those nobody started run here), the
// sealed buffer returns to the batch, and the batch goes to its peer.
void flush_pending_batch(Device& d, CryptoPool& pool, TunReadWorkerState& st, DeviceIo& io) {
  if (st.pending.empty()) return;
  PendingTx p = st.pending.pop_oldest();
  auto done = pool.collect(st.slots[p.slot]);
  st.free_slots.push_back(p.slot);
  for (auto& jb : done) {
    p.tx->swap_storage(jb->data);
    // The sending-key references go with the jobs.
    jb->clear_jobs();
    if (p.peer && !p.tx->empty()) flush_peer_tx_batch(d, *p.peer, *p.tx, io);
    p.tx->clear();
    st.free_jobs.push_back(std::move(jb));
  }
  st.free_tx.push_back(std::move(p.tx));
}

// Whether the sealing of this peer's packets may go to the crypto pool: a session peer without
// a road set or rotation flows and with the header mask off. Peer lock held.
bool seal_with_job(const Peer& peer) {
  return !peer.is_mesh() && !peer.roads && flows_empty(peer) && !peer.tunnel->header_mask_on();
}

// Whether encapsulate wrote a datagram to send. Done (queued, or nothing to send) is quiet; an
// error is logged under `target`. Encapsulate has no other results.
bool encapsulated_datagram(const tunnel::TunnelResult& r, const char* target, Device& d,
                           const Peer& peer, BootTime now) {
  switch (r.kind) {
    case tunnel::TunnelResult::Kind::SendToNetwork:
      return true;
    case tunnel::TunnelResult::Kind::Done:
      return false;
    case tunnel::TunnelResult::Kind::Error:
      warn_encapsulate_error(d, peer, r.error, target, now);
      return false;
    default:
      fatal("Unexpected result from encapsulate");
  }
}

// One wake of the TUN read handler: the routing snapshot and the switches loaded once, the
// peer of the batch being filled, and the steps every packet goes through.
class TunReadWake {
 public:
  TunReadWake(WorkerContext& ctx, TunReadWorkerState& st)
      : ctx_(ctx),
        d_(*ctx.device),
        io_(*ctx.io),
        st_(st),
        // With crypto helpers, full batches are sealed on idle workers while this one reads on.
        pool_(worker_crypto_pool(ctx)),
        routing_(d_.datapath.routing.load()),
        local_chain_(d_.chains.local.load()),
        mesh_identity_(d_.peers.mesh_keys.private_key.has_value()),
        batches_(mtu_allows_batches(d_.mtu->load(std::memory_order_relaxed))),
        mesh_own_(d_.datapath.mesh_own_address.load(std::memory_order_relaxed)),
        mesh_default_route_(d_.datapath.mesh_default_route.load(std::memory_order_relaxed)) {}

  LoopAction run(TunQueue& q);

 private:
  void process(std::span<uint8_t> packet);
  void seal_alone(Peer& peer, std::span<uint8_t> packet, BootTime now);
  void seal_into_batch(const std::shared_ptr<Peer>& peer, std::span<uint8_t> packet, BootTime now);
  std::shared_ptr<Peer> route(const IpAddress& dst);
  bool took_chain(std::span<const uint8_t> packet, const IpAddress& dst);
  void flush(bool last, const std::shared_ptr<Peer>& single_peer = nullptr,
             std::span<const uint8_t> single = {},
             DatagramClass single_class = DatagramClass::Other);
  void flush_all_pending() {
    while (pool_ && !st_.pending.empty()) flush_pending_batch(d_, *pool_, st_, io_);
  }
  LoopAction end_on_read_error(const char* why);

  WorkerContext& ctx_;
  Device& d_;
  DeviceIo& io_;
  TunReadWorkerState& st_;
  CryptoPool* pool_;
  const decltype(d_.datapath.routing.load()) routing_;
  const decltype(d_.chains.local.load()) local_chain_;
  const bool mesh_identity_;
  const bool batches_;
  const uint32_t mesh_own_;
  const bool mesh_default_route_;
  BatchPeerLock held_;
  std::optional<IpAddress> cached_dst_;
  std::shared_ptr<Peer> cached_peer_;
};

// The batch leaves: the peer's lock is released first (the send takes it again). A batch with
// sealing jobs goes to the pool as a pending batch unless `last` (the end of the wake) or a
// single datagram waits; otherwise its jobs run here and every pending batch leaves before it,
// so that earlier batches leave first. The single datagram (a handshake initiation the tunnel
// wrote in place of a packet) leaves after the pending batches and before this one.
void TunReadWake::flush(bool last, const std::shared_ptr<Peer>& single_peer,
                        std::span<const uint8_t> single, DatagramClass single_class) {
  std::shared_ptr<Peer> p = held_.peer();
  held_.forget();
  TxBatch& batch = *st_.batch;
  JobBatch& jobs = *st_.jobs;
  if (!jobs.jobs.empty() && pool_ && !last && single.empty() && !st_.free_slots.empty()) {
    const size_t slot = st_.free_slots.back();
    st_.free_slots.pop_back();
    batch.swap_storage(jobs.data);
    pool_->submit(st_.slots[slot], std::move(st_.jobs));
    st_.pending.push(PendingTx{std::move(p), std::move(st_.batch), slot});
    st_.batch = st_.take_tx();
    st_.jobs = st_.take_jobs();
    if (st_.pending.full()) flush_pending_batch(d_, *pool_, st_, io_);
    return;
  }
  if (!jobs.jobs.empty()) {
    batch.swap_storage(jobs.data);
    crypto_batch_run(jobs);
    batch.swap_storage(jobs.data);
    jobs.clear_jobs();
    jobs.ran = false;
  }
  flush_all_pending();
  if (single_peer && !single.empty()) {
    std::lock_guard g(single_peer->lock);
    SendRequest req;
    req.cls = single_class;
    req.no_endpoint_target = kHandlersIfaceLog;
    (void)send_to_peer(d_, *single_peer, single, req, io_);
  }
  if (p && !batch.empty()) flush_peer_tx_batch(d_, *p, batch, io_);
  batch.clear();
}

// The peer a destination is routed to, or null: longest prefix in the routing snapshot. While
// the device has a mesh identity, a destination inside the mesh prefix goes only to a mesh peer
// whose matching prefix is at least as long as the mesh prefix.
std::shared_ptr<Peer> TunReadWake::route(const IpAddress& dst) {
  if (cached_dst_ && *cached_dst_ == dst) return cached_peer_;
  auto m = routing_->lookup(dst);
  std::shared_ptr<Peer> p;
  if (m.value && m.value->peer &&
      mesh_route_allowed(dst, mesh_identity_, m.value->identity == kIdentityMesh, m.len))
    p = m.value->peer;
  cached_dst_ = dst;
  cached_peer_ = p;
  return p;
}

// With a local chain, the node's own traffic goes into it unless the mesh claims the packet.
bool TunReadWake::took_chain(std::span<const uint8_t> packet, const IpAddress& dst) {
  const std::optional<Chain>& chain = *local_chain_;
  // The one hop of a one-hop chain answers its clients as their own peer.
  if (!chain || sole_hop_of(*chain, d_)) return false;
  bool route_is_mesh = false;
  if (mesh_identity_ && !mesh_default_route_) {
    auto m = routing_->lookup(dst);
    route_is_mesh = m.value && m.value->identity == kIdentityMesh;
  }
  const ChainInputs in{.has_local_chain = true,
                       .mesh_default_route = mesh_default_route_,
                       .mesh_identity = mesh_identity_,
                       .route_is_mesh = route_is_mesh};
  if (!packet_takes_chain(in, dst)) return false;
  ChainWorkspace ws;
  ws.device = &d_;
  ws.chain_buffer = ctx_.chain_buffer;
  ws.seal_buffer = ctx_.encap_buffer;
  ws.io = &io_;
  const BootTime now = io_.now();
  const auto framed = frame_for_chain(ws, *chain, packet, dst, now);
  if (!framed) return true;
  // The frame is the next hop's data like any packet of its own: it joins that hop's batch.
  if (batches_ && ChainOutbox::batchable(framed->frame.size()))
    seal_into_batch(framed->next, framed->frame, now);
  else
    seal_alone(*framed->next, framed->frame, now);
  return true;
}

void TunReadWake::process(std::span<uint8_t> packet) {
  if (mesh_own_ != 0)
    (void)mesh_egress_rewrite(packet, mesh_own_, mesh_default_route_, d_.datapath.mesh_flows);
  const auto dst = ip_destination(packet);
  if (!dst) return;  // shorter than a full IP header, or not IPv4/IPv6
  if (drop_local_service_query(*dst, mesh_identity_)) {
    ZQ_LOG(Trace, kPacketLog, "mesh: own local-service query with no hook installed, dropping");
    return;
  }
  if (took_chain(packet, *dst)) return;
  std::shared_ptr<Peer> peer = route(*dst);
  if (!peer) {
    ZQ_LOG(Trace, kPacketLog, "drop: no peer publishes this destination",
           {"dst_addr", dst->to_string()});
    return;
  }
  const BootTime now = io_.now();
  if (!batches_) {
    seal_alone(*peer, packet, now);
    return;
  }
  seal_into_batch(peer, packet, now);
}

// Sealed packets may not fit a 2,048-byte place: each goes out alone.
void TunReadWake::seal_alone(Peer& peer, std::span<uint8_t> packet, BootTime now) {
  flush(true);
  std::lock_guard g(peer.lock);
  move_to_relay_if_handshake_stalls(peer, now, FallbackCaller::Traffic);
  auto r = peer.tunnel->encapsulate(packet, ctx_.encap_buffer, now);
  const bool data = r.is_send() && peer.tunnel->last_type_sent() == tunnel::kDataMessageType;
  // Anything but a sealed packet (queued, failed, or an initiation in its place) is news for the
  // peer's roads before it leaves.
  if (!data) roads_after_unsent_data(d_, peer, io_, now);
  if (encapsulated_datagram(r, kHandlersLog, d_, peer, now))
    send_to_peer(d_, peer, r.data, data ? DatagramClass::BatchData : class_of_last_sent(peer), io_);
}

void TunReadWake::seal_into_batch(const std::shared_ptr<Peer>& peer, std::span<uint8_t> packet,
                                  BootTime now) {
  if (batch_needs_flush(*st_.batch, held_.peer().get(), peer.get())) flush(false);
  held_.lock_peer(peer);
  move_to_relay_if_handshake_stalls(*peer, now, FallbackCaller::Traffic);
  TxBatch& batch = *st_.batch;
  std::span<uint8_t> place = batch.next_place();
  tunnel::SealJob job;
  const bool use_job = pool_ && seal_with_job(*peer);
  tunnel::TunnelResult r = peer->tunnel->encapsulate(packet, place, now, use_job ? &job : nullptr);
  if (!encapsulated_datagram(r, kTxBatchLog, d_, *peer, now)) {
    // The packet waits in the tunnel's queue (or failed): the peer's roads hear of the data.
    roads_after_unsent_data(d_, *peer, io_, now);
    return;
  }
  if (peer->tunnel->last_type_sent() == tunnel::kDataMessageType && r.data.data() == place.data()) {
    if (job.key) {
      CryptoJob cj;
      cj.kind = CryptoJobKind::Seal;
      cj.offset = static_cast<uint32_t>(place.data() - batch.buffer().data());
      cj.key = st_.jobs->key_index(*job.key);
      cj.seal = job;
      st_.jobs->jobs.push_back(std::move(cj));
    }
    batch.commit(r.data.size());
    return;
  }
  // A handshake initiation in place of the packet (no usable session yet): it leaves alone with
  // its own class, as part of flushing the batch (before the batch's own datagrams).
  const size_t n = std::min(r.data.size(), ctx_.encap_buffer.size());
  std::memcpy(ctx_.encap_buffer.data(), r.data.data(), n);
  const DatagramClass cls = class_of_last_sent(*peer);
  flush(false, peer, std::span<const uint8_t>(ctx_.encap_buffer.data(), n), cls);
}

// A read error the queue cannot recover from ends the worker; nothing half-built is sent.
LoopAction TunReadWake::end_on_read_error(const char* why) {
  std::fprintf(stderr, "Fatal read error on tun interface: %s\n", why);
  held_.forget();
  flush_all_pending();
  st_.batch->clear();
  st_.jobs->clear_jobs();
  return LoopAction::Exit;
}

LoopAction TunReadWake::run(TunQueue& q) {
  for (unsigned frames = 0; frames < kTunReadBudget; ++frames) {
    // Never hold a peer lock across a read.
    held_.release();
    std::span<uint8_t> rb(ctx_.read_buffer);
    const ssize_t n = io_.tun_read(q.fd.get(), rb);
    if (n < 0) {
      if (n == -EAGAIN || n == -EWOULDBLOCK || n == -EINTR) break;
      return end_on_read_error(os_error_text(static_cast<int>(-n)).c_str());
    }
    if (n == 0) break;
    const size_t len = static_cast<size_t>(n);
    if (len >= rb.size()) {
      process_counters().oversized_tun_frame.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!q.vnet_hdr) {
      process(rb.first(len));
      continue;
    }
    if (len < kVnetHdrLen) return end_on_read_error("short vnet_hdr frame");
    std::span<uint8_t> segs(ctx_.segment_buffer);
    for (const FrameSlice& s : unpack_vnet_frame(rb.data(), len, segs)) {
      std::span<uint8_t> base = s.in_segments ? segs : rb;
      if (s.offset + s.length > base.size()) continue;
      process(base.subspan(s.offset, s.length));
    }
  }
  flush(true);
  return LoopAction::Continue;
}

}  // namespace

LoopAction handle_iface_read(WorkerContext& ctx, TunQueue& q) {
  auto& st = ctx.state<TunReadWorkerState>();
  st.reset_for(q.vnet_hdr ? kTxBufferVnet : kTxBufferPlain);
  TunReadWake wake(ctx, st);
  return wake.run(q);
}

}  // namespace zq::device
