#include "device/datapath/receive_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "base/fatal.h"
#include "base/log.h"
#include "base/random.h"
#include "device/datapath/chain_outbox.h"
#include "device/datapath/receive_calls.h"
#include "device/datapath/rx_checks.h"
#include "device/datapath/rx_crypto_batches.h"
#include "device/datapath/rx_dispatch.h"
#include "device/datapath/rx_tun_writer.h"
#include "device/io/batched_send.h"
#include "device/io/tun_offload.h"
#include "device/io/udp_listener.h"
#include "device/log_targets.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"
#include "device/record/device_crypto_pool.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/rotation_tick.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/handshake.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {

namespace {

// The flow of a flow socket has received: marked before the tunnel step, its receive times set
// after it (when `now` is given).
void mark_flow(Peer& peer, uint32_t id, const BootTime* now, bool data = false) {
  if (!peer.rotation.flows) return;
  Flow* flow = peer.rotation.flows->find(id);
  if (flow == nullptr) return;
  flow->received = true;
  if (now == nullptr) return;
  flow->last_rx = *now;
  if (data) flow->last_data_rx = *now;
}

// A masked cookie reply answers one of our masked initiations and is masked with that
// initiation's key, which only the sending tunnel's store holds. The keys are gathered once per
// wake, on the first datagram that needs them, and at most this many are tried per datagram,
// so that junk of cookie-reply size costs a bounded amount of work.
constexpr size_t kMaxRecentMaskKeys = 16;
constexpr size_t kRecentKeyMinLength = 64;
constexpr size_t kRecentKeyMaxLength = 320;

// Crypto batches a wake left in flight for the next wake of its socket: their peer and the
// socket (with its local address) they came in on.
struct CarriedBatches {
  std::shared_ptr<Peer> peer;
  int fd = -1;
  std::optional<SocketAddr> local;
};

// Per-worker receive state: the arena, the TUN write batch, the inner-source cache and the
// batches carried over to the next wake.
struct ReceiveWorkerState {
  ReceiveArena arena;
  bool laid_out = false;
  GroSlot tun_batch;
  InnerSourceCache inner_cache;
  std::optional<CarriedBatches> carried;
  bool settles = false;  // the worker settles carried batches (WorkerContext::settle)
  std::shared_ptr<RxTunWriter> writer = std::make_shared<RxTunWriter>();
  // Chain frames for other peers, sent whenever the wake lets a sender's lock go.
  ChainOutbox chain_out;
};

constexpr size_t kMaxPendingWrites = 8;

// The batches' TUN writes that no helper has started run here.
void run_unstarted_writes(CryptoPool& pool, ReceiveWorkerState& st, WorkerContext& ctx) {
  for (auto& b : pool.take_back(*st.writer)) {
    crypto_batch_run(*b);
    st.writer->batch_done(std::move(b), &ctx);
  }
}

// Opened messages of carried batches whose identity lost its keys meanwhile go nowhere.
struct DropSink final : RxOpenedSink {
  void opened(const SocketAddr&, std::span<uint8_t>,
              tl::expected<size_t, tunnel::TunnelError>) override {}
};

void drain_socket(WorkerContext& ctx, int fd) {
  ReceiveArena arena;
  init_receive_arena(arena, ctx.receive_buffer);
  for (int i = 0; i < 100; ++i) {
    auto r = receive_batch(fd, arena, kRxSlots, *ctx.io);
    if (!r || *r == 0) return;
  }
}

void add_recent_mask_keys(const Peer& peer, BootTime now, std::vector<tunnel::RecentMaskKey>& out) {
  if (!peer.tunnel) return;
  // The store is the one part of a tunnel read without the peer's lock: it has its own.
  const auto& store = peer.tunnel->recent_mask_keys();
  if (!store) return;
  const tunnel::RecentMaskKeyList list = store->recent(now);
  for (const auto& k : list.view()) {
    if (out.size() == kMaxRecentMaskKeys) return;
    out.push_back(k);
  }
}

std::shared_ptr<Peer> find_initiator(const Device& d, Identity identity,
                                     std::span<const uint8_t> msg) {
  const IdentityKeys& keys = d.peers.keys(identity);
  if (!keys.private_key) return nullptr;
  auto opened = tunnel::open_initiation_static(*keys.private_key, keys.public_key, msg);
  if (!opened) return nullptr;
  auto it = d.peers.by_key.find(PeerMapKey{identity, opened->peer_static});
  return it == d.peers.by_key.end() ? nullptr : it->second;
}

// One wake of a receive handler: the state its segments share.
class Wake {
 public:
  Wake(WorkerContext& ctx, const ReceiveRoute& route, Identity identity, ReceiveWorkerState& st)
      : ctx_(ctx),
        d_(*ctx.device),
        io_(*ctx.io),
        route_(route),
        identity_(identity),
        limiter_(*d_.peers.keys(identity).rate_limiter),
        mask_key_(limiter_.receiving_mask_key()),
        listener_mode_(listener_obfuscation_mode(route.mesh, d_.settings.obfuscation)),
        tun_queues_(d_.tun_queues.load()) {
    rx_.device = &d_;
    rx_.socket = route.fd;
    rx_.local = route.local;
    rx_.reply = std::span<uint8_t>(ctx.encap_buffer);
    rx_.chain_buffer = std::span<uint8_t>(ctx.chain_buffer);
    rx_.tun_batch = &st.tun_batch;
    rx_.tun_sink = device_tun_sink(d_, &io_, *tun_queues_);
    rx_.inner_cache = &st.inner_cache;
    rx_.mesh_listener = route.mesh;
    rx_.connected = route.peer != nullptr;
    rx_.io = &io_;
    rx_.chain_out = &st.chain_out;
    // Data messages of the session listener are opened in crypto batches when the device has
    // crypto helpers; everything else is opened here one by one.
    pool_ = route.mesh || route.peer ? nullptr : worker_crypto_pool(ctx);
    batches_ = pool_ ? &ctx.state<RxCryptoBatches>() : nullptr;
    sink_.rx = &rx_;
    now_ = io_.now();
    sink_.now = &now_;
    if (pool_) {
      sink_.writer = st.writer;
      sink_.pool = pool_;
      sink_.st = &st;
      sink_.ctx = &ctx;
    }
  }
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() { release(); }

  // Takes over the batches an earlier wake of this socket left in flight for `peer` (whose lock
  // is not held).
  void adopt(std::shared_ptr<Peer> peer) {
    locked_ = std::move(peer);
    paused_ = true;
  }

  void segment(std::span<uint8_t> seg, const SocketAddr& source);
  // After each receive call: the datagrams it returned all arrived by now, so one reading of
  // the clock serves every segment and every message of it.
  void received() { now_ = io_.now(); }
  // Between two receive calls of a wake: the data messages batched so far go to the crypto pool
  // and the peer's lock is let go for the system call, while the batches stay in flight. Their
  // opening never needs the lock, and finishing them (under the lock again) checks every counter
  // anew, so a message another worker handled meanwhile is still refused. Holding the batches
  // across receive calls (and across wakes, see end_batch) lets idle workers open them while
  // this one receives on, and the TUN writes of a whole wake coalesce.
  void end_receive() {
    if (batches_ && locked_ && !paused_) {
      sink_.peer = locked_.get();
      batches_->hand_over_current(*pool_, sink_);
    }
    if (locked_ && batches_ && batches_->in_flight()) {
      if (!paused_) locked_->lock.unlock();
      paused_ = true;
      send_chain_frames();
      if (sink_.writer) sink_.writer->write_ready(&ctx_);
      return;
    }
    release();
  }
  struct WakeEnd {
    bool drained = false;  // the socket had nothing more to read
  };
  // The end of the wake: the peer's lock goes and the TUN writes go out. Batches in flight are
  // delivered now when the socket had nothing more (this worker would only wait for the next
  // datagram, so it opens what no helper has started) or when the socket may be read by another
  // worker next; otherwise they stay in flight for the next wake of this socket, which comes at
  // once: the helpers open them meanwhile, where collecting them now would have this worker
  // open the last ones itself. The worker settles them before the device may change under them.
  void end_batch(WakeEnd end, ReceiveWorkerState& st) {
    const bool carry = !end.drained && batches_ && locked_ && batches_->in_flight() &&
                       !d_.queues.per_worker.empty();
    if (carry) {
      if (!paused_) {
        sink_.peer = locked_.get();
        batches_->hand_over_current(*pool_, sink_);
        locked_->lock.unlock();
      }
      send_chain_frames();
      st.carried = CarriedBatches{std::move(locked_), route_.fd, route_.local};
      locked_.reset();
      paused_ = false;
    } else {
      release();
    }
    gro_flush(*rx_.tun_batch, rx_.tun_sink);
    if (sink_.writer) {
      // With nothing more to receive this worker writes what no helper has started: a lone
      // packet does not wait for a helper to wake.
      if (end.drained)
        run_unstarted_writes(*pool_, st, ctx_);
      else
        sink_.writer->write_ready(&ctx_);
    }
  }

 private:
  // The peer of the previous segment stays locked across a run of its segments.
  void hold(const std::shared_ptr<Peer>& peer) {
    if (peer == locked_) {
      resume();
      return;
    }
    release();
    peer->lock.lock();
    locked_ = peer;
  }
  // The lock of the peer whose batches are in flight, taken again after a receive call.
  void resume() {
    if (locked_ && paused_) {
      locked_->lock.lock();
      paused_ = false;
    }
  }
  void flush_batches() {
    if (batches_ && locked_) {
      resume();
      sink_.peer = locked_.get();
      batches_->flush(*pool_, sink_);
    }
  }
  void release() {
    flush_batches();
    if (locked_) {
      resume();
      locked_->lock.unlock();
      locked_.reset();
    }
    send_chain_frames();
  }
  // Only while this wake holds no peer lock: each next hop's lock is taken in turn.
  void send_chain_frames() {
    if (!rx_.chain_out->empty()) rx_.chain_out->send(d_, io_, io_.now());
  }
  HeaderCheck unmask(std::span<uint8_t> seg, BootTime now);
  void refused(const SocketAddr& source, std::string_view why, tunnel::TunnelError error);
  std::shared_ptr<Peer> find_peer(MessageKind kind, std::span<const uint8_t> seg) const;

  struct Sink final : RxOpenedSink {
    RxContext* rx = nullptr;
    Peer* peer = nullptr;
    std::shared_ptr<RxTunWriter> writer;
    CryptoPool* pool = nullptr;
    ReceiveWorkerState* st = nullptr;
    WorkerContext* ctx = nullptr;
    std::vector<std::span<uint8_t>> deferred;
    const BootTime* now = nullptr;
    void opened(const SocketAddr& source, std::span<uint8_t> message,
                tl::expected<size_t, tunnel::TunnelError> result) override {
      const BootTime now = *this->now;
      auto r = peer->tunnel->finish_data_message(message, result, rx->reply, now);
      if (writer) rx->deferred_tun = &deferred;
      handle_tunnel_result(*rx, *peer, source, MessageKind::Data, r, now);
      rx->deferred_tun = nullptr;
    }
    // The batch's packets go to the TUN as a write task of their own, in order.
    void batch_finished(std::unique_ptr<JobBatch>& batch) override {
      if (!writer || deferred.empty()) return;
      batch->clear_jobs();
      batch->seq = writer->enqueue(std::exchange(deferred, {}));
      if (auto ran = pool->submit_then(writer, std::move(batch))) writer->put(std::move(ran));
      // A writer behind by this many batches is helped, and waited for: the batches it holds are
      // memory, and a sender faster than the TUN takes must not grow them without bound.
      if (writer->pending() >= kMaxPendingWrites) {
        run_unstarted_writes(*pool, *st, *ctx);
        writer->wait_until_at_most(kMaxPendingWrites / 2, ctx);
      }
    }
    std::unique_ptr<JobBatch> recycled() override { return writer ? writer->reuse() : nullptr; }
  };

  WorkerContext& ctx_;
  Device& d_;
  DeviceIo& io_;
  const ReceiveRoute& route_;
  const Identity identity_;
  tunnel::RateLimiter& limiter_;
  const crypto::Key mask_key_;
  const tunnel::ObfuscationMode listener_mode_;
  RxContext rx_;
  CryptoPool* pool_ = nullptr;
  RxCryptoBatches* batches_ = nullptr;
  Sink sink_;
  BootTime now_{};
  // Kept for the wake: the queues' descriptors stay open while it writes to them.
  const std::shared_ptr<const Device::TunQueueSet> tun_queues_;
  std::shared_ptr<Peer> locked_;
  bool paused_ = false;  // locked_'s lock is let go for a receive call; its batches are in flight
  std::vector<tunnel::RecentMaskKey> recent_keys_;
  bool recent_gathered_ = false;
};

HeaderCheck Wake::unmask(std::span<uint8_t> seg, BootTime now) {
  HeaderCheck hc = check_and_unmask(seg, route_.mesh, mask_key_, {});
  if (hc.accepted || seg.size() < kRecentKeyMinLength || seg.size() > kRecentKeyMaxLength)
    return hc;
  if (!recent_gathered_) {
    // A pinned socket hears only its own peer; a listener any tunnel of the identity.
    if (route_.peer) {
      add_recent_mask_keys(*route_.peer, now, recent_keys_);
    } else {
      for (const auto& [key, peer] : d_.peers.by_key)
        if (key.identity == identity_ && peer) add_recent_mask_keys(*peer, now, recent_keys_);
    }
    recent_gathered_ = true;
  }
  if (recent_keys_.empty()) return hc;
  return check_and_unmask(seg, route_.mesh, mask_key_, recent_keys_);
}

// A datagram turned away before its peer's tunnel saw it. Only a pinned socket knows whose it
// claims to be: that peer's direct path hears of it (it never brings the peer back).
void Wake::refused(const SocketAddr& source, std::string_view why, tunnel::TunnelError error) {
  if (!route_.peer) return;
  hold(route_.peer);
  ZQ_LOG(Debug, kNoiseLog,
         fmt::format("{} - Received invalid message ({})", route_.peer->log_name(), why),
         {"err", tunnel::debug_name(error)});
  switch_peer_to_direct(*route_.peer, source, {});
}

std::shared_ptr<Peer> Wake::find_peer(MessageKind kind, std::span<const uint8_t> seg) const {
  if (route_.peer) return route_.peer;
  if (kind == MessageKind::Initiation) return find_initiator(d_, identity_, seg);
  if (auto r = message_receiver_index(kind, seg)) return d_.peers.by_index.find_receiver(*r);
  return nullptr;
}

void Wake::segment(std::span<uint8_t> seg, const SocketAddr& source) {
  const BootTime now = now_;
  const HeaderCheck hc = unmask(seg, now);
  if (!hc.accepted) return;

  tunnel::ObfuscationMode mode = listener_mode_;
  if (route_.peer) {
    // The peer's post-quantum mode, read under its lock, decides the length rule.
    hold(route_.peer);
    mode = pinned_obfuscation_mode(d_.settings.obfuscation.value_or(tunnel::ObfuscationMode::Off),
                                   route_.peer->tunnel->pq_mode());
  }
  const auto kind = classify_message(seg, mode);
  if (!kind) {
    refused(source, "obfuscation check failed", tunnel::TunnelError::InvalidPacket);
    return;
  }

  // The gate may answer a handshake message with a cookie reply written into the reply buffer,
  // which opened data messages answer into as well: the batch is delivered first, so that
  // nothing it sends can overwrite the cookie reply before it leaves.
  if (*kind == MessageKind::Initiation || *kind == MessageKind::Response) flush_batches();
  const auto src = tunnel::SourceAddress::from_sockaddr(source.raw());
  const tunnel::RateVerdict v =
      tunnel::rate_limiter_verify(limiter_, src ? &*src : nullptr, seg, rx_.reply, hc.masked, now);
  if (v.kind == tunnel::RateVerdict::Kind::Reply) {
    release();
    const size_t len = tunnel::pad_handshake(static_cast<uint8_t>(mode), d_.settings.padding, seg,
                                             rx_.reply, v.reply_length, fill_random);
    OutDatagram out{rx_.connected ? nullptr : &source,
                    std::span<const uint8_t>(rx_.reply.data(), len)};
    auto s = send_datagram_batch(io_, route_.fd, std::span<const OutDatagram>(&out, 1));
    if (!s || *s == 0) process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
    if (route_.peer) {
      hold(route_.peer);
      switch_peer_to_direct(*route_.peer, source, {});
    }
    return;
  }
  if (v.kind != tunnel::RateVerdict::Kind::Accept) {
    refused(source, "rate-limiter rejected", v.error);
    return;
  }

  const std::shared_ptr<Peer> peer = find_peer(*kind, seg);
  if (!peer || peer->identity() != identity_) return;
  hold(peer);
  if (*kind == MessageKind::Data &&
      batch_data_message(batches_ != nullptr, route_.mesh, hc.masked, peer->roads != nullptr,
                         rotation_flow_active(*peer))) {
    sink_.peer = peer.get();
    batches_->add(*pool_, *peer->tunnel, seg, source, sink_);
    return;
  }
  flush_batches();
  const uint64_t stale_before = peer->tunnel->ledgers().stale_ledgers();
  if (route_.flow_socket) mark_flow(*peer, route_.flow_id, nullptr);
  const PinnedCount counted = pinned_counted_as(seg);  // before the tunnel opens it in place
  const auto result = handle_received_datagram(rx_, *peer, source, seg, *kind, hc.masked, now);
  if (peer->roads) {
    // Every authenticated datagram is evidence for the road it came over.
    const auto signal =
        route_.peer ? pinned_road_signal(counted, result) : listener_road_signal(*kind, result);
    if (signal)
      on_road_datagram(d_, *peer, source, static_cast<roads::RoadSignal>(*signal), io_, now);
  }
  if (route_.flow_socket) {
    // A stale ledger is a replayed datagram: traffic, but no evidence that data flows.
    mark_flow(*peer, route_.flow_id, &now, peer->tunnel->ledgers().stale_ledgers() == stale_before);
    if (result != tunnel::TunnelResult::Kind::Error)
      rotation_flow_datagram(d_, *peer, route_.flow_id, rx_.unclaimed_answer,
                             *kind == MessageKind::Response, now, io_);
  }
  // Only a datagram the tunnel accepted may bring the peer back from its relay: anyone can send
  // to a pinned socket's port, and a forged datagram must not undo a relay the peer needs. (The
  // listeners move the path through endpoint learning, on accepted datagrams only.)
  if (route_.peer)
    switch_peer_to_direct(*peer, source,
                          {.authenticated = result != tunnel::TunnelResult::Kind::Error});
}

}  // namespace

// Delivers the batches the worker's last wake left in flight, on the socket they came in on.
void settle_carried(WorkerContext& ctx) {
  auto& st = ctx.state<ReceiveWorkerState>();
  if (!st.carried) return;
  CarriedBatches c = std::move(*st.carried);
  st.carried.reset();
  ctx.receive_backlog = false;
  CryptoPool* pool = worker_crypto_pool(ctx);
  if (pool == nullptr) fatal("carried receive batches without a crypto pool");
  const IdentityKeys& keys = ctx.device->peers.keys(Identity::Session);
  if (!keys.private_key || !keys.rate_limiter) {
    DropSink drop;
    ctx.state<RxCryptoBatches>().flush(*pool, drop);
    return;
  }
  ReceiveRoute route;
  route.fd = c.fd;
  route.local = c.local;
  Wake wake(ctx, route, Identity::Session, st);
  wake.adopt(std::move(c.peer));
  wake.end_batch({.drained = true}, st);
}

// Everything the worker's wakes left in flight: carried batches, then the TUN writes.
void settle_receive(WorkerContext& ctx) {
  settle_carried(ctx);
  CryptoPool* pool = worker_crypto_pool(ctx);
  if (pool == nullptr) return;
  auto& st = ctx.state<ReceiveWorkerState>();
  run_unstarted_writes(*pool, st, ctx);
  st.writer->wait_written(&ctx);
}

LoopAction receive_wake(WorkerContext& ctx, const ReceiveRoute& route) {
  Device& d = *ctx.device;
  const Identity identity =
      route.peer ? route.peer->identity() : (route.mesh ? Identity::Mesh : Identity::Session);
  const IdentityKeys& keys = d.peers.keys(identity);
  if (!keys.private_key || !keys.rate_limiter) {
    drain_socket(ctx, route.fd);
    return LoopAction::Continue;
  }
  auto& st = ctx.state<ReceiveWorkerState>();
  if (!st.laid_out) {
    init_receive_arena(st.arena, ctx.receive_buffer);
    st.laid_out = true;
  }
  if (!st.settles) {
    ctx.settle_hooks.push_back(settle_receive);
    st.settles = true;
  }
  // Batches carried from another socket's wake go first: this wake's batches use this socket.
  if (st.carried && st.carried->fd != route.fd) settle_carried(ctx);
  Wake wake(ctx, route, identity, st);
  if (st.carried) {
    wake.adopt(std::move(st.carried->peer));
    st.carried.reset();
  }
  RxWakeBudget budget;
  bool drained = false;
  while (!budget.spent()) {
    auto got = receive_batch(route.fd, st.arena, budget.next_batch(), *ctx.io);
    if (!got || *got == 0) {
      drained = true;
      break;
    }
    wake.received();
    std::array<RxSlotInfo, kRxSlots> infos{};
    for (size_t i = 0; i < *got; ++i)
      infos[i] = {st.arena.slots[i].length, st.arena.slots[i].gro_size,
                  st.arena.slots[i].oversized};
    account_receive_batch(std::span<const RxSlotInfo>(infos.data(), *got));

    for (size_t i = 0; i < *got; ++i) {
      ReceiveSlot& slot = st.arena.slots[i];
      // A connected socket's datagrams come from its endpoint; a listener's name their source.
      const std::optional<SocketAddr> source =
          route.connected_to ? route.connected_to : slot.source;
      if (slot.oversized) {
        process_counters().oversized_datagram.fetch_add(1, std::memory_order_relaxed);
        budget.charge();
        continue;
      }
      if (!source) {
        budget.charge();
        continue;
      }
      const size_t segments = gro_segment_count(slot.length, slot.gro_size);
      for (size_t k = 0; k < segments; ++k) {
        // Every segment counts against the wake, whatever becomes of it.
        budget.charge();
        wake.segment(gro_segment(slot.data(), slot.gro_size, k), *source);
      }
    }
    wake.end_receive();
  }
  // A wake whose budget ran out just as the socket emptied has no next wake coming: what it
  // would carry would wait for the flow's next datagram, which a TCP sender waiting for these
  // very packets sends only when its retransmission timer fires.
  if (!drained) drained = !ctx.io->udp_readable(route.fd);
  wake.end_batch({.drained = drained}, st);
  ctx.receive_backlog = st.carried.has_value();
  return LoopAction::Continue;
}

LoopAction handle_listener_readable(WorkerContext& ctx, UdpReader& reader) {
  ReceiveRoute route;
  route.fd = reader.fd.get();
  route.mesh = reader.mesh;
  route.local = reader.local;
  return receive_wake(ctx, route);
}

}  // namespace zq::device
