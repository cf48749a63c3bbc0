// Test-only entry points of the HPKE sender. Only tests and benchmarks have this folder on their
// include path, so no production caller reaches them: a fixed ephemeral key exists only so that
// published vectors can be reproduced.
#pragma once

#include "crypto/hpke.h"

namespace zq::crypto {

struct HpkeTestAccess {
  // setup_sealer with the given ephemeral private key in place of a fresh one.
  static HpkeResult<std::pair<std::vector<uint8_t>, HpkeSealer>> setup_sealer_with_ephemeral(
      const RingHpke& suite, Bytes info, Bytes recipient, const Key& ephemeral) {
    return suite.setup_with(info, recipient, ephemeral);
  }
  static HpkeResult<std::pair<Key, SecretBytes>> encap(const RingHpke& suite, Bytes recipient,
                                                       const Key& ephemeral) {
    return suite.encap(recipient, ephemeral);
  }
  static void set_sequence(HpkeSealer& s, uint64_t seq) { s.seq_ = seq; }
  static Bytes key(const HpkeSealer& s) { return s.key_.span(); }
  static Bytes base_nonce(const HpkeSealer& s) { return s.base_nonce_.span(); }
};

}  // namespace zq::crypto
