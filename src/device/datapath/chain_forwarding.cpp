#include "device/datapath/chain_forwarding.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fatal.h"
#include "base/log.h"
#include "device/datapath/chain_frame.h"
#include "device/datapath/chain_outbox.h"
#include "device/datapath/send_path.h"
#include "device/log_targets.h"
#include "device/net/ip_packet.h"
#include "device/peers/peer.h"
#include "device/peers/peer_path.h"
#include "device/record/device.h"
#include "device/record/mesh_filter.h"
#include "device/runtime/device_io.h"
#include "device/runtime/process_counters.h"
#include "tunnel/inner_frame.h"

namespace zq::device {

namespace {

void drop(uint32_t chain_id, std::string_view reason) {
  ZQ_LOG(Trace, kPacketLog, "chain ingress drop", {"chain_id", chain_id},
         {"reason", std::string(reason)});
}

DeviceIo& io_of(const ChainWorkspace& ws) {
  if (!ws.io) fatal("a chain workspace without its I/O");
  return *ws.io;
}

// The sender's lock is let go for the scope and taken again at its end.
class LockGap {
 public:
  explicit LockGap(SpinLock& lock) : lock_(lock) { lock_.unlock(); }
  ~LockGap() { lock_.lock(); }
  LockGap(const LockGap&) = delete;
  LockGap& operator=(const LockGap&) = delete;

 private:
  SpinLock& lock_;
};

// Seals `payload` for `target` and sends it, under the target's lock (the caller holds none).
// As the data path's own sends: the relay fallback check first.
void seal_and_send(ChainWorkspace& ws, Peer& target, std::span<const uint8_t> payload,
                   BootTime now) {
  std::lock_guard g(target.lock);
  move_to_relay_if_handshake_stalls(target, now, FallbackCaller::Traffic);
  tunnel::TunnelResult r = target.tunnel->encapsulate(payload, ws.seal_buffer, now);
  switch (r.kind) {
    case tunnel::TunnelResult::Kind::SendToNetwork:
      send_to_peer(*ws.device, target, r.data, class_of_last_sent(target), io_of(ws));
      return;
    case tunnel::TunnelResult::Kind::Error:
      warn_encapsulate_error(*ws.device, target, r.error, kHandlersLog, now);
      return;
    default:
      return;  // queued in the tunnel until it has a session
  }
}

std::shared_ptr<Peer> session_peer(const Device& d, const crypto::Key& key) {
  auto peers = d.peers.session.load();
  auto it = peers->find(key);
  return it == peers->end() ? nullptr : it->second;
}

// The owner of an address in the routing snapshot, with the mesh-range rule of the read path.
std::shared_ptr<Peer> route_owner(const Device& d, const IpAddress& address) {
  auto routing = d.datapath.routing.load();
  auto m = routing->lookup(address);
  if (m.value == nullptr || !m.value->peer) return nullptr;
  const bool mesh_identity = d.peers.mesh_keys.private_key.has_value();
  if (!mesh_route_allowed(address, mesh_identity, m.value->identity == kIdentityMesh, m.len))
    return nullptr;
  return m.value->peer;
}

// A client packet's source: readable, and owned in the routing snapshot (by the sender itself
// when `must_be_sender`). A rejection is counted, and logged at most once per client and
// interval: a client can send nothing but such packets.
struct SourceRule {
  bool must_be_sender = false;
};

bool client_source_ok(Device& d, const Peer& sender, uint32_t chain_id,
                      std::span<const uint8_t> packet, SourceRule rule, BootTime now) {
  const auto src = ip_source(packet);
  if (!src) {
    process_counters().unparseable_inner_source.fetch_add(1, std::memory_order_relaxed);
    if (const auto left_out =
            d.datapath.warn_limiter.admit(WarnSite::ChainSourceRejected, warn_key(&sender), now))
      ZQ_LOG(Warn, kPacketLog, "chain terminus source rejected", {"chain_id", chain_id},
             {"peer", sender.log_name()},
             {"reason", std::string(drop_reason(ChainIngressError::UnparseableInnerSource))},
             {"suppressed", *left_out});
    return false;
  }
  auto routing = d.datapath.routing.load();
  const auto owner = routing_owner(*routing, *src);
  if (!owner || (rule.must_be_sender && owner->peer != &sender)) {
    process_counters().peer_src_spoofed.fetch_add(1, std::memory_order_relaxed);
    if (const auto left_out =
            d.datapath.warn_limiter.admit(WarnSite::ChainSourceRejected, warn_key(&sender), now))
      ZQ_LOG(Warn, kPacketLog, "chain terminus source rejected", {"chain_id", chain_id},
             {"peer", sender.log_name()},
             {"reason", std::string(drop_reason(ChainIngressError::PeerSrcSpoofed))},
             {"src", src->to_string()}, {"suppressed", *left_out});
    return false;
  }
  return true;
}

}  // namespace

bool sole_hop_of(const Chain& chain, const Device& device) {
  return chain.hops.size() == 1 && device.peers.session_keys.private_key &&
         chain.hops[0].public_key == device.peers.session_keys.public_key;
}

namespace {

// Where the checks of a received frame send it.
enum class Step : uint8_t { Exit, Entry, Forward, Back };
struct IngressRoute {
  Step step = Step::Exit;
  bool from_client = false;
  std::shared_ptr<const ChainTable> chains;  // keeps `chain` alive
  const Chain* chain = nullptr;
  size_t target_pos = 0;  // Forward and Back
};

// The ingress checks, in their order; a drop is logged with its reason.
std::optional<IngressRoute> check_ingress(const Device& d, const Peer& sender, uint32_t chain_id,
                                          size_t frame_size) {
  if (sender.is_mesh()) return drop(chain_id, "mesh peer is never a chain hop"), std::nullopt;
  if (d.datapath.mesh_default_route.load(std::memory_order_relaxed))
    return drop(chain_id, "mesh owns the default route"), std::nullopt;
  if (!d.peers.session_keys.private_key) return drop(chain_id, "no local key"), std::nullopt;
  IngressRoute route;
  route.chains = d.chains.table.load();
  const auto it = route.chains->find(chain_id);
  if (it == route.chains->end()) return drop(chain_id, "unknown chain"), std::nullopt;
  route.chain = &it->second;
  if (frame_size < kForwardingHeaderSize)
    return drop(chain_id, drop_reason(ChainIngressError::TruncatedFrame)), std::nullopt;
  const auto w = chain_position(*route.chain, d.peers.session_keys.public_key);
  if (!w) return drop(chain_id, drop_reason(ChainIngressError::OurselvesNotInChain)), std::nullopt;
  const auto s = chain_position(*route.chain, sender.public_key());
  const size_t last = route.chain->hops.size() - 1;
  if ((s && *s + 1 == *w) || (!s && *w == 0)) {
    route.step = *w == last ? Step::Exit : Step::Forward;
    route.target_pos = *w + 1;
  } else if (s && *s == *w + 1) {
    route.step = *w == 0 ? Step::Entry : Step::Back;
    route.target_pos = *w - 1;
  } else {
    return drop(chain_id, drop_reason(ChainIngressError::UnexpectedSender)), std::nullopt;
  }
  route.from_client = !s;
  return route;
}

// The next hop of a frame that goes on along the chain, or null after a drop. An entry passes on
// only what its client sends from its own addresses: further along, the chain can no longer
// tell one client from another.
std::shared_ptr<Peer> next_hop(Device& d, const Peer& sender, uint32_t chain_id,
                               const IngressRoute& route, std::span<const uint8_t> payload,
                               BootTime now) {
  if (route.from_client &&
      !client_source_ok(d, sender, chain_id, payload, {.must_be_sender = true}, now))
    return nullptr;
  auto target = session_peer(d, route.chain->hops[route.target_pos].public_key);
  if (!target) return drop(chain_id, "next hop has no peer runtime"), nullptr;
  // Refused when the chain table is built; never wait on our own lock if one slips through.
  if (target.get() == &sender)
    return drop(chain_id, drop_reason(ChainIngressError::UnexpectedSender)), nullptr;
  return target;
}

// The client a reply packet at the entry goes to, or null after a drop.
std::shared_ptr<Peer> reply_client(const Device& d, const Peer& sender, uint32_t chain_id,
                                   std::span<const uint8_t> payload) {
  const auto dst = ip_destination(payload);
  if (!dst) return drop(chain_id, "entry inner has no parseable dst"), nullptr;
  auto owner = route_owner(d, *dst);
  if (!owner) return drop(chain_id, "no route to source"), nullptr;
  auto client = session_peer(d, owner->public_key());
  if (!client) return drop(chain_id, "source peer has no runtime"), nullptr;
  if (client.get() == &sender) return drop(chain_id, "source resolves to sender peer"), nullptr;
  return client;
}

// The exit's checks and records of a client packet; true: it goes to the TUN device.
bool exit_accepts(Device& d, const Peer& sender, uint32_t chain_id,
                  std::span<const uint8_t> payload, bool from_client, BootTime now) {
  if (payload.empty()) return false;
  if (!client_source_ok(d, sender, chain_id, payload, {.must_be_sender = from_client}, now))
    return false;
  const IpAddress src = *ip_source(payload);
  (void)d.chains.exit_ledgers.record_from_client(ExitLedgerKey{chain_id, src}, payload.size(), now);
  d.chains.idle.bump();
  return true;
}

// Copies a frame out of the receive buffers (the seal buffer among them) before anything is
// sealed; empty when it does not fit.
std::span<uint8_t> copy_out(ChainWorkspace& ws, uint32_t chain_id, std::span<const uint8_t> frame) {
  if (frame.size() > ws.chain_buffer.size()) {
    drop(chain_id, "frame exceeds chain buffer");
    return {};
  }
  std::memcpy(ws.chain_buffer.data(), frame.data(), frame.size());
  return ws.chain_buffer.first(frame.size());
}

// A checked frame goes to `target` through the outbox. One too large for a batch place leaves at
// once, after what the box holds for the same hop, so that a hop's frames keep their order.
void pass_on(ChainWorkspace& ws, Peer& sender, ChainOutbox& out,
             const std::shared_ptr<Peer>& target, uint32_t chain_id, std::span<const uint8_t> bytes,
             BootTime now) {
  if (ChainOutbox::batchable(bytes.size())) {
    if (!out.has_room(bytes.size())) {
      LockGap gap(sender.lock);
      out.send(*ws.device, io_of(ws), now);
    }
    out.add(target, bytes);
    return;
  }
  const std::span<uint8_t> copy = copy_out(ws, chain_id, bytes);
  if (copy.empty()) return;
  LockGap gap(sender.lock);
  out.send(*ws.device, io_of(ws), now);
  seal_and_send(ws, *target, copy, now);
}

}  // namespace

void chain_ingress(ChainWorkspace& ws, Peer& sender, uint32_t chain_id,
                   std::span<const uint8_t> frame, BootTime now) {
  Device& d = *ws.device;
  const auto route = check_ingress(d, sender, chain_id, frame.size());
  if (!route) return;
  const std::span<uint8_t> copy = copy_out(ws, chain_id, frame);
  if (copy.empty()) return;
  const std::span<uint8_t> payload = copy.subspan(kForwardingHeaderSize);

  LockGap gap(sender.lock);
  switch (route->step) {
    case Step::Exit:
      return chain_exit_terminus(ws, sender, chain_id, payload, route->from_client, now);
    case Step::Entry:
      return chain_reverse_at_entry(ws, sender, chain_id, payload, now);
    case Step::Forward:
    case Step::Back:
      break;
  }
  if (auto target = next_hop(d, sender, chain_id, *route, payload, now))
    seal_and_send(ws, *target, copy, now);
}

std::span<uint8_t> chain_ingress_batched(ChainWorkspace& ws, Peer& sender, uint32_t chain_id,
                                         std::span<uint8_t> frame, ChainOutbox& out, BootTime now) {
  Device& d = *ws.device;
  const auto route = check_ingress(d, sender, chain_id, frame.size());
  if (!route) return {};
  const std::span<uint8_t> payload = frame.subspan(kForwardingHeaderSize);
  switch (route->step) {
    case Step::Exit:
      if (!exit_accepts(d, sender, chain_id, payload, route->from_client, now)) return {};
      return payload;
    case Step::Entry:
      if (!payload.empty() && payload[0] == tunnel::kInnerFrameMarker) {
        // A chain ledger is rare and built by its own tunnel call: it leaves at once, after
        // what the box holds.
        const std::span<uint8_t> copy = copy_out(ws, chain_id, payload);
        if (copy.empty()) return {};
        LockGap gap(sender.lock);
        out.send(d, io_of(ws), now);
        chain_reverse_at_entry(ws, sender, chain_id, copy, now);
        return {};
      }
      if (payload.empty()) {
        drop(chain_id, "entry inner has no parseable dst");
        return {};
      }
      if (auto client = reply_client(d, sender, chain_id, payload))
        pass_on(ws, sender, out, client, chain_id, payload, now);
      return {};
    case Step::Forward:
    case Step::Back:
      break;
  }
  if (auto target = next_hop(d, sender, chain_id, *route, payload, now))
    pass_on(ws, sender, out, target, chain_id, frame, now);
  return {};
}

void chain_exit_terminus(ChainWorkspace& ws, const Peer& sender, uint32_t chain_id,
                         std::span<const uint8_t> payload, bool from_client, BootTime now) {
  if (!exit_accepts(*ws.device, sender, chain_id, payload, from_client, now)) return;
  // Egress errors are the host's business: the packet is gone either way. A sink made without
  // calls of its own writes through the workspace's.
  TunSink sink = ws.tun;
  if (sink.io == nullptr) sink.io = ws.io;
  if (tun_write_one(sink, payload.data(), payload.size()) < 0)
    process_counters().tun_write_failed.fetch_add(1, std::memory_order_relaxed);
}

void chain_reverse_at_entry(ChainWorkspace& ws, const Peer& sender, uint32_t chain_id,
                            std::span<uint8_t> payload, BootTime now) {
  Device& d = *ws.device;
  constexpr std::string_view kNoDst = "entry inner has no parseable dst";
  if (payload.empty()) return drop(chain_id, kNoDst);
  if (payload[0] == tunnel::kInnerFrameMarker) {
    if (payload.size() > kChainLedgerFrameSize) return drop(chain_id, kNoDst);
    auto frame = tunnel::parse_inner_frame(payload);
    if (!frame) return drop(chain_id, kNoDst);
    if (frame->tag != tunnel::InnerTag::ChainLedger)
      return drop(chain_id, "reverse inner frame is not a chain ledger");
    auto ledger = parse_chain_ledger_body(
        std::span<const uint8_t>(payload).subspan(frame->body_offset, frame->body_len));
    if (!ledger) return drop(chain_id, kNoDst);
    auto owner = route_owner(d, ledger->client);
    if (!owner) return drop(chain_id, "exit ledger has no route to its client");
    if (owner.get() == &sender) return drop(chain_id, "exit ledger resolves back to its sender");
    std::lock_guard g(owner->lock);
    tunnel::TunnelResult r = owner->tunnel->send_ledger_frame(ledger->ledger, ws.seal_buffer, now);
    if (r.is_send()) send_to_peer(d, *owner, r.data, class_of_last_sent(*owner), io_of(ws));
    return;
  }
  if (auto client = reply_client(d, sender, chain_id, payload))
    seal_and_send(ws, *client, payload, now);
}

std::optional<ChainOutboundFrame> frame_for_chain(ChainWorkspace& ws, const Chain& chain,
                                                  std::span<const uint8_t> packet,
                                                  const IpAddress& destination, BootTime now) {
  Device& d = *ws.device;
  if (!d.peers.session_keys.private_key) {
    ZQ_LOG(Trace, kPacketLog, "drop: no local key for chain", {"dst_addr", destination.to_string()},
           {"chain_id", chain.id});
    return std::nullopt;
  }
  auto framed =
      write_forwarding_frame(chain, d.peers.session_keys.public_key, packet, ws.chain_buffer);
  if (!framed) {
    ZQ_LOG(Trace, kPacketLog, "drop: chain outbound", {"dst_addr", destination.to_string()},
           {"chain_id", chain.id}, {"reason", std::string(debug_name(framed.error()))});
    return std::nullopt;
  }
  auto next = session_peer(d, framed->next_hop);
  if (!next) {
    if (const auto left_out =
            d.datapath.warn_limiter.admit(WarnSite::ChainNextHopMissing, chain.id, now))
      ZQ_LOG(Warn, kPacketLog, "drop: chain next hop has no peer runtime",
             {"dst_addr", destination.to_string()}, {"chain_id", chain.id},
             {"suppressed", *left_out});
    return std::nullopt;
  }
  // A reply from the exit to one of the chain's clients: its ledger entry hears of it, and the
  // exit's egress is shown to work.
  if (d.chains.exit_ledgers.record_to_client(ExitLedgerKey{chain.id, destination}, packet.size(),
                                             now))
    d.chains.idle.reset();
  return ChainOutboundFrame{std::move(next), framed->frame};
}

void chain_outbound(ChainWorkspace& ws, const Chain& chain, std::span<const uint8_t> packet,
                    const IpAddress& destination, BootTime now) {
  if (auto f = frame_for_chain(ws, chain, packet, destination, now))
    seal_and_send(ws, *f->next, f->frame, now);
}

}  // namespace zq::device
