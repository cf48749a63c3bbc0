// Device fixtures shared by the device tests: a device keyed with a test key and given one
// session peer (alone, or in a fixture with loopback sockets for the peer's far ends), and small
// IPv4/UDP packets to carry.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/io/tx_batch.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "support/loopback.h"

namespace zq::device::testing {

// Gives `d` the session key `own` and a session peer with the key `other`, owning `allowed`
// (a prefix; nullptr: none). Returns the peer, null after a failed assertion.
inline std::shared_ptr<Peer> key_and_peer(Device& d, uint8_t own, uint8_t other,
                                          const char* allowed) {
  EXPECT_TRUE(
      set_identity_key(d, Identity::Session, zq::testing::private_key(own), BootTime::now()));
  PeerSection s;
  s.public_key = zq::testing::public_key(other);
  if (allowed != nullptr) s.allowed_ips.push_back(*IpPrefix::parse(allowed));
  EXPECT_EQ(update_peer(d, s, BootTime::now(), WallTime::now()), kPeerOk);
  auto peer = find_peer(d, Identity::Session, zq::testing::public_key(other));
  EXPECT_TRUE(peer);
  return peer;
}

// A device whose IPv4 listener is a loopback socket, one session peer (key 2; the device's key
// is 1) with no endpoint yet, and two loopback sockets standing in for places the peer is
// reached at.
class LoopbackPeerTest : public ::testing::Test {
 protected:
  explicit LoopbackPeerTest(const char* device_name)
      : owner(std::make_shared<Device>(device_name, DeviceConfig{})), d(*owner) {}
  void SetUp() override {
    uint16_t listen_port = 0;
    d.udp.listener_v4 = UniqueFd(zq::testing::udp_loopback(listen_port));
    for (size_t i = 0; i < fd.size(); ++i) fd[i] = zq::testing::udp_loopback(port[i]);
    peer = key_and_peer(d, 1, 2, nullptr);
    ASSERT_TRUE(peer);
  }
  void TearDown() override {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // `n` datagrams of `size` bytes, the i-th filled with i.
  static TxBatch batch_of(size_t n, size_t size) {
    TxBatch b(kTxBufferPlain);
    for (size_t i = 0; i < n; ++i) {
      auto place = b.next_place();
      std::fill(place.begin(), place.begin() + static_cast<long>(size), static_cast<uint8_t>(i));
      b.commit(size);
    }
    return b;
  }

  std::shared_ptr<Device> owner;
  Device& d;
  std::shared_ptr<Peer> peer;
  std::array<int, 2> fd{-1, -1};
  std::array<uint16_t, 2> port{};
};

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

// A chain's forwarding frame around `payload`: the frame marker, version 1, two zero bytes and
// the chain id (big-endian), written out byte by byte rather than by the device's own writer.
inline std::vector<uint8_t> forwarding_frame(uint32_t id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f = {0x7F,
                            0x01,
                            0,
                            0,
                            static_cast<uint8_t>(id >> 24),
                            static_cast<uint8_t>(id >> 16),
                            static_cast<uint8_t>(id >> 8),
                            static_cast<uint8_t>(id)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

}  // namespace zq::device::testing
