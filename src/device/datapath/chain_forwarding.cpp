#include "device/datapath/chain_forwarding.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/fatal.h"
#include "base/log.h"
#include "device/datapath/chain_frame.h"
#include "device/datapath/send_path.h"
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

constexpr const char* kPacket = "quor::net::packet";
constexpr const char* kHandlers = "quorvelle_quantum::device::handlers";

void drop(uint32_t chain_id, std::string_view reason) {
  ZQ_LOG(Trace, kPacket, "chain ingress drop", {"chain_id", chain_id},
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
      if (const auto left_out = ws.device->datapath.warn_limiter.admit(WarnSite::EncapsulateError,
                                                                       warn_key(&target), now))
        ZQ_LOG(Error, kHandlers, "Encapsulate error", {"error", tunnel::debug_name(r.error)},
               {"suppressed", *left_out});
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
      ZQ_LOG(Warn, kPacket, "chain terminus source rejected", {"chain_id", chain_id},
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
      ZQ_LOG(Warn, kPacket, "chain terminus source rejected", {"chain_id", chain_id},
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

void chain_ingress(ChainWorkspace& ws, Peer& sender, uint32_t chain_id,
                   std::span<const uint8_t> frame, BootTime now) {
  Device& d = *ws.device;
  if (sender.is_mesh()) return drop(chain_id, "mesh peer is never a chain hop");
  if (d.datapath.mesh_default_route.load(std::memory_order_relaxed))
    return drop(chain_id, "mesh owns the default route");
  if (!d.peers.session_keys.private_key) return drop(chain_id, "no local key");
  const auto chains = d.chains.table.load();
  const auto it = chains->find(chain_id);
  if (it == chains->end()) return drop(chain_id, "unknown chain");
  const Chain& chain = it->second;
  if (frame.size() < kForwardingHeaderSize)
    return drop(chain_id, drop_reason(ChainIngressError::TruncatedFrame));
  const auto w = chain_position(chain, d.peers.session_keys.public_key);
  if (!w) return drop(chain_id, drop_reason(ChainIngressError::OurselvesNotInChain));
  const auto s = chain_position(chain, sender.public_key());
  const size_t last = chain.hops.size() - 1;

  enum class Step { Exit, Entry, Forward, Back } step;
  if ((s && *s + 1 == *w) || (!s && *w == 0)) {
    step = *w == last ? Step::Exit : Step::Forward;
  } else if (s && *s == *w + 1) {
    step = *w == 0 ? Step::Entry : Step::Back;
  } else {
    return drop(chain_id, drop_reason(ChainIngressError::UnexpectedSender));
  }
  // The frame leaves the receive buffers (the seal buffer among them) before anything is sealed.
  if (frame.size() > ws.chain_buffer.size()) return drop(chain_id, "frame exceeds chain buffer");
  std::memcpy(ws.chain_buffer.data(), frame.data(), frame.size());
  const std::span<uint8_t> copy = ws.chain_buffer.first(frame.size());
  const std::span<uint8_t> payload = copy.subspan(kForwardingHeaderSize);
  const bool from_client = !s;

  LockGap gap(sender.lock);
  switch (step) {
    case Step::Exit:
      return chain_exit_terminus(ws, sender, chain_id, payload, from_client, now);
    case Step::Entry:
      return chain_reverse_at_entry(ws, sender, chain_id, payload, now);
    case Step::Forward:
    case Step::Back:
      break;
  }
  // An entry passes on only what its client sends from its own addresses: further along, the
  // chain can no longer tell one client from another.
  if (from_client && !client_source_ok(d, sender, chain_id, payload, {.must_be_sender = true}, now))
    return;
  const size_t target_pos = step == Step::Forward ? *w + 1 : *w - 1;
  auto target = session_peer(d, chain.hops[target_pos].public_key);
  if (!target) return drop(chain_id, "next hop has no peer runtime");
  // Refused when the chain table is built; never wait on our own lock if one slips through.
  if (target.get() == &sender)
    return drop(chain_id, drop_reason(ChainIngressError::UnexpectedSender));
  seal_and_send(ws, *target, copy, now);
}

void chain_exit_terminus(ChainWorkspace& ws, const Peer& sender, uint32_t chain_id,
                         std::span<const uint8_t> payload, bool from_client, BootTime now) {
  if (payload.empty()) return;
  Device& d = *ws.device;
  if (!client_source_ok(d, sender, chain_id, payload, {.must_be_sender = from_client}, now)) return;
  const IpAddress src = *ip_source(payload);
  (void)d.chains.exit_ledgers.record_from_client(ExitLedgerKey{chain_id, src}, payload.size(), now);
  d.chains.idle.bump();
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
  const auto dst = ip_destination(payload);
  if (!dst) return drop(chain_id, kNoDst);
  auto owner = route_owner(d, *dst);
  if (!owner) return drop(chain_id, "no route to source");
  auto client = session_peer(d, owner->public_key());
  if (!client) return drop(chain_id, "source peer has no runtime");
  if (client.get() == &sender) return drop(chain_id, "source resolves to sender peer");
  seal_and_send(ws, *client, payload, now);
}

void chain_outbound(ChainWorkspace& ws, const Chain& chain, std::span<const uint8_t> packet,
                    const IpAddress& destination, BootTime now) {
  Device& d = *ws.device;
  if (!d.peers.session_keys.private_key) {
    ZQ_LOG(Trace, kPacket, "drop: no local key for chain", {"dst_addr", destination.to_string()},
           {"chain_id", chain.id});
    return;
  }
  auto framed =
      write_forwarding_frame(chain, d.peers.session_keys.public_key, packet, ws.chain_buffer);
  if (!framed) {
    ZQ_LOG(Trace, kPacket, "drop: chain outbound", {"dst_addr", destination.to_string()},
           {"chain_id", chain.id}, {"reason", std::string(debug_name(framed.error()))});
    return;
  }
  auto next = session_peer(d, framed->next_hop);
  if (!next) {
    if (const auto left_out =
            d.datapath.warn_limiter.admit(WarnSite::ChainNextHopMissing, chain.id, now))
      ZQ_LOG(Warn, kPacket, "drop: chain next hop has no peer runtime",
             {"dst_addr", destination.to_string()}, {"chain_id", chain.id},
             {"suppressed", *left_out});
    return;
  }
  // A reply from the exit to one of the chain's clients: its ledger entry hears of it, and the
  // exit's egress is shown to work.
  if (d.chains.exit_ledgers.record_to_client(ExitLedgerKey{chain.id, destination}, packet.size(),
                                             now))
    d.chains.idle.reset();
  seal_and_send(ws, *next, framed->frame, now);
}

}  // namespace zq::device
