// What tests and benchmarks may reach inside a Tunnel and nothing in the program may: the keys it
// derived and the setters that place it in states the normal flow reaches only slowly. The build
// gives this folder as an include directory to test, fuzz and benchmark targets only (the
// zq_tunnel_internal target), so no library can include it.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/secret.h"
#include "tunnel/tunnel.h"

namespace zq::tunnel {

struct TunnelInternals {
  static const Key& sending_mask_key(const Tunnel& t) { return t.send_mask_key_; }
  static const Key& sending_mac1_key(const Tunnel& t) { return t.mac1_key_; }
  static const Secret<32>& static_shared(const Tunnel& t) { return t.keys_.static_shared; }
  static const Secret<32>& base_key(const Tunnel& t) { return t.base_key_; }
  static const Secret<32>& control_key(const Tunnel& t) { return t.control_key_; }
  static const std::shared_ptr<KeyState>& sending_key(const Session& s) { return s.sending_key(); }
  static void set_rekey_threshold(Tunnel& t, uint64_t n) { t.rekey_threshold_ = n; }
  static void set_last_initiation_received(Tunnel& t, BootTime at) {
    t.last_initiation_received_ = at;
  }
  static TunnelTimers& timers(Tunnel& t) { return t.timers_; }
};

// The header-mask and mac1 keys this tunnel sends with (derived from the peer's public key).
inline const Key& sending_mask_key(const Tunnel& t) { return TunnelInternals::sending_mask_key(t); }
inline const Key& sending_mac1_key(const Tunnel& t) { return TunnelInternals::sending_mac1_key(t); }
inline const Secret<32>& static_shared(const Tunnel& t) {
  return TunnelInternals::static_shared(t);
}
inline const Secret<32>& base_key(const Tunnel& t) { return TunnelInternals::base_key(t); }
inline const Secret<32>& control_key(const Tunnel& t) { return TunnelInternals::control_key(t); }
// The key a session seals with.
inline const std::shared_ptr<KeyState>& sending_key(const Session& s) {
  return TunnelInternals::sending_key(s);
}

// A session's sending counter at which a refresh starts (2^60 unless lowered here).
inline void set_rekey_threshold(Tunnel& t, uint64_t n) {
  TunnelInternals::set_rekey_threshold(t, n);
}
// Receiving an initiation also makes a session, so a refresh and a fresh peer initiation never
// meet in one step of the normal flow; tests place the arrival directly.
inline void set_last_initiation_received_for_test(Tunnel& t, BootTime at) {
  TunnelInternals::set_last_initiation_received(t, at);
}

// The timers, writable: tests place deadlines and counts the normal flow reaches only slowly.
inline TunnelTimers& timers_for_test(Tunnel& t) { return TunnelInternals::timers(t); }

// The little-endian index field of a handshake or data message at `p`, as tests pick it out.
inline uint32_t read_u32le(const uint8_t* p) { return ByteReader({p, 4}).u32le(); }

}  // namespace zq::tunnel
