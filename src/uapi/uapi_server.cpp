#include "uapi/uapi_server.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "device/datapath/mtu_ladder_run.h"
#include "device/datapath/send_path.h"
#include "device/io/udp_listener.h"
#include "device/link_change.h"
#include "device/net/ip_packet.h"
#include "device/peer_snapshot.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/roads/peer_roads.h"
#include "device/roads/road_list.h"
#include "device/rotation/dial_memory.h"
#include "device/rotation/peer_rotation.h"
#include "device/rotation/rotation_tick.h"
#include "tunnel/pq_state.h"
#include "uapi/log_targets.h"

namespace zq::uapi {
namespace {

using device::Device;
using device::Identity;
using device::Peer;
namespace roads = device::roads;

using AfterRelease = UapiServer::AfterRelease;

class DeviceHandlers final : public RequestHandlers {
 public:
  DeviceHandlers(UapiServer& server, Device& device, AfterRelease* after = nullptr)
      : server_(server), device_(device), after_(after) {}
  void write_get(std::string& out) override { server_.write_get(device_, out); }
  uint32_t apply_set(const std::vector<std::string>& lines) override {
    return server_.apply_set(device_, lines, after_);
  }

 private:
  UapiServer& server_;
  Device& device_;
  AfterRelease* after_;
};

// A section's allowed IPs merged before the hold, with the peer they were merged onto (null:
// none), by the section's position among the operations.
struct PreparedAllowedIps {
  std::shared_ptr<Peer> peer;
  std::vector<IpPrefix> allowed_ips;
  std::shared_ptr<device::AllowedIps> built;  // the same prefixes as the peer will hold them
};
using PreparedMerges = std::unordered_map<size_t, PreparedAllowedIps>;

// Under the read side: the allowed IPs of every section whose merge cannot depend on what an
// earlier operation of the same request does to its peer (the first section of its key, before
// any replace_peers or mesh key removal that could drop that peer). The rest merge under the
// hold as before.
PreparedMerges prepare_merges(const Device& d, const SetTransaction& t) {
  PreparedMerges out;
  std::set<std::pair<bool, crypto::Key>> seen;
  bool session_open = true;
  bool mesh_open = true;
  for (size_t i = 0; i < t.operations.size(); ++i) {
    const SetOperation& op = t.operations[i];
    if (std::holds_alternative<op::ReplacePeers>(op)) session_open = false;
    if (std::holds_alternative<op::MeshPrivateKey>(op)) mesh_open = false;
    const auto* s = std::get_if<PeerSection>(&op);
    if (!s) continue;
    if (!seen.insert({s->mesh, s->public_key}).second) continue;
    if (!(s->mesh ? mesh_open : session_open) || s->remove) continue;
    if (s->allowed_ips.empty()) continue;
    PreparedAllowedIps p;
    p.peer = device::find_peer(d, s->mesh ? Identity::Mesh : Identity::Session, s->public_key);
    std::vector<IpPrefix> current;
    if (p.peer && !s->replace_allowed_ips) {
      std::shared_ptr<const device::AllowedIps> set;
      {
        std::lock_guard g(p.peer->lock);
        set = p.peer->allowed_ips;
      }
      current = set->list();
    }
    p.allowed_ips = merge_allowed_ips(*s, std::move(current));
    p.built = std::make_shared<device::AllowedIps>(device::AllowedIps::from_list(p.allowed_ips));
    out.emplace(i, std::move(p));
  }
  return out;
}

std::vector<std::shared_ptr<Peer>> peers_of(const Device& d, std::optional<Identity> only = {}) {
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(d.peers.by_key.size());
  for (const auto& [key, peer] : d.peers.by_key)
    if (!only || key.identity == *only) out.push_back(peer);
  return out;
}

// SO_MARK on one socket; -1 means no socket.
bool mark_socket(int fd, uint32_t mark) {
  if (fd < 0) return true;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

uint32_t apply_fwmark(Device& d, uint32_t mark) {
  d.udp.fwmark = mark == 0 ? std::nullopt : std::optional<uint32_t>(mark);
  // The order is the listeners, the per-worker sockets, the mesh pair, then each peer's own
  // socket; the first refusal stops the walk and the sockets before it keep the new mark.
  std::vector<int> fds = {d.udp.listener_v4.get(), d.udp.listener_v6.get()};
  for (const UniqueFd& fd : d.udp.extra_v4) fds.push_back(fd.get());
  for (const UniqueFd& fd : d.udp.extra_v6) fds.push_back(fd.get());
  for (const auto& w : d.udp.worker_sockets) fds.push_back(w.fd.get());
  fds.push_back(d.udp.mesh_listener_v4.get());
  fds.push_back(d.udp.mesh_listener_v6.get());
  for (int fd : fds)
    if (!mark_socket(fd, mark)) return kErrnoAddrInUse;
  for (const auto& peer : peers_of(d)) {
    std::lock_guard g(peer->lock);
    std::shared_lock e(peer->endpoint.lock);
    if (!mark_socket(peer->endpoint.pinned_fd(), mark)) return kErrnoAddrInUse;
  }
  return kErrnoOk;
}

// The advertised list reaches every session peer's tunnel.
void push_advertised(Device& d) {
  std::optional<tunnel::PortSet> list =
      d.settings.advertised_ports ? d.settings.advertised_ports : d.udp.port_set;
  for (const auto& peer : peers_of(d, Identity::Session)) {
    std::lock_guard g(peer->lock);
    peer->tunnel->set_advertised_ports(list);
  }
}

// Padding and obfuscation reach every peer at once, not only peers made later: a host that
// turns obfuscation off for a stock peer must not have to recreate its peers. Mesh peers always
// run "auto".
void push_padding_and_obfuscation(Device& d) {
  const tunnel::ObfuscationMode session_mode =
      d.settings.obfuscation.value_or(tunnel::ObfuscationMode::Off);
  for (const auto& peer : peers_of(d)) {
    std::lock_guard g(peer->lock);
    peer->tunnel->set_padding_and_obfuscation(
        d.settings.padding, peer->is_mesh() ? tunnel::ObfuscationMode::Auto : session_mode);
  }
}

// After a change of the rotation ladder or interval: a dialing rotation settles where the
// ladder is off or the peer declined rotation, then every session peer's flags are recomputed.
void push_rotation_settings(Device& d) {
  for (const auto& peer : peers_of(d, Identity::Session)) {
    std::lock_guard g(peer->lock);
    device::rotation_settings_changed(d, *peer);
  }
}

void forget_identity_key(Device& d, Identity id) {
  device::IdentityKeys& keys = d.peers.keys(id);
  if (keys.private_key) {
    // The peers stay configured, as the standard protocol keeps them, but must stop speaking
    // under the removed key: their tunnels take a throwaway key that nobody else knows, which
    // drops every session and fails every handshake until a real key is set again.
    crypto::Key k = crypto::x25519_generate_private();
    const Secret<32> throwaway(k);
    secure_wipe(k.data(), k.size());
    device::set_identity_key(d, id, throwaway, BootTime::now());
  }
  keys.private_key.reset();
  keys.public_key = {};
  keys.rate_limiter.reset();
}

uint32_t apply_peer(Device& d, const PeerSection& s, PreparedAllowedIps* prepared) {
  // The merge made before the hold holds while the peer it started from is still the one
  // there: within a request only an earlier section of the same key could change that peer's
  // prefixes in place, and those sections are never prepared.
  if (prepared &&
      prepared->peer !=
          device::find_peer(d, s.mesh ? Identity::Mesh : Identity::Session, s.public_key))
    prepared = nullptr;
  PeerUpdate u;
  std::shared_ptr<device::AllowedIps> built;
  if (prepared) {
    const std::optional<PeerUpdate> current =
        current_peer_settings(d, s.mesh, s.public_key, /*with_allowed_ips=*/false);
    u = merge_peer_section(s, current, std::move(prepared->allowed_ips));
    built = std::move(prepared->built);
  } else {
    u = merge_peer_section(s, current_peer_settings(d, s.mesh, s.public_key));
  }
  device::PeerSection out;
  out.public_key = u.public_key;
  out.remove = u.remove;
  out.endpoint = u.endpoint;
  out.relay_endpoint = u.relay_endpoint;
  out.allowed_ips = std::move(u.allowed_ips);
  out.built_allowed_ips = std::move(built);
  out.persistent_keepalive = u.persistent_keepalive;
  out.preshared_key = u.preshared_key;
  out.rotation_interval =
      u.rotation_off ? device::kRotationIntervalOff : device::kRotationIntervalNotGiven;
  out.candidate_ports = u.candidate_ports;
  out.trailer_v2 = u.trailer_v2;
  out.header_mask = u.header_mask;
  out.mesh = u.mesh;
  out.exit_serve = u.exit_serve;
  out.pq_mode = u.pq_mode ? static_cast<uint8_t>(*u.pq_mode) : 255;
  return device::update_peer(d, out, BootTime::now(), WallTime::now());
}

void liveness_probe(Device& d, const op::LivenessProbe& p) {
  // The wall clock's nanoseconds within the second pick the probe's ids and source port.
  const WallTime wall = WallTime::now();
  const uint32_t n = wall.sec < 0 ? 0 : wall.nsec;
  if (!device::send_liveness_probe(d, p.source, p.destination, p.port, n, device::kernel_io(),
                                   BootTime::now()))
    ZQ_LOG(Debug, kPacketLog, "liveness probe: no peer publishes the probe destination");
}

class DeviceTarget final : public SetTarget {
 public:
  DeviceTarget(Device& d, PreparedMerges* prepared) : d_(d), prepared_(prepared) {}

  uint32_t apply(const SetOperation& operation) override {
    // Operations arrive in order, one call each.
    index_ = next_++;
    return std::visit([this](const auto& o) { return on(o); }, operation);
  }

 private:
  uint32_t on(const op::Roam& o) {
    // The host says the network changed; the interface it names is only logged (an unknown
    // name gives no index).
    std::optional<uint32_t> index;
    if (!o.iface.empty())
      if (unsigned i = ::if_nametoindex(o.iface.c_str()); i != 0) index = i;
    return device::handle_link_change(d_, device::LinkChangeNotice::host_word(index),
                                      BootTime::now(), device::kernel_io());
  }
  uint32_t on(const op::Ports& o) {
    d_.udp.port_set = o.ports;
    auto r =
        device::rebind_listeners(d_.udp, d_.listener_hooks(BootTime::now()), d_.udp.listen_port);
    if (!r) return kErrnoAddrInUse;
    push_advertised(d_);
    return kErrnoOk;
  }
  uint32_t on(const op::Fwmark& o) { return apply_fwmark(d_, o.mark); }
  uint32_t on(const op::PqPsk& o) {
    d_.settings.pq_mode = o.mode;
    return kErrnoOk;
  }
  uint32_t on(const op::Padding& o) {
    d_.settings.padding = o.range.value_or(PaddingRange());
    push_padding_and_obfuscation(d_);
    return kErrnoOk;
  }
  uint32_t on(const op::MtuLadder& o) {
    device::start_mtu_ladders(d_, o.top, BootTime::now());
    return kErrnoOk;
  }
  uint32_t on(const op::PrivateKey& o) {
    if (o.key)
      device::set_identity_key(d_, Identity::Session, *o.key, BootTime::now());
    else
      forget_identity_key(d_, Identity::Session);
    return kErrnoOk;
  }
  uint32_t on(const op::ListenPort& o) {
    auto r = device::set_listen_port(d_.udp, d_.listener_hooks(BootTime::now()), o.port);
    return r ? kErrnoOk : kErrnoAddrInUse;
  }
  uint32_t on(const op::Obfuscation& o) {
    d_.settings.obfuscation =
        o.mode ? std::optional<tunnel::ObfuscationMode>(*o.mode) : std::nullopt;
    push_padding_and_obfuscation(d_);
    return kErrnoOk;
  }
  uint32_t on(const op::DialMemory& o) {
    // Never refused: a text off the grammar leaves the empty memory, not the old one.
    device::DialMemory memory =
        device::parse_dial_memory(o.text, device::dial_today(WallTime::now()));
    std::lock_guard g(d_.dial_memory_mu);
    d_.dial_memory = memory;
    return kErrnoOk;
  }
  uint32_t on(const op::ReplacePeers&) {
    device::replace_session_peers(d_, BootTime::now());
    return kErrnoOk;
  }
  uint32_t on(const op::LivenessProbe& o) {
    // The probe looks up the routing, which must reflect the peers set before it.
    device::PeerBatch::flush_active(d_);
    liveness_probe(d_, o);
    return kErrnoOk;
  }
  uint32_t on(const op::RotationReady& o) {
    d_.settings.rotation_ready = o.on;
    for (const auto& peer : peers_of(d_, Identity::Session)) {
      std::lock_guard g(peer->lock);
      peer->rotation.ready = o.on;
      device::update_rotation_flags(d_, *peer);
    }
    return kErrnoOk;
  }
  uint32_t on(const op::RotationLadder& o) {
    d_.settings.rotation_ladder = o.on;
    push_rotation_settings(d_);
    return kErrnoOk;
  }
  uint32_t on(const op::MeshPrivateKey& o) {
    if (o.key) {
      device::set_identity_key(d_, Identity::Mesh, *o.key, BootTime::now());
      return kErrnoOk;
    }
    for (const auto& peer : peers_of(d_, Identity::Mesh))
      device::remove_peer(d_, Identity::Mesh, peer->public_key(), BootTime::now());
    forget_identity_key(d_, Identity::Mesh);
    device::close_listener_pair(d_.udp, d_.queues);
    return kErrnoOk;
  }
  uint32_t on(const op::MeshListenPort& o) {
    device::close_listener_pair(d_.udp, d_.queues);
    if (o.port == 0) return kErrnoOk;
    auto r = device::bind_listener_pair(d_.udp, d_.listener_hooks(BootTime::now()), o.port);
    return r ? kErrnoOk : mesh_bind_errno(r.error());
  }
  uint32_t on(const op::AdvertisedPorts& o) {
    d_.settings.advertised_ports = o.ports;
    push_advertised(d_);
    return kErrnoOk;
  }
  uint32_t on(const op::MeshDefaultRoute& o) {
    d_.datapath.mesh_default_route.store(o.on);
    if (!device::PeerBatch::defer_routing(d_)) device::rebuild_routing(d_);
    return kErrnoOk;
  }
  uint32_t on(const op::PortRotationInterval& o) {
    d_.settings.port_rotation_interval_s =
        o.seconds == 0 ? std::nullopt : std::optional<uint32_t>(o.seconds);
    push_rotation_settings(d_);
    return kErrnoOk;
  }
  uint32_t on(const PeerSection& s) {
    PreparedAllowedIps* p = nullptr;
    if (prepared_)
      if (auto it = prepared_->find(index_); it != prepared_->end()) p = &it->second;
    return apply_peer(d_, s, p);
  }

  Device& d_;
  PreparedMerges* prepared_;
  size_t next_ = 0;
  size_t index_ = 0;
};

std::optional<DumpPq> dump_pq(const device::PqSnapshot& pq) {
  DumpPq out;
  static_assert(static_cast<uint8_t>(PqState::Off) == tunnel::kPqStateOff &&
                static_cast<uint8_t>(PqState::Pending) == tunnel::kPqStatePending &&
                static_cast<uint8_t>(PqState::On) == tunnel::kPqStateOn &&
                static_cast<uint8_t>(PqState::Unsupported) == tunnel::kPqStateUnsupported &&
                static_cast<uint8_t>(PqState::Failed) == tunnel::kPqStateFailed);
  out.state = static_cast<PqState>(pq.state);
  out.resets = pq.failures;
  out.rx_data_on_control = pq.rx_data_on_control;
  return out;
}

DumpRoads dump_roads(const roads::RoadStatus& st) {
  DumpRoads r;
  r.current = st.current_kind ? std::string(roads::road_kind_name(*st.current_kind)) : "none";
  r.repairing = st.repairing;
  r.exhausted = st.exhausted;
  r.idle = st.idle;
  for (const roads::RoadStatusRow& row : st.rows)
    r.rows.push_back({std::string(roads::road_kind_name(row.kind)), std::string(row.state)});
  r.counters = st.counters;
  return r;
}

void dump_ledgers(const tunnel::TunnelStats& st, DumpPeer& out) {
  out.tx_ledgers = st.tx_ledgers;
  out.rx_ledgers = st.rx_ledgers;
  out.tx_probes = st.tx_probes;
  out.rx_probes = st.rx_probes;
  if (st.peer_ledger) {
    DumpPeerLedger l;
    l.handshake_inits_received = st.peer_ledger->handshake_inits_received;
    l.packets_sent_to_us = st.peer_ledger->packets_sent_to_us;
    l.packets_received_from_us = st.peer_ledger->packets_received_from_us;
    l.source_port_as_seen = st.peer_ledger->source_port_as_seen;
    l.egress_ok = st.peer_ledger->egress_ok();
    l.tx_packets_at_last_ledger = st.tx_packets_at_last_ledger;
    l.tx_data_packets_at_last_ledger = st.tx_data_packets_at_last_ledger;
    out.peer_ledger = l;
  }
  if (st.exit_ledger) {
    DumpExitLedger l;
    l.packets_received_from_us = st.exit_ledger->packets_received_from_us;
    l.packets_sent_to_us = st.exit_ledger->packets_sent_to_us;
    l.egress_ok = st.exit_ledger->egress_ok();
    l.tx_data_packets_at_exit_ledger = st.tx_data_packets_at_exit_ledger;
    out.exit_ledger = l;
  }
  out.packets_expected = st.packets_expected;
  out.packets_received = st.packets_received;
  const auto ms = [](Nanos n) {
    return static_cast<uint64_t>(n.count() <= 0 ? 0 : n.count() / 1'000'000);
  };
  if (st.rx_idle) out.rx_idle_ms = ms(*st.rx_idle);
  if (st.tx_idle) out.tx_idle_ms = ms(*st.tx_idle);
}

void dump_rotation(const device::PeerSnapshot& p, DumpPeer& out) {
  if (p.rotation_interval_off) out.port_rotation_interval = Interval::off();
  RotationFacts facts;
  facts.has_record = p.rotation.has_value();
  facts.own_interval_off = p.rotation_interval_off;
  facts.relayed = p.on_relay && p.relay_endpoint.has_value();
  if (p.rotation) {
    facts.phase = p.rotation->phase;
    facts.off_reason = p.rotation->off_reason;
  }
  out.rotation_state = rotation_state_text(facts);
  out.on_home_port =
      on_home_port(p.rotation.has_value(), p.rotation_port, p.rotation ? p.rotation->home_port : 0);
  if (!p.rotation) return;
  const device::RotationSnapshot& r = *p.rotation;
  out.dial_rung = r.dial_rung;
  out.rotations_ok = r.rotations_ok;
  out.rotations_failed = r.rotations_failed;
  out.rotations_inconclusive = r.rotations_inconclusive;
  out.rotation_rescues = r.rotation_rescues;
  if (r.dialing_for) out.port_rotation_age_ms = elapsed_ms(r.dialing_for->count(), 0);
}

// The path lines: where datagrams go and why.
void dump_path(const device::PeerSnapshot& p, DumpPeer& out) {
  out.endpoint = p.endpoint;
  out.relay_endpoint = p.relay_endpoint;
  const bool relayed = p.on_relay && p.relay_endpoint.has_value();
  const std::string_view road_kind =
      p.current_road_kind ? roads::road_kind_name(*p.current_road_kind) : "none";
  out.path_type = std::string(
      path_type_text(p.roads.has_value(), road_kind, relayed, p.effective_endpoint.has_value()));
  if (p.on_relay)
    out.path_reason =
        p.endpoint ? "relay-fallback-handshake-timeout" : "relay-fallback-no-direct-endpoint";
  else if (p.effective_endpoint)
    out.path_reason = "direct-endpoint";
  if (p.effective_endpoint) out.active_remote_port = p.effective_endpoint->port();
}

DumpPeer dump_peer(const device::PeerSnapshot& p) {
  DumpPeer out;
  out.public_key = p.public_key;
  out.mesh = p.mesh;
  out.exit_serve = p.exit_serve;
  out.preshared_key = p.preshared_key;
  out.persistent_keepalive = p.persistent_keepalive;
  if (p.pq) out.pq = dump_pq(*p.pq);
  dump_rotation(p, out);
  dump_path(p, out);
  out.peer_ports = p.peer_ports;
  out.allowed_ips = p.allowed_ips;

  if (p.has_session && p.last_handshake_wall) {
    const WallTime w = *p.last_handshake_wall;
    out.last_handshake_sec = w.sec < 0 ? 0 : static_cast<uint64_t>(w.sec);
    out.last_handshake_nsec = w.sec < 0 ? 0 : w.nsec;
  }
  const tunnel::TunnelCounters& c = p.counters;
  out.rx_bytes = c.rx_bytes;
  out.tx_bytes = c.tx_bytes;
  out.tx_packets = c.tx_packets;
  out.rx_packets = c.rx_packets;
  out.tx_keepalives = c.tx_keepalives;
  out.rx_keepalives = c.rx_keepalives;
  out.rx_data_packets = c.rx_data_packets;
  out.rx_data_wire_bytes = c.rx_data_wire_bytes;
  out.handshake_inits_sent = c.initiations_sent;
  out.replay_invalid_counter = c.replay_invalid_counter;
  out.replay_duplicate_counter = c.replay_duplicate_counter;
  out.estimated_rtt_ms = p.handshake_rtt_ms;

  if (p.roads) out.roads = dump_roads(*p.roads);
  dump_ledgers(p.stats, out);
  out.mtu_ladder = mtu_ladder_text(static_cast<uint8_t>(p.mtu_ladder), p.mtu_ladder_size);
  return out;
}

}  // namespace

uint32_t mesh_bind_errno(const device::DeviceError& error) {
  if (error.os_error() == EADDRINUSE) return kErrnoAddrInUse;
  if (error.os_error() != 0) return static_cast<uint32_t>(error.os_error());
  if (error.kind() == device::DeviceError::Kind::Bind) return 1;
  return kErrnoIo;
}

std::optional<PeerUpdate> current_peer_settings(const Device& d, bool mesh,
                                                const crypto::Key& public_key,
                                                bool with_allowed_ips) {
  auto peer = device::find_peer(d, mesh ? Identity::Mesh : Identity::Session, public_key);
  if (!peer) return std::nullopt;
  std::lock_guard g(peer->lock);
  PeerUpdate u;
  u.public_key = public_key;
  u.mesh = mesh;
  u.endpoint = peer->endpoint.read();
  u.relay_endpoint = peer->paths.relay_endpoint;
  if (with_allowed_ips) u.allowed_ips = peer->allowed_ips->list();
  if (peer->persistent_keepalive != 0) u.persistent_keepalive = peer->persistent_keepalive;
  u.preshared_key = peer->preshared_key;
  u.rotation_off = peer->rotation.interval == device::kRotationIntervalOff;
  u.candidate_ports = peer->rotation.candidate_ports;
  u.exit_serve = peer->chain.exit_serve;
  return u;
}

uint32_t apply_to_device(Device& device, const SetTransaction& transaction) {
  DeviceTarget target(device, nullptr);
  return run_set_transaction(transaction, target);
}

void snapshot_device(Device& d, DumpInterface& iface, std::vector<DumpPeer>& peers) {
  const BootTime now = BootTime::now();
  if (d.peers.session_keys.private_key) {
    iface.private_key = d.peers.session_keys.private_key;
    iface.public_key = d.peers.session_keys.public_key;
  }
  iface.listen_port = d.udp.listen_port;
  if (d.peers.mesh_keys.private_key) iface.mesh_public_key = d.peers.mesh_keys.public_key;
  iface.mesh_listen_port = d.udp.mesh_listen_port;
  iface.mesh_default_route = d.datapath.mesh_default_route.load();
  iface.mtu = static_cast<uint32_t>(d.mtu ? d.mtu->load() : 0);
  iface.fwmark = d.udp.fwmark;
  iface.advertised_ports = d.settings.advertised_ports;
  iface.ports = d.udp.port_set;
  if (d.settings.padding.enabled) iface.padding = d.settings.padding;
  if (d.settings.obfuscation) iface.obfuscation = *d.settings.obfuscation;
  iface.rotation_ready = d.settings.rotation_ready;
  iface.rotation_ladder = d.settings.rotation_ladder;
  iface.pq_mode = d.settings.pq_mode;
  iface.path_challenges_answered =
      d.datapath.path_challenges_answered.load(std::memory_order_relaxed);
  {
    std::lock_guard g(d.dial_memory_mu);
    iface.dial_memory =
        device::write_dial_memory(d.dial_memory, device::dial_today(WallTime::now()));
  }
  if (d.pq_allowance) {
    iface.pq_exchanges = d.pq_allowance->exchanges();
    iface.pq_refused = d.pq_allowance->refusals();
  }

  peers.reserve(d.peers.by_key.size());
  for (const auto& peer : peers_of(d)) {
    std::lock_guard g(peer->lock);
    const device::PeerSnapshot snapshot = device::snapshot_peer(*peer, now);
    if (snapshot.own_mapping_active) ++iface.own_mapping_peers;
    peers.push_back(dump_peer(snapshot));
  }
}

void UapiServer::write_get(Device& device, std::string& out) {
  DumpInterface iface;
  std::vector<DumpPeer> peers;
  snapshot_device(device, iface, peers);
  out.reserve(out.size() + 1024 + peers.size() * 1024);
  write_dump(iface, peers, out);
}

uint32_t UapiServer::apply_set(Device& device, const std::vector<std::string>& lines,
                               UapiServer::AfterRelease* after) {
  // Read, checked and merged before the device is taken, so the exclusive hold is only the
  // applying: a quarter of a million prefixes must not stop the traffic while they are read.
  const SetTransaction transaction = parse_set_lines(lines);
  if (transaction.operations.empty()) return transaction.refusal;
  PreparedMerges prepared = prepare_merges(device, transaction);
  const uint64_t holds_before = device.lock.exclusive_count();
  device.begin_exclusive();
  // Another writer between the merging and now may have changed the peers they started from.
  if (device.lock.exclusive_count() != holds_before + 1) prepared.clear();
  uint32_t err;
  AfterRelease logs;
  bool routing_owed = false;
  {
    // One map rebuild for the whole request, done before the hold ends on every exit, an error
    // part way included. Of the routing, only the routes go out under the hold (the peers the
    // request created again take their traffic from its end, the ones it removed route
    // nothing); the prefixes are edited after it, while this read side keeps every other writer
    // out so the peer map stays as the request left it, and published before the reply.
    device::PeerBatch batch(device);
    DeviceTarget target(device, &prepared);
    err = run_set_transaction(transaction, target);
    logs = batch.take_logs();
    routing_owed = batch.take_routing();
    if (routing_owed) device::publish_routes(device);
  }
  device.end_exclusive();
  if (routing_owed) device::rebuild_routing(device);
  if (after) {
    for (auto& l : logs) after->push_back(std::move(l));
  } else {
    for (auto& l : logs) l();
  }
  return err;
}

namespace {

class ConnectionRequest final : public device::UapiRequest {
 public:
  explicit ConnectionRequest(const RequestLimits& limits) : reader(limits) {}
  bool feed(std::string_view bytes) override { return reader.feed(bytes); }
  void end(bool at_end) override {
    if (at_end)
      reader.finish();
    else
      reader.broken();
  }
  RequestReader reader;
};

}  // namespace

std::unique_ptr<device::UapiRequest> UapiServer::begin_request() {
  return std::make_unique<ConnectionRequest>(limits_);
}

std::string UapiServer::answer(Device& device, device::UapiRequest& request) {
  const Request whole = static_cast<ConnectionRequest&>(request).reader.take();
  if (whole.end != ReadEnd::Complete) {
    // Answered without touching the device.
    DeviceHandlers handlers(*this, device);
    return answer_request(whole, handlers);
  }
  AfterRelease after;
  std::string reply;
  {
    device::ReadSide r(device.lock);
    DeviceHandlers handlers(*this, device, &after);
    reply = answer_request(whole, handlers);
  }
  // Log lines of a large "set" are written with no part of the device held: a writer waiting
  // for this read side would stop every worker meanwhile.
  for (auto& l : after) l();
  return reply;
}

device::UapiClientLimits UapiServer::client_limits() const {
  device::UapiClientLimits l;
  l.read_wait = limits_.read_wait;
  l.total_time = limits_.total_time;
  l.max_drain_bytes = limits_.max_drain_bytes;
  return l;
}

device::LoopAction UapiServer::serve_stream(Device& device, device::WorkerContext&, int fd) {
  DeviceHandlers handlers(*this, device);
  if (serve_stream_request(fd, handlers, limits_)) return device::LoopAction::Continue;
  device.queues.trigger_exit_all();
  return device::LoopAction::Exit;
}

std::shared_ptr<UapiServer> make_uapi_server(RequestLimits limits) {
  return std::make_shared<UapiServer>(limits);
}

}  // namespace zq::uapi
