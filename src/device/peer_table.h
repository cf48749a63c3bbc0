// Creating, updating and removing peers, and the maps every packet finds its peer through: the
// key map (identity, public key), the index table, the session peer map, the chain table and
// the routing snapshot. Every operation here takes the device held exclusively (the UAPI "set"
// handler holds it through the writer protocol), so no packet handler runs meanwhile; the maps
// that readers use without a lock are published as snapshots (the routing table as edits to a
// copy, the others rebuilt whole).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "tunnel/port_set.h"

namespace zq::device {

inline constexpr uint32_t kPeerOk = 0;
inline constexpr uint32_t kPeerRefused = 22;

// One UAPI peer section, as update_peer takes it.
struct PeerSection {
  Key public_key{};
  bool remove = false;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay_endpoint;
  std::vector<IpPrefix> allowed_ips;
  // The same prefixes already built into a set (before the device was held), taken over by the
  // peer instead of building it again; none: built from allowed_ips.
  std::shared_ptr<const AllowedIps> built_allowed_ips;
  std::optional<uint16_t> persistent_keepalive;
  std::optional<Secret<32>> preshared_key;
  uint32_t rotation_interval = kRotationIntervalNotGiven;  // or kRotationIntervalOff
  std::optional<tunnel::PortSet> candidate_ports;
  bool trailer_v2 = false;
  bool header_mask = false;
  bool mesh = false;
  bool exit_serve = false;
  uint8_t pq_mode = 255;  // a PqMode value, 255 when not given
};

// Applies one peer section. A session peer is always created anew (a peer with the same key is
// removed first, with its sessions); a mesh peer whose preshared key and keepalive are
// unchanged is updated in place and keeps its tunnel and index. Result 0, or 22 when refused
// (a session section with a post-quantum mode or exit serve, an identity without a private key,
// the index generator used up); a refusal changes nothing.
uint32_t update_peer(Device& device, const PeerSection& section, BootTime now, WallTime wall_now);

// Removes the peer (identity, key) when it exists: out of the key map and the index table,
// endpoint disconnected, a mesh peer's roads detached, routing and maps rebuilt.
void remove_peer(Device& device, Identity identity, const Key& public_key, BootTime now);

// The replacement of every session peer ("replace_peers=true"): mesh peers stay at their
// indexes; each session peer's settled rotation deadline is kept as a pending deadline for the
// peer created again with its key; the session peers are disconnected and dropped.
void replace_session_peers(Device& device, BootTime now);

// Republishes the session peer map, the chain table and the local chain.
void rebuild_peer_maps(Device& device);

// Points every route of the routing snapshot at the peer now holding its key and publishes that
// at once, in proportion to the number of peers: a peer created again under its key receives
// the traffic of its prefixes, and one removed routes nothing (its prefixes find no peer, not
// a shorter prefix of another one) until rebuild_routing, which must follow, edits the
// prefixes. For a holder of the exclusive hold that leaves the prefix edits until after it.
void publish_routes(Device& device);

// Brings the routing snapshot to every peer's allowed IPs (a mesh peer owns a prefix that a
// session peer claims too; within an identity the greater key wins; with "mesh_default_route"
// session peers are left out) and publishes it. Only what changed since the last call is
// listed and edited: peers whose set kept its stamp cost a comparison. Reads the peer map, so
// it runs where nothing changes that map: under the exclusive hold, or on the read side of the
// holder that just let it go (no other writer gets in while a read side is held).
void rebuild_routing(Device& device);

// Defers the routing and peer-map rebuilds that update_peer, remove_peer and
// replace_session_peers do for this device on this thread until the scope ends, so a request
// that changes a thousand peers rebuilds once instead of once per peer. The destructor always
// rebuilds what is owed, so an early return or an exception never leaves stale routing. Direct
// calls to rebuild_routing/rebuild_peer_maps still rebuild at once. Scopes nest; the outermost
// one rebuilds.
class PeerBatch {
 public:
  explicit PeerBatch(Device& device);
  ~PeerBatch();
  PeerBatch(const PeerBatch&) = delete;
  PeerBatch& operator=(const PeerBatch&) = delete;

  // Rebuilds now what the scope owes (for a step that reads the routing mid-request).
  void flush();
  // Hands the owed routing rebuild to the caller (which runs it after the exclusive hold, before
  // the request returns) instead of the end of the scope; whether one was owed.
  bool take_routing();
  // flush() on the scope open for this device on this thread, if any.
  static void flush_active(const Device& device);
  // Records a rebuild owed; false when no scope for this device is open (rebuild at once).
  static bool defer_routing(const Device& device);
  static bool defer_maps(const Device& device);
  // Log lines of the changes: kept by the scope open for this device on this thread (written
  // at once when there is none). The holder of the device takes them and writes them after
  // letting the device go; what is not taken is written when the outermost scope ends.
  static void defer_log(const Device& device, std::function<void()> log);
  std::vector<std::function<void()>> take_logs();

 private:
  Device& device_;
  PeerBatch* outer_;
  bool routing_owed_ = false;
  bool maps_owed_ = false;
  std::vector<std::function<void()>> logs_;
};

// Installs the identity's new private key: a new rate limiter and, for every peer of that
// identity, the new static key in its tunnel (sessions and handshake states dropped). The key
// the identity already has changes nothing. Returns whether anything changed.
bool set_identity_key(Device& device, Identity identity, const Secret<32>& private_key,
                      BootTime now);

// The chain id of a hop list: the first four bytes, big-endian, of SHA-256(four zero bytes ||
// each hop's public key in order).
uint32_t chain_id(std::span<const ChainHop> hops);

// The position of the first hop whose key an earlier hop already has, if any. Such a chain is
// never installed.
std::optional<size_t> repeated_hop(std::span<const ChainHop> hops);

}  // namespace zq::device
