// The mesh rules of the data path.
//
// On the way out (TUN read path): LAN hosts (100.64.0.0/10 outside the mesh range) that talk
// into the mesh, or through the mesh default route, leave with this router's mesh address as
// their source; the flow {remote address, remote port, local port, protocol} is remembered with
// the LAN host it came from.
//
// On the way in (every decrypted packet before the TUN write): the inner source must be one the
// sending peer publishes (crypto-key routing: a peer may only send from its allowed IPs), mesh
// peers may not reach the local-service addresses, an exit-serve peer's internet traffic has no
// egress here, and replies addressed to the mesh address go back to the LAN host of their flow.
// A reply that matches no flow is left addressed to the router: it is never handed to whichever
// LAN host happened to use the mesh last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/ip_address.h"
#include "device/net/allowed_ips.h"
#include "device/net/route_table.h"
#include "device/runtime/spin_lock.h"

namespace zq::device {

struct Route;

// ---- Mesh address plan ----
inline constexpr uint32_t kMeshV4Net = 0x64500000u;  // 100.80.0.0/12
inline constexpr uint32_t kMeshV4Mask = 0xFFF00000u;
inline constexpr uint32_t kCgnatV4Net = 0x64400000u;  // 100.64.0.0/10
inline constexpr uint32_t kCgnatV4Mask = 0xFFC00000u;
inline constexpr uint32_t kMeshServiceV4 = 0x64500035u;  // 100.80.0.53
inline constexpr unsigned kMeshV4PrefixLen = 12;
inline constexpr unsigned kMeshV6PrefixLen = 48;

bool in_mesh_v4(uint32_t address);
bool in_mesh_v6(const IpAddress& address);
bool in_mesh(const IpAddress& address);
// 100.64.0.0/10 outside 100.80.0.0/12: LAN sources the mesh rewrite applies to.
bool mesh_rewritable_lan_source(uint32_t address);
IpAddress mesh_service_v6();  // fd32:8e7a:a6e0::53
bool is_mesh_service(const IpAddress& address);
// fd32:8e7a:a6e0:: with the own IPv4 mesh address in the last four bytes.
IpAddress own_mesh_v6(uint32_t own_v4);

// ---- Mesh flow table ----

struct MeshFlowKey {
  uint32_t remote = 0;  // the destination of the outgoing packet
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  uint8_t protocol = 0;
  bool operator==(const MeshFlowKey&) const = default;
};

// Flows of LAN hosts whose source was replaced by the mesh address, at most 1,024, the oldest
// forgotten first; its own lock, held only for one record or lookup.
class MeshFlowTable {
 public:
  static constexpr size_t kMaxFlows = 1024;
  void record(const MeshFlowKey& key, uint32_t lan_source);
  std::optional<uint32_t> lookup(const MeshFlowKey& key) const;
  size_t size() const;

 private:
  struct Hash {
    size_t operator()(const MeshFlowKey& k) const noexcept {
      return (size_t{k.remote} * 0x9E3779B1u) ^ (size_t{k.remote_port} << 24) ^
             (size_t{k.local_port} << 8) ^ k.protocol;
    }
  };
  mutable SpinLock lock_;
  std::unordered_map<MeshFlowKey, uint32_t, Hash> flows_;
  std::deque<MeshFlowKey> order_;
};

// ---- Outgoing packets ----

enum class MeshEgress : uint8_t {
  Unchanged,
  IntoMesh,      // source rewritten for a mesh destination
  DefaultRoute,  // source rewritten for the mesh default route
};
// The source rewrite of a packet read from the TUN device, when the router has a mesh address
// (`own_address` != 0): an IPv4 packet of at least 20 bytes from a rewritable LAN source that
// is not malformed. A mesh destination other than the local service and the own address, and
// with the default route any destination, gets its flow recorded when the transport header is
// there; the source becomes the own address.
MeshEgress mesh_egress_rewrite(std::span<uint8_t> packet, uint32_t own_address,
                               bool mesh_default_route, MeshFlowTable& flows);

// The routing rules of the TUN read path while the mesh identity has a private key: a packet to
// the local-service address of its family is dropped (this router runs no mesh service of its
// own), and a destination inside the mesh prefix only goes to a mesh peer whose matching prefix
// is at least as long as the mesh prefix.
bool drop_local_service_query(const IpAddress& destination, bool mesh_identity);
bool mesh_route_allowed(const IpAddress& destination, bool mesh_identity, bool route_is_mesh,
                        unsigned route_prefix_len);
// Whether a packet takes the local multihop chain: never with the mesh default route on, nor
// while the mesh identity has a private key and the destination is in the mesh prefix or routes
// to a mesh peer.
struct ChainInputs {
  bool has_local_chain = false;
  bool mesh_default_route = false;
  bool mesh_identity = false;
  bool route_is_mesh = false;  // the destination routes to a mesh peer
};
bool packet_takes_chain(const ChainInputs& in, const IpAddress& destination);

// ---- Incoming packets ----

// Who publishes an address: the owning peer (an opaque identity), whether through a mesh entry,
// and the length of the matching prefix.
struct InnerOwner {
  const void* peer = nullptr;
  bool mesh = false;
  unsigned prefix_len = 0;
};
// Longest-prefix lookup into the allowed-IP routing tables.
using InnerSourceLookup = std::function<std::optional<InnerOwner>(const IpAddress&)>;
// The lookup over the device's routing snapshot.
std::optional<InnerOwner> routing_owner(const RouteTable<Route>& table, const IpAddress& a);

// One remembered verdict per receive context: a run of packets from one peer and one source
// costs one comparison.
struct InnerSourceCache {
  const void* table = nullptr;
  const void* peer = nullptr;
  IpAddress source;
  bool mesh_identity = false;
  std::optional<bool> verdict;
};

// Whether `peer` publishes `source`: the owner of its longest prefix is this peer, and while
// the device has a mesh identity a source in the mesh range is owned through a mesh entry at
// least as long as the mesh prefix. `table` identifies the routing snapshot for the cache.
bool inner_source_allowed(const InnerSourceLookup& lookup, const void* table, const void* peer,
                          const IpAddress& source, bool mesh_identity, InnerSourceCache& cache);

enum class MeshVerdict : uint8_t {
  Deliver,
  DropSpoofedSource,   // "drop: inner source not published by the sending peer"
  DropLocalService,    // "mesh: local-service packet not for the hook, dropping"
  DropExitMeshPrefix,  // "mesh: exit-serve destination inside the mesh prefix, dropping"
  DropExitNoEgress,    // "mesh: exit_serve peer with no ExitEgressHook installed, dropping"
};

struct MeshIngressInputs {
  const void* peer = nullptr;
  bool peer_is_mesh = false;
  bool exit_serve = false;
  bool mesh_identity = false;  // the mesh identity has a private key
  uint32_t own_address = 0;    // 0: none
  bool mesh_default_route = false;
  const void* table = nullptr;  // the routing snapshot the lookup reads
  InnerSourceLookup lookup;
  MeshFlowTable* flows = nullptr;
};

// The ingress filter of one decrypted packet (`ip_version` 4 or 6, `source` its inner source).
// Deliver: write the packet (possibly rewritten in place) to the TUN device. Drops are logged
// at TRACE (target "quor::net::packet").
MeshVerdict mesh_ingress_filter(std::span<uint8_t> packet, unsigned ip_version,
                                const IpAddress& source, const MeshIngressInputs& in,
                                InnerSourceCache& cache);

}  // namespace zq::device
