/*
 * Builds a peer's fixed identity and log name, and installs a new static key in a peer's tunnel by
 * handing the key pair and rate limiter to the tunnel.
 */
#include "device/peers/peer.h"

#include "base/random.h"
#include "tunnel/key_text.h"

namespace zq::device {

std::string_view identity_name(Identity id) { return id == Identity::Mesh ? "Mesh" : "Session"; }

std::string fmt_key_short(const Key& key) { return tunnel::key_short(key); }

// The chain's ledger seed is forced odd so it is never zero; the log name is built once here and
// never changes afterwards.
Peer::Peer(Identity identity, const Key& public_key, uint32_t index,
           std::unique_ptr<tunnel::Tunnel> t)
    : tunnel(std::move(t)),
      // xorshift never leaves zero
      chain(random_u64() | 1),
      identity_(identity),
      public_key_(public_key),
      index_(index),
      log_name_("peer(" + fmt_key_short(public_key) + ")") {}

Peer::~Peer() = default;

void set_tunnel_static_key(tunnel::Tunnel& tunnel, const Secret<32>& own_private,
                           const Key& own_public, std::shared_ptr<tunnel::RateLimiter> limiter) {
  tunnel.set_static_key(own_private, own_public, std::move(limiter));
}

}  // namespace zq::device
