/*
 * Applies the mesh address rules to packets in both directions. Outbound, mesh_egress_rewrite puts
 * the own mesh address as the source of LAN packets headed into the mesh or out by the mesh
 * default route, and records each flow in a MeshFlowTable. Inbound, mesh_ingress_filter checks
 * that the sending peer owns the inner source and drops mesh packets the device must not take. It
 * then uses the flow table to readdress replies to their LAN host. The smaller predicates decide
 * whether an address or route belongs to the mesh and whether a packet takes a local chain.
 */
#include "device/record/mesh_filter.h"

#include <mutex>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/net/ip_packet.h"
#include "device/record/device.h"

namespace zq::device {

namespace {

constexpr uint8_t kMeshV6Bytes[6] = {0xfd, 0x32, 0x8e, 0x7a, 0xa6, 0xe0};

// Only the drop verdicts are logged, at trace level; Deliver logs nothing.
void log_drop(MeshVerdict v, const IpAddress& source, unsigned version) {
  switch (v) {
    case MeshVerdict::DropSpoofedSource:
      ZQ_LOG(Trace, kPacketLog, "drop: inner source not published by the sending peer",
             {"src_addr", source.to_string()}, {"ipv", version});
      break;
    case MeshVerdict::DropLocalService:
      ZQ_LOG(Trace, kPacketLog, "mesh: local-service packet not for the hook, dropping");
      break;
    case MeshVerdict::DropExitMeshPrefix:
      ZQ_LOG(Trace, kPacketLog, "mesh: exit-serve destination inside the mesh prefix, dropping");
      break;
    case MeshVerdict::DropExitNoEgress:
      ZQ_LOG(Trace, kPacketLog, "mesh: exit_serve peer with no ExitEgressHook installed, dropping");
      break;
    case MeshVerdict::Deliver:
      break;
  }
}

// The reply direction of a recorded flow: the reply's source is the flow's remote, its source
// port the remote port, its destination port the local port.
std::optional<MeshFlowKey> reply_key(std::span<const uint8_t> packet, const IpParse& parse) {
  // When transport_ports finds no ports there is no key, so the reply keeps its mesh destination.
  auto ports = transport_ports(packet, parse);
  if (!ports) return std::nullopt;
  // The fields line up with what mesh_egress_rewrite records. The outbound destination becomes the
  // reply's source, and the outbound destination port becomes the reply's source port.
  return MeshFlowKey{*ipv4_address_at(packet, kIpv4SourceOffset), ports->source, ports->destination,
                     parse.protocol};
}

// Translation of a packet addressed to the own mesh address back to its LAN host.
void translate_to_lan(std::span<uint8_t> packet, const MeshIngressInputs& in) {
  // Only IPv4 is translated, and nothing is translated while the device has no own address or no
  // flow table.
  if (in.own_address == 0 || in.flows == nullptr || packet.size() < kIpv4HeaderMin ||
      ip_version(packet) != 4)
    return;
  if (*ipv4_address_at(packet, kIpv4DestOffset) != in.own_address) return;
  const IpParse parse = parse_ip_header(packet);
  if (parse.outcome == IpParseOutcome::Malformed) return;
  const uint32_t src = *ipv4_address_at(packet, kIpv4SourceOffset);
  // Replies through the mesh default route come from outside the mesh range; they are only
  // translated while that route is on.
  if (!in_mesh_v4(src) && !in.mesh_default_route) return;
  if (!parse.found()) return;
  auto key = reply_key(packet, parse);
  if (!key) return;
  // The destination is rewritten in place only for a recorded flow; an unknown reply keeps the own
  // mesh address.
  if (auto lan = in.flows->lookup(*key))
    rewrite_address_fix_checksums(packet, kIpv4DestOffset, *lan, parse);
}

}  // namespace

bool in_mesh_v4(uint32_t a) { return (a & kMeshV4Mask) == kMeshV4Net; }

bool in_mesh_v6(const IpAddress& a) {
  if (!a.v6) return false;
  // Only the first six bytes are compared; the rest of the address may be anything.
  for (size_t i = 0; i < 6; ++i)
    if (a.bytes[i] != kMeshV6Bytes[i]) return false;
  return true;
}

bool in_mesh(const IpAddress& a) { return a.v6 ? in_mesh_v6(a) : in_mesh_v4(a.v4_host()); }

bool mesh_rewritable_lan_source(uint32_t a) {
  // An address in the mesh range is never taken as a LAN source, even when it also falls under the
  // kCgnatV4 mask.
  return (a & kCgnatV4Mask) == kCgnatV4Net && !in_mesh_v4(a);
}

IpAddress mesh_service_v6() {
  IpAddress a;
  a.v6 = true;
  for (size_t i = 0; i < 6; ++i) a.bytes[i] = kMeshV6Bytes[i];
  a.bytes[15] = 0x53;
  return a;
}

bool is_mesh_service(const IpAddress& a) {
  return a.v6 ? a == mesh_service_v6() : a.v4_host() == kMeshServiceV4;
}

IpAddress own_mesh_v6(uint32_t own) {
  IpAddress a;
  a.v6 = true;
  for (size_t i = 0; i < 6; ++i) a.bytes[i] = kMeshV6Bytes[i];
  // Puts the IPv4 mesh address big-endian into the last four bytes. For example, own 0x0A000001
  // gives bytes 12 to 15 of 0A 00 00 01.
  for (size_t i = 0; i < 4; ++i) a.bytes[12 + i] = static_cast<uint8_t>(own >> (24 - 8 * i));
  return a;
}

bool drop_local_service_query(const IpAddress& destination, bool mesh_identity) {
  return mesh_identity && is_mesh_service(destination);
}

bool mesh_route_allowed(const IpAddress& destination, bool mesh_identity, bool route_is_mesh,
                        unsigned route_prefix_len) {
  // Destinations outside the mesh, and all destinations without a mesh identity, are not
  // restricted. A mesh destination needs a mesh route at least as long as the mesh prefix.
  if (!mesh_identity || !in_mesh(destination)) return true;
  const unsigned need = destination.v6 ? kMeshV6PrefixLen : kMeshV4PrefixLen;
  return route_is_mesh && route_prefix_len >= need;
}

bool packet_takes_chain(const ChainInputs& in, const IpAddress& destination) {
  // No local chain is used while the mesh default route is on. With a mesh identity, mesh
  // destinations and mesh routes bypass the chain as well.
  if (!in.has_local_chain || in.mesh_default_route) return false;
  if (in.mesh_identity && (in_mesh(destination) || in.route_is_mesh)) return false;
  return true;
}

void MeshFlowTable::record(const MeshFlowKey& key, uint32_t lan_source) {
  std::lock_guard l(lock_);
  // insert_or_assign updates the LAN source of a known flow without moving it in order_, so
  // eviction goes by first recording, not by last use.
  auto [it, inserted] = flows_.insert_or_assign(key, lan_source);
  (void)it;
  if (!inserted) return;
  order_.push_back(key);
  // The oldest flow is evicted as soon as the count passes kMaxFlows, which keeps flows_ and
  // order_ the same size.
  if (order_.size() > kMaxFlows) {
    flows_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<uint32_t> MeshFlowTable::lookup(const MeshFlowKey& key) const {
  std::lock_guard l(lock_);
  auto it = flows_.find(key);
  if (it == flows_.end()) return std::nullopt;
  return it->second;
}

size_t MeshFlowTable::size() const {
  std::lock_guard l(lock_);
  return flows_.size();
}

MeshEgress mesh_egress_rewrite(std::span<uint8_t> packet, uint32_t own, bool default_route,
                               MeshFlowTable& flows) {
  if (own == 0 || packet.size() < kIpv4HeaderMin || ip_version(packet) != 4)
    return MeshEgress::Unchanged;
  const uint32_t src = *ipv4_address_at(packet, kIpv4SourceOffset);
  if (!mesh_rewritable_lan_source(src)) return MeshEgress::Unchanged;
  const IpParse parse = parse_ip_header(packet);
  if (parse.outcome == IpParseOutcome::Malformed) return MeshEgress::Unchanged;
  const uint32_t dst = *ipv4_address_at(packet, kIpv4DestOffset);
  const bool into_mesh = in_mesh_v4(dst);
  if (!into_mesh && !default_route) return MeshEgress::Unchanged;

  // Packets to the mesh service address or to the own address are still rewritten but not
  // recorded, so replies from them are not translated back.
  const bool excepted = into_mesh && (dst == kMeshServiceV4 || dst == own);
  if (!excepted) {
    // A packet without transport ports is rewritten but not recorded.
    if (auto ports = transport_ports(packet, parse))
      flows.record({dst, ports->destination, ports->source, parse.protocol}, src);
  }
  rewrite_address_fix_checksums(packet, kIpv4SourceOffset, own, parse);
  return into_mesh ? MeshEgress::IntoMesh : MeshEgress::DefaultRoute;
}

std::optional<InnerOwner> routing_owner(const RouteTable<Route>& table, const IpAddress& a) {
  auto m = table.lookup(a);
  // No route, or a route without a peer, gives no owner, and inner_source_allowed then refuses the
  // source.
  if (m.value == nullptr || !m.value->peer) return std::nullopt;
  return InnerOwner{m.value->peer.get(), m.value->identity == kIdentityMesh, m.len};
}

bool inner_source_allowed(const InnerSourceLookup& lookup, const void* table, const void* peer,
                          const IpAddress& source, bool mesh_identity, InnerSourceCache& cache) {
  // This is a one-entry cache. A repeated check with the same table, peer, source and identity
  // reuses the last verdict without a route lookup; any change to one of these runs the lookup
  // again.
  if (cache.verdict && cache.table == table && cache.peer == peer && cache.source == source &&
      cache.mesh_identity == mesh_identity)
    return *cache.verdict;
  bool ok = false;
  if (auto owner = lookup(source); owner && owner->peer == peer) {
    ok = true;
    if (mesh_identity && in_mesh(source)) {
      const unsigned need = source.v6 ? kMeshV6PrefixLen : kMeshV4PrefixLen;
      // Under a mesh identity, a mesh source must come from a mesh route at least as long as the
      // mesh prefix, the same rule mesh_route_allowed applies to destinations.
      ok = owner->mesh && owner->prefix_len >= need;
    }
  }
  cache = InnerSourceCache{table, peer, source, mesh_identity, ok};
  return ok;
}

MeshVerdict mesh_ingress_filter(std::span<uint8_t> packet, unsigned version,
                                const IpAddress& source, const MeshIngressInputs& in,
                                InnerSourceCache& cache) {
  auto verdict = [&](MeshVerdict v) {
    log_drop(v, source, version);
    return v;
  };
  if (!in.lookup ||
      !inner_source_allowed(in.lookup, in.table, in.peer, source, in.mesh_identity, cache))
    return verdict(MeshVerdict::DropSpoofedSource);
  // Packets from a peer that is not a mesh peer are delivered without the destination checks or
  // the translation.
  if (!in.peer_is_mesh) return MeshVerdict::Deliver;

  auto dst = ip_destination(packet);
  // A destination whose family disagrees with the header version is ignored. The service and exit
  // checks are then skipped, but translation still runs.
  if (dst && dst->v6 != (version == 6)) dst.reset();
  if (dst) {
    if (is_mesh_service(*dst)) return verdict(MeshVerdict::DropLocalService);
    bool to_router = false;
    if (in.own_address != 0)
      to_router = dst->v6 ? *dst == own_mesh_v6(in.own_address) : dst->v4_host() == in.own_address;
    // An exit-serving peer may only reach the router itself. Anything else is dropped, as a
    // mesh-prefix destination or as having no egress.
    if (in.exit_serve && !to_router)
      return verdict(in_mesh(*dst) ? MeshVerdict::DropExitMeshPrefix
                                   : MeshVerdict::DropExitNoEgress);
  }
  translate_to_lan(packet, in);
  return MeshVerdict::Deliver;
}

}  // namespace zq::device
