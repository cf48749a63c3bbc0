// Device fixtures shared by the device tests: a device keyed with a test key and given one
// session peer, and small IPv4/UDP packets to carry.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "device/device.h"
#include "device/peers.h"
#include "support/loopback.h"

namespace zq::device::testing {

// Gives `d` the session key `own` and a session peer with the key `other`, owning `allowed`
// (a prefix; nullptr: none). Returns the peer, null after a failed assertion.
inline std::shared_ptr<Peer> key_and_peer(Device& d, uint8_t own, uint8_t other,
                                          const char* allowed) {
  EXPECT_TRUE(set_identity_key(d, Identity::Session, zq::testing::private_key(own)));
  PeerSection s;
  s.public_key = zq::testing::public_key(other);
  if (allowed != nullptr) s.allowed_ips.push_back(*IpPrefix::parse(allowed));
  EXPECT_EQ(update_peer(d, s), kPeerOk);
  auto peer = find_peer(d, Identity::Session, zq::testing::public_key(other));
  EXPECT_TRUE(peer);
  return peer;
}

// An IPv4/UDP packet of `size` bytes (at least 28) from `src` to `dst` (host order) whose last
// byte is `mark`.
inline std::vector<uint8_t> ipv4_udp(uint32_t src, uint32_t dst, size_t size, uint8_t mark) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  p[size - 1] = mark;
  return p;
}

}  // namespace zq::device::testing
