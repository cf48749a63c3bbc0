// One peer of the device: found by (identity, public key) in the key map and by its index in the
// index table, shared by reference count (the key map, the index table and every handler working
// on it each hold one). Its one-byte lock guards every field except the endpoint slot, which has
// its own read-write lock (lock order: the device's read side, one peer lock, then the endpoint
// lock; never two peer locks at once).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/secret.h"
#include "base/socket_address.h"
#include "crypto/crypto.h"
#include "device/net/allowed_ips.h"
#include "device/peers/endpoint.h"
#include "device/peers/mtu_ladder.h"
#include "device/peers/path_switch.h"
#include "device/peers/tick_schedule.h"
#include "device/rotation/rotation_state.h"
#include "device/runtime/spin_lock.h"
#include "tunnel/port_set.h"
#include "tunnel/rate_limiter.h"
#include "tunnel/tunnel.h"

namespace zq::device {

using crypto::Key;

// Every peer belongs to the session identity (the peers the configuration or the agent installs)
// or the mesh identity (other routers of a mesh). One public key may exist once under each.
enum class Identity : uint8_t { Session = kIdentitySession, Mesh = kIdentityMesh };

// "Session" or "Mesh", as logs show it.
std::string_view identity_name(Identity id);

// "<zero>" for an all-zero key, else the first four base64 characters, "…" and the last four.
std::string fmt_key_short(const Key& key);

namespace roads {
struct RoadSet;
// Deletes a road set where its type is known (roads/peer_roads.cpp): a peer owns one without
// including the roads. Converts from the default deleter, so a std::unique_ptr<RoadSet> moves in.
struct RoadSetDelete {
  RoadSetDelete() = default;
  RoadSetDelete(std::default_delete<RoadSet>) {}  // NOLINT: implicit on purpose
  void operator()(RoadSet* set) const;
};
}  // namespace roads

class Peer {
 public:
  Peer(Identity identity, const Key& public_key, uint32_t index,
       std::unique_ptr<tunnel::Tunnel> tunnel);
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  Identity identity() const { return identity_; }
  bool is_session() const { return identity_ == Identity::Session; }
  bool is_mesh() const { return identity_ == Identity::Mesh; }
  const Key& public_key() const { return public_key_; }
  // The 24-bit peer index; the tunnel's local index is index << 8. Never changes.
  uint32_t index() const { return index_; }
  // "peer(abcd…wxyz)": how every log line names this peer.
  const std::string& log_name() const { return log_name_; }

  // The peer lock: guards every field below except `endpoint`.
  mutable SpinLock lock;

  std::unique_ptr<tunnel::Tunnel> tunnel;

  // Endpoint and relay (see endpoint.h).
  EndpointSlot endpoint;
  PeerPaths paths;
  // Replaced whole, never changed in place: a reader takes the pointer under the peer lock and
  // lists a large set after letting the lock go, while the peer's traffic flows on.
  std::shared_ptr<const AllowedIps> allowed_ips = std::make_shared<const AllowedIps>();
  PeerRotation rotation;
  PeerMtu mtu;
  PeerChain chain;
  // Session peers only, attached by the carrier runtime (roads/peer_roads.h).
  std::unique_ptr<roads::RoadSet, roads::RoadSetDelete> roads;
  std::optional<Secret<32>> preshared_key;  // as given at creation
  uint16_t persistent_keepalive = 0;        // 0: off

 private:
  Identity identity_;
  Key public_key_;
  uint32_t index_;
  std::string log_name_;
};

// Installs the interface's new static key in a peer's tunnel: the identity's rate limiter,
// the key pair (the public key must belong to the private key: a mismatch is a broken caller
// and ends the process), the static shared secret recomputed, every session slot and both
// handshake states emptied. The mac1, control and sending mask keys stay as they are.
void set_tunnel_static_key(tunnel::Tunnel& tunnel, const Secret<32>& own_private,
                           const Key& own_public, std::shared_ptr<tunnel::RateLimiter> limiter);

}  // namespace zq::device
