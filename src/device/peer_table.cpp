/*
 * Keeps the device's peer maps consistent while UAPI sections create, update and remove peers, and
 * republishes the snapshots that packet handlers read. update_peer validates a section and first
 * tries an in-place update for a mesh peer. Failing that, it removes any peer with the same key,
 * draws an index, builds the tunnel and registers the new peer in the key map and the index table.
 * Each change asks for a routing rebuild and a peer-map rebuild. When a PeerBatch for the same
 * device is open on the thread, those requests and the creation log lines are recorded on the
 * batch and run once, when the outermost scope ends or is flushed.
 */
#include "device/peer_table.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "base/bytes.h"
#include "base/log.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "device/log_targets.h"
#include "device/peers/endpoint.h"
#include "device/roads/peer_roads.h"
#include "device/rotation/peer_rotation.h"
#include "tunnel/trailer.h"

namespace zq::device {

namespace {

// Innermost open PeerBatch on this thread; each scope links through outer_ to the one it nests in,
// and every lookup walks that chain for a scope of the same device.
thread_local PeerBatch* active_batch = nullptr;

// Rebuilds at once unless an open scope for this device has taken the debt.
void refresh_routing(Device& device) {
  if (!PeerBatch::defer_routing(device)) rebuild_routing(device);
}

void refresh_peer_maps(Device& device) {
  if (!PeerBatch::defer_maps(device)) rebuild_peer_maps(device);
}

tunnel::RandomFill system_random() {
  return [](std::span<uint8_t> out) { fill_random(out); };
}

// Two absent keys match; a given key matches only an equal stored one.
bool same_psk(const std::optional<Secret<32>>& given, const std::optional<Secret<32>>& stored) {
  if (given) return stored && *stored == *given;
  return !stored;
}

// A stored 0 means no keepalive, so it matches only a section that gives none; a section giving 0
// explicitly against a stored 0 counts as a change.
bool same_keepalive(const std::optional<uint16_t>& given, uint16_t stored) {
  if (stored != 0) return given && *given == stored;
  return !given;
}

void log_created(const Peer& p, const PeerSection& s) {
  const std::string& name = p.log_name();
  ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Created", name), {"idx", p.index()});
  if (s.preshared_key)
    ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Updating preshared key", name));
  if (s.persistent_keepalive)
    ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Updating persistent keepalive interval", name),
           {"keepalive", *s.persistent_keepalive});
  // Mesh peers stop here, so their endpoints and allowed IPs are never logged at creation.
  if (!p.is_session()) return;
  if (s.endpoint)
    ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Updating endpoint", name),
           {"endpoint", s.endpoint->to_string()});
  if (s.relay_endpoint)
    ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Updating relay endpoint", name),
           {"endpoint", s.relay_endpoint->to_string()});
  for (const auto& ip : s.allowed_ips)
    ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Adding allowedip", name),
           {"ip", fmt::format("{}/{}", ip.addr.to_string(), ip.len)});
}

// Takes over the set built before the device was held when there is one; otherwise builds it from
// the prefix list under the hold.
std::shared_ptr<const AllowedIps> take_allowed_ips(const PeerSection& s) {
  if (s.built_allowed_ips) return s.built_allowed_ips;
  return std::make_shared<const AllowedIps>(AllowedIps::from_list(s.allowed_ips));
}

// Mesh peers only: the peer stays (tunnel, sessions, index) when its preshared key and
// keepalive are unchanged and the section does not drop an endpoint the peer relies on.
bool try_update_in_place(Device& device, const PeerSection& s, BootTime now) {
  // Only an existing mesh peer with this key can be updated in place; false sends the caller down
  // the full recreate path.
  auto it = device.peers.by_key.find(PeerMapKey{Identity::Mesh, s.public_key});
  if (it == device.peers.by_key.end()) return false;
  Peer& p = *it->second;
  {
    std::unique_lock g(p.lock);
    // The endpoint counts as kept when the section gives one, the peer has none to lose, or the
    // peer has a road set. For example, a section with no endpoint, for a peer with an address and
    // no roads, fails here, and the peer is recreated.
    const bool endpoint_kept = s.endpoint || !p.endpoint.read() || p.roads != nullptr;
    if (!same_psk(s.preshared_key, p.preshared_key) ||
        !same_keepalive(s.persistent_keepalive, p.persistent_keepalive) || !endpoint_kept)
      return false;
    // With a road set, the section's endpoint is not written into the peer.
    if (s.endpoint && !p.roads) set_endpoint(p, *s.endpoint, now);
    // Assigned even when absent, so a section without a relay endpoint clears the stored one
    // before the path state is updated.
    p.paths.relay_endpoint = s.relay_endpoint;
    update_path_state(p, now);
    p.allowed_ips = take_allowed_ips(s);
    p.chain.exit_serve = s.exit_serve;
  }
  // Runs after the peer's lock is released, because rebuild_routing takes each peer's lock itself.
  refresh_routing(device);
  return true;
}

// Configured advertised ports win; otherwise the device's UDP port set is used, which may itself
// be empty.
std::optional<tunnel::PortSet> advertised_list(const Device& device) {
  if (device.settings.advertised_ports) return device.settings.advertised_ports;
  return device.udp.port_set;
}

}  // namespace

uint32_t update_peer(Device& device, const PeerSection& s, BootTime now, WallTime wall_now) {
  const Identity id = s.mesh ? Identity::Mesh : Identity::Session;
  // A session section may carry neither a post-quantum mode (255 means not given) nor exit serve.
  if (!s.mesh && (s.pq_mode != 255 || s.exit_serve)) return kPeerRefused;
  for (const auto& ip : s.allowed_ips)
    if (!ip.valid()) return kPeerRefused;

  // Reports success even when no such peer exists.
  if (s.remove) {
    remove_peer(device, id, s.public_key, now);
    return kPeerOk;
  }
  if (s.mesh && try_update_in_place(device, s, now)) return kPeerOk;

  // Refusals come before the old peer is removed, so that a refused section loses nothing.
  IdentityKeys& keys = device.peers.keys(id);
  if (!keys.private_key) {
    ZQ_LOG(Warn, kNoiseLog, "UAPI: peer refused, the slot has no private key yet",
           {"identity", identity_name(id)});
    return kPeerRefused;
  }
  if (device.peers.index_generator.exhausted()) {
    ZQ_LOG(Warn, kNoiseLog, "Too many peers created");
    return kPeerRefused;
  }

  // The old peer leaves before the index is drawn, so its slot is no longer occupied when the
  // generator probes the table.
  remove_peer(device, id, s.public_key, now);

  PeerIndexTable& table = device.peers.by_index;
  // Grown first, so the mask handed to the generator covers the enlarged table.
  table.grow_if_needed();
  auto index = device.peers.index_generator.next(
      table.mask(), [&table](uint32_t slot) { return table.slot_occupied(slot); });
  if (!index) {
    ZQ_LOG(Warn, kNoiseLog, "Too many peers created");
    return kPeerRefused;
  }

  tunnel::TunnelConfig tc;
  tc.static_private = *keys.private_key;
  tc.peer_public = s.public_key;
  tc.preshared_key = s.preshared_key;
  // The peer index fills the bits above the low byte of the tunnel's local index: index 5 gives
  // 0x500.
  tc.local_index = *index << 8;
  tc.persistent_keepalive = s.persistent_keepalive.value_or(0);
  tc.padding = device.settings.padding;
  tc.obfuscation = s.mesh ? tunnel::ObfuscationMode::Auto
                          : device.settings.obfuscation.value_or(tunnel::ObfuscationMode::Off);
  // A header mask forces the v2 trailer on as well.
  tc.trailer_v2 = s.trailer_v2 || s.header_mask;
  tc.header_mask = s.header_mask;
  tc.rate_limiter = keys.rate_limiter;
  tc.now = now;
  tc.wall_now = wall_now;
  tc.log = device.tunnel_log;
  auto tun = std::make_unique<tunnel::Tunnel>(tc, system_random());
  tun->pq().set_allowance(device.pq_allowance);

  if (s.mesh) {
    // An explicit mode whose value is no greater than Require's is used as given; 255, or any
    // larger value, falls back to the device's mode.
    tun->set_pq_mode(s.pq_mode <= static_cast<uint8_t>(tunnel::PqMode::Require)
                         ? static_cast<tunnel::PqMode>(s.pq_mode)
                         : device.settings.pq_mode);
    tun->set_queue_max_age(std::chrono::seconds(5));
  } else {
    tun->set_pq_mode(device.settings.pq_mode);
    tun->set_advertised_ports(advertised_list(device));
  }

  auto peer = std::make_shared<Peer>(id, s.public_key, *index, std::move(tun));
  {
    std::lock_guard g(peer->lock);
    peer->endpoint.address = s.endpoint;
    peer->paths.endpoint_copy = s.endpoint;
    peer->paths.relay_endpoint = s.relay_endpoint;
    // With only a relay address, the peer starts on the relay path.
    if (!s.endpoint && s.relay_endpoint)
      peer->paths.relay = RelayPath{true, now, RelayReason::NotSticky, std::nullopt};
    peer->rotation.candidate_ports = s.candidate_ports;
    peer->allowed_ips = take_allowed_ips(s);
    peer->rotation.interval = s.rotation_interval;
    peer->preshared_key = s.preshared_key;
    peer->persistent_keepalive = s.persistent_keepalive.value_or(0);
    peer->chain.exit_serve = s.exit_serve;
    if (peer->is_session()) {
      peer->rotation.ready = device.settings.rotation_ready;
      // A rotation record is made only for a session peer that has an endpoint, has rotation not
      // switched off and runs on a device with the rotation ladder enabled. Its home port is the
      // endpoint's port.
      if (s.endpoint && s.rotation_interval != kRotationIntervalOff &&
          device.settings.rotation_ladder) {
        RotationRecord r;
        r.home_port = s.endpoint->port();
        peer->rotation.record = r;
      }
      // A deadline saved by replace_session_peers for this key goes to the new record, or to
      // nothing when there is no record.
      take_pending_deadline(device, s.public_key,
                            peer->rotation.record ? &*peer->rotation.record : nullptr);
      update_rotation_flags(device, *peer);
    }
  }

  // Registered only after the peer's lock is released. remove_peer above already erased any
  // earlier entry under this key.
  device.peers.by_key[PeerMapKey{id, s.public_key}] = peer;
  table.insert(*index, peer);
  refresh_routing(device);
  refresh_peer_maps(device);
  // One line per allowed IP: for a country list that is a quarter of a million lines, which a
  // batch writes after the device is let go rather than while traffic waits.
  PeerBatch::defer_log(device, [peer, s] { log_created(*peer, s); });
  return kPeerOk;
}

void remove_peer(Device& device, Identity identity, const Key& public_key, BootTime now) {
  auto it = device.peers.by_key.find(PeerMapKey{identity, public_key});
  if (it == device.peers.by_key.end()) return;
  // Moved out before erasing, so this reference keeps the peer alive through the locking and
  // logging below.
  std::shared_ptr<Peer> peer = std::move(it->second);
  device.peers.by_key.erase(it);
  {
    std::lock_guard g(peer->lock);
    if (peer->is_mesh()) detach_peer_roads(*peer);
    disconnect_endpoint(*peer, now);
    device.peers.by_index.erase(peer->index());
  }
  refresh_routing(device);
  refresh_peer_maps(device);
  ZQ_LOG(Info, kNoiseLog, fmt::format("{} - UAPI: Stopping", peer->log_name()));
}

void replace_session_peers(Device& device, BootTime now) {
  std::vector<std::shared_ptr<Peer>> kept;
  std::vector<PendingDeadline> pending;
  // Mesh peers are collected for reinsertion. Each session peer that has a next rotation deadline
  // saves it under its key before being disconnected.
  for (auto& [key, peer] : device.peers.by_key) {
    if (peer->is_mesh()) {
      kept.push_back(peer);
      continue;
    }
    std::lock_guard g(peer->lock);
    if (peer->rotation.record && peer->rotation.record->next_deadline())
      pending.push_back(
          PendingDeadline{peer->public_key(), *peer->rotation.record->next_deadline()});
    disconnect_endpoint(*peer, now);
  }
  {
    std::lock_guard g(device.peers.pending_lock);
    // The saved list replaces any earlier pending list whole.
    device.peers.pending_deadlines = std::move(pending);
  }
  // Both maps are cleared and the mesh peers are reinserted at their own indexes, which drops all
  // session peers in one step.
  device.peers.by_key.clear();
  device.peers.by_index.clear();
  for (auto& peer : kept) {
    device.peers.by_index.insert(peer->index(), peer);
    device.peers.by_key[PeerMapKey{Identity::Mesh, peer->public_key()}] = peer;
  }
  refresh_routing(device);
  refresh_peer_maps(device);
}

uint32_t chain_id(std::span<const ChainHop> hops) {
  std::vector<uint8_t> data(4, 0);
  // Reserved at the final size, 4 bytes plus 32 per hop: 68 bytes for two hops.
  data.reserve(4 + 32 * hops.size());
  for (const auto& h : hops) data.insert(data.end(), h.public_key.begin(), h.public_key.end());
  auto digest = crypto::sha256(data);
  return ByteReader(digest).u32be();
}

// Compares every pair, so the cost grows with the square of the hop count. For keys A, B, A it
// returns 2, the later position.
std::optional<size_t> repeated_hop(std::span<const ChainHop> hops) {
  for (size_t i = 1; i < hops.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (hops[i].public_key == hops[j].public_key) return i;
  return std::nullopt;
}

void rebuild_peer_maps(Device& device) {
  SessionPeerMap sessions;
  for (const auto& [key, peer] : device.peers.by_key)
    if (key.identity == Identity::Session) sessions.emplace(key.public_key, peer);
  // The session map is rebuilt whole from the key map and published as a new snapshot.
  device.peers.session.publish(std::move(sessions));

  auto config = device.chains.shared_config.load();
  // An empty hop list publishes an empty chain table and no local chain.
  if (config->hops.empty()) {
    device.chains.table.publish(ChainTable{});
    device.chains.local.publish(std::optional<Chain>{});
    return;
  }
  Chain chain;
  chain.id = chain_id(config->hops);
  if (auto twice = repeated_hop(config->hops)) {
    // A hop that is its own neighbour would wait on the lock its own frame holds: no chain.
    ZQ_LOG(Warn, kPacketLog, "chain names one key twice; no chain installed",
           {"chain_id", chain.id}, {"hop", *twice});
    device.chains.table.publish(ChainTable{});
    device.chains.local.publish(std::optional<Chain>{});
    return;
  }
  for (const auto& h : config->hops)
    chain.hops.push_back(Chain::Hop{h.public_key, static_cast<uint8_t>(h.role + 1)});
  ChainTable table;
  table.emplace(chain.id, chain);
  device.chains.table.publish(std::move(table));
  device.chains.local.publish(std::optional<Chain>(std::move(chain)));
}

namespace {

RoutePeer<Route> route_of(const PeerMapKey& key, const std::shared_ptr<Peer>& peer) {
  RoutePeer<Route> in;
  // The identity is carried as its numeric value, both in the entry and in its route.
  in.identity = static_cast<uint8_t>(key.identity);
  in.public_key = key.public_key;
  in.route = Route{peer, in.identity};
  return in;
}

}  // namespace

void publish_routes(Device& device) {
  std::lock_guard g(device.datapath.routing_lock);
  std::vector<RoutePeer<Route>> peers;
  peers.reserve(device.peers.by_key.size());
  // Lists peers without prefixes or stamps. When update_routes returns no table, nothing is
  // published.
  for (const auto& [key, peer] : device.peers.by_key) peers.push_back(route_of(key, peer));
  if (auto table = device.datapath.routing_writer.update_routes(peers))
    device.datapath.routing.publish(std::move(table));
}

void rebuild_routing(Device& device) {
  std::lock_guard g(device.datapath.routing_lock);
  // Read once, so the whole rebuild uses one value of the flag.
  const bool mesh_default = device.datapath.mesh_default_route.load(std::memory_order_acquire);
  RouteTableWriter<Route>& writer = device.datapath.routing_writer;
  std::vector<RoutePeer<Route>> peers;
  peers.reserve(device.peers.by_key.size());
  for (const auto& [key, peer] : device.peers.by_key) {
    RoutePeer<Route> in = route_of(key, peer);
    std::shared_ptr<const AllowedIps> set;
    {
      std::lock_guard pg(peer->lock);
      // Only the pointer is copied under the lock. The shared pointer keeps the set alive for the
      // reads below, even if the peer installs a new set meanwhile.
      set = peer->allowed_ips;
    }
    // Only a set that changed since the writer saw it is listed, without the peer's lock.
    in.stamp = set->stamp();
    if (writer.wants_prefixes(in.identity, in.public_key, in.stamp)) in.prefixes = set->list();
    peers.push_back(std::move(in));
  }
  if (auto table = writer.update(std::move(peers), mesh_default)) {
    device.datapath.routing.publish(std::move(table));
    // Called only after a table was published.
    writer.settle();
  }
}

bool set_identity_key(Device& device, Identity identity, const Secret<32>& private_key,
                      BootTime now) {
  // Derived first, so installing the private key the identity already has returns false without a
  // new limiter and without touching any tunnel.
  const Key pub = crypto::x25519_public_key(private_key.array());
  IdentityKeys& keys = device.peers.keys(identity);
  if (keys.private_key && keys.public_key == pub) return false;
  auto limiter = std::make_shared<tunnel::RateLimiter>(pub, device.settings.handshake_limit, now,
                                                       system_random());
  for (auto& [key, peer] : device.peers.by_key) {
    if (key.identity != identity) continue;
    std::lock_guard g(peer->lock);
    // Every tunnel of this identity shares the one new limiter.
    set_tunnel_static_key(*peer->tunnel, private_key, pub, limiter);
  }
  keys.private_key = private_key;
  keys.public_key = pub;
  keys.rate_limiter = std::move(limiter);
  return true;
}

// Pushes this scope onto the thread's chain; the scopes must end in reverse order of creation, as
// stack objects do.
PeerBatch::PeerBatch(Device& device) : device_(device), outer_(active_batch) {
  active_batch = this;
}

PeerBatch::~PeerBatch() {
  // Popped first, so active_batch never points at a scope that is being destroyed.
  active_batch = outer_;
  // An inner scope hands what it owes to an outer scope of the same device.
  for (PeerBatch* b = outer_; b; b = b->outer_) {
    if (&b->device_ != &device_) continue;
    b->routing_owed_ = b->routing_owed_ || routing_owed_;
    b->maps_owed_ = b->maps_owed_ || maps_owed_;
    for (auto& l : logs_) b->logs_.push_back(std::move(l));
    // Only the nearest outer scope of the same device inherits the debts and the logs; this scope
    // then rebuilds nothing itself.
    return;
  }
  // Exceptions are caught because a destructor must not throw, and the log lines still run after a
  // failed rebuild.
  try {
    flush();
  } catch (const std::exception& e) {
    ZQ_LOG(Error, kNoiseLog, fmt::format("Rebuilding routing after a batch failed: {}", e.what()));
  }
  // Nobody took them: written now rather than lost.
  for (auto& l : logs_) l();
}

// Leaves the scope's list empty, so lines already taken are not written again when the scope ends.
std::vector<std::function<void()>> PeerBatch::take_logs() { return std::exchange(logs_, {}); }

void PeerBatch::defer_log(const Device& device, std::function<void()> log) {
  // The innermost scope of this device on this thread keeps the line; with none open, it runs at
  // once.
  for (PeerBatch* b = active_batch; b; b = b->outer_) {
    if (&b->device_ == &device) {
      b->logs_.push_back(std::move(log));
      return;
    }
  }
  log();
}

void PeerBatch::flush() {
  // Cleared first so a throwing rebuild is not retried by the destructor forever.
  const bool routing = std::exchange(routing_owed_, false);
  const bool maps = std::exchange(maps_owed_, false);
  if (routing) rebuild_routing(device_);
  if (maps) rebuild_peer_maps(device_);
}

bool PeerBatch::take_routing() { return std::exchange(routing_owed_, false); }

// Flushes every open scope of this device on this thread, not only the innermost one.
void PeerBatch::flush_active(const Device& device) {
  for (PeerBatch* b = active_batch; b; b = b->outer_)
    if (&b->device_ == &device) b->flush();
}

bool PeerBatch::defer_routing(const Device& device) {
  for (PeerBatch* b = active_batch; b; b = b->outer_)
    if (&b->device_ == &device) return b->routing_owed_ = true;
  return false;
}

bool PeerBatch::defer_maps(const Device& device) {
  for (PeerBatch* b = active_batch; b; b = b->outer_)
    if (&b->device_ == &device) return b->maps_owed_ = true;
  return false;
}

}  // namespace zq::device
