#include "device/datapath/pinned_socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/random.h"
#include "device/datapath/rx_checks.h"
#include "device/datapath/rx_dispatch.h"
#include "device/datapath/send_fallback.h"
#include "device/datapath/udp_receive_path.h"
#include "device/device.h"
#include "device/io/tun_offload.h"
#include "device/io/udp_listener.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/runtime/process_counters.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/rate_limiter.h"

namespace zq::device {

namespace {

constexpr const char* kDisco = "quor::net::disco";
constexpr const char* kNoise = "quor::net::noise";
constexpr size_t kWakeBudget = 100;

// Per-worker state of the pinned handlers: the arena over the receive buffer, the TUN write
// batch and the inner-source cache.
struct PinnedWorkerState {
  ReceiveArena arena;
  bool laid_out = false;
  GroSlot tun_batch;
  InnerSourceCache inner_cache;
};

// One datagram from the peer, on its own socket (peer lock held).
void handle_one(Device& d, RxContext& rx, Peer& peer, const SocketAddr& address,
                std::span<uint8_t> seg, bool masked, BootTime now) {
  const tunnel::ObfuscationMode mode = pinned_obfuscation_mode(
      d.settings.obfuscation.value_or(tunnel::ObfuscationMode::Off), peer.tunnel->pq_mode());
  auto kind = classify_message(seg, mode);
  if (!kind) {
    ZQ_LOG(Debug, kNoise,
           fmt::format("{} - Received invalid message (obfuscation check failed)",
                       peer.log_name()),
           {"err", tunnel::debug_name(tunnel::TunnelError::InvalidPacket)});
    switch_peer_to_direct(peer, address, false);
    return;
  }
  tunnel::RateLimiter* limiter = peer.tunnel->rate_limiter().get();
  if (limiter) {
    auto src = tunnel::SourceAddress::from_sockaddr(address.raw());
    tunnel::RateVerdict v =
        tunnel::rate_limiter_verify(*limiter, src ? &*src : nullptr, seg, rx.reply, masked, now);
    if (v.kind == tunnel::RateVerdict::Kind::Reply) {
      const size_t len = tunnel::pad_handshake(static_cast<uint8_t>(mode), d.settings.padding, seg,
                                               rx.reply, v.reply_length, fill_random);
      OutDatagram out{nullptr, std::span<const uint8_t>(rx.reply.data(), len)};
      auto s = send_datagram_batch(kernel_send_sys(), rx.socket,
                                   std::span<const OutDatagram>(&out, 1));
      if (!s || *s == 0)
        process_counters().tx_send_dropped.fetch_add(1, std::memory_order_relaxed);
      switch_peer_to_direct(peer, address, false);
      return;
    }
    if (v.kind != tunnel::RateVerdict::Kind::Accept) {
      ZQ_LOG(Debug, kNoise,
             fmt::format("{} - Received invalid message (rate-limiter rejected)", peer.log_name()),
             {"err", tunnel::debug_name(v.error)});
      switch_peer_to_direct(peer, address, false);
      return;
    }
  }
  const auto result = handle_received_datagram(rx, peer, address, seg, *kind, masked, now);
  // Only a datagram the tunnel accepted may bring the peer back from its relay: anyone can
  // send to this socket's port, and a forged datagram must not undo a relay the peer needs.
  switch_peer_to_direct(peer, address, result != tunnel::TunnelResult::Kind::Error);
}

}  // namespace

void open_pinned_socket(Device& d, Peer& peer) {
  if (!d.config.pinned_sockets || !peer.is_session()) return;
  const uint16_t port = peer.last_local ? peer.last_local->port() : d.udp.listen_port;
  std::shared_ptr<PinnedSocket> socket;
  std::optional<SocketAddr> endpoint;
  {
    std::unique_lock l(peer.endpoint.lock);
    if (peer.endpoint.pinned || peer.endpoint.pinned_fd >= 0) return;
    // Endpoint learning sets the endpoint just before this; without one there is nothing to
    // connect to.
    if (!peer.endpoint.address) return;
    endpoint = peer.endpoint.address;
    auto fd = bind_udp_socket(*endpoint, port, true, d.udp.fwmark);
    if (!fd) return;
    std::weak_ptr<EventPoll> poll = d.queues.shared.poll;
    socket = std::make_shared<PinnedSocket>(*fd, [poll](int f) {
      if (auto p = poll.lock()) p->clear_if_registered(f);
    });
    peer.endpoint.pinned = socket;
    peer.endpoint.pinned_fd = *fd;
  }
  ZQ_LOG(Info, kDisco, fmt::format("{} - Endpoint connected", peer.log_name()),
         {"port", port}, {"endpoint", endpoint->to_string()});

  auto it = d.peers.find(PeerMapKey{peer.identity(), peer.public_key()});
  const std::shared_ptr<EventPoll>& poll = d.queues.shared.poll;
  bool registered = false;
  if (it != d.peers.end() && it->second.get() == &peer && poll) {
    auto state = std::make_shared<PinnedHandlerState>();
    state->socket = socket;
    state->peer = it->second;
    state->address = *endpoint;
    EventHandler h = [state](WorkerContext& ctx) { return handle_pinned_readable(ctx, *state); };
    const bool level = !d.queues.per_worker.empty() || d.config.threads < 2;
    auto r = level ? poll->register_level(socket->fd(), std::move(h))
                   : poll->register_oneshot(socket->fd(), std::move(h));
    registered = r.has_value();
  }
  if (!registered) {
    // Without its handler the socket would swallow the peer's datagrams: give it up and let the
    // listener keep serving the peer.
    ZQ_LOG(Error, kDisco, fmt::format("{} - Endpoint socket could not be watched", peer.log_name()));
    std::unique_lock l(peer.endpoint.lock);
    if (peer.endpoint.pinned == socket) peer.endpoint.drop_pinned();
  }
}

LoopAction handle_pinned_readable(WorkerContext& ctx, PinnedHandlerState& state) {
  Device& d = *ctx.device;
  auto& st = ctx.state<PinnedWorkerState>();
  if (!st.laid_out) {
    init_receive_arena(st.arena, ctx.receive_buffer);
    st.laid_out = true;
  }
  const int fd = state.socket->fd();
  RxContext rx;
  rx.device = &d;
  rx.socket = fd;
  rx.reply = std::span<uint8_t>(ctx.encap_buffer);
  rx.tun_batch = &st.tun_batch;
  rx.tun_sink = TunSink{d.tun ? d.tun->fd : -1, d.tun ? d.tun->vnet_hdr : false, nullptr};
  rx.inner_cache = &st.inner_cache;
  rx.connected = true;

  std::shared_ptr<tunnel::RecentMaskKeys> recent_store;
  {
    std::lock_guard g(state.peer->lock);
    recent_store = state.peer->tunnel->recent_mask_keys();
  }

  size_t n = kWakeBudget;
  while (n > 0) {
    auto got = receive_batch(fd, st.arena, std::min<size_t>(n, kRxSlots));
    if (!got || *got == 0) break;
    IdentityKeys& keys = d.session_keys;
    if (!keys.private_key || !keys.rate_limiter) {
      for (size_t i = 0; i < *got; ++i)
        if (st.arena.slots[i].oversized)
          process_counters().oversized_datagram.fetch_add(1, std::memory_order_relaxed);
      n -= std::min(n, *got);
      continue;
    }
    const crypto::Key mask_key = keys.rate_limiter->receiving_mask_key();
    // A masked cookie reply answers one of this peer's recent masked initiations and is masked
    // with that initiation's key, not with ours: the peer's own store holds those keys.
    tunnel::RecentMaskKeyList recent;
    if (recent_store) recent = recent_store->recent(BootTime::now());
    for (size_t i = 0; i < *got; ++i) {
      if (n > 0) --n;
      ReceiveSlot& slot = st.arena.slots[i];
      if (slot.oversized) {
        process_counters().oversized_datagram.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const size_t segments = gro_segment_count(slot.length, slot.gro_size);
      for (size_t k = 0; k < segments; ++k) {
        std::span<uint8_t> seg = gro_segment(slot.data(), slot.gro_size, k);
        HeaderCheck hc = check_and_unmask(seg, false, mask_key, recent.view());
        if (!hc.accepted) continue;
        const BootTime now = BootTime::now();
        std::lock_guard g(state.peer->lock);
        handle_one(d, rx, *state.peer, state.address, seg, hc.masked, now);
      }
    }
    gro_flush(st.tun_batch, rx.tun_sink);
  }
  return LoopAction::Continue;
}

}  // namespace zq::device
