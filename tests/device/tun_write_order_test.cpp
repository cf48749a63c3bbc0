// The receive path's TUN writes keep a flow's order when coalescing is switched off while a slot
// still holds packets (another worker's coalesced write was refused meanwhile).
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/io/tun_offload.h"

namespace zq::device {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<Bytes> g_writes;

ssize_t record(int, const iovec* iov, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    b.insert(b.end(), p, p + iov[i].iov_len);
  }
  g_writes.push_back(b);
  return static_cast<ssize_t>(b.size());
}

// An IPv4 TCP segment with an ACK, a correct checksum and `payload` bytes at `seq`.
Bytes tcp_segment(uint32_t seq, size_t payload) {
  Bytes p(40 + payload, 0);
  p[0] = 0x45;
  const uint16_t total = static_cast<uint16_t>(p.size());
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  ipv4_header_checksum(p.data(), 20);
  uint8_t* t = &p[20];
  t[0] = 0x13;
  t[1] = 0x88;
  t[2] = 0xC3;
  t[3] = 0x50;
  t[4] = static_cast<uint8_t>(seq >> 24);
  t[5] = static_cast<uint8_t>(seq >> 16);
  t[6] = static_cast<uint8_t>(seq >> 8);
  t[7] = static_cast<uint8_t>(seq);
  t[12] = 0x50;
  t[13] = 0x10;
  t[14] = 0xFF;
  for (size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<uint8_t>(seq + i);
  const uint16_t c = static_cast<uint16_t>(~fold_sum(ones_complement_sum(
      t, p.size() - 20,
      pseudo_header_sum(p.data(), IpVersion::V4, 6, static_cast<uint32_t>(p.size() - 20)))));
  std::memcpy(t + 16, &c, 2);
  return p;
}

TEST(DeviceTunWriteOrder, SlotLeavesBeforeAPacketWrittenAloneOnceCoalescingIsOff) {
  if (!tun_gso_enabled()) GTEST_SKIP() << "ZQ_TUN_GSO=0 in this environment";
  g_writes.clear();
  set_coalesced_writes_allowed_for_test(true);
  TunSink sink{-1, true, &record};
  GroSlot slot;
  const Bytes a = tcp_segment(1000, 1000), b = tcp_segment(2000, 1000), c = tcp_segment(3000, 1000);
  tun_write_packet(slot, sink, a.data(), a.size());
  tun_write_packet(slot, sink, b.data(), b.size());
  ASSERT_EQ(slot.count, 2u);
  ASSERT_TRUE(g_writes.empty());

  set_coalesced_writes_allowed_for_test(false);  // another worker's write was refused
  tun_write_packet(slot, sink, c.data(), c.size());
  gro_flush(slot, sink);
  set_coalesced_writes_allowed_for_test(true);

  // First the two held packets (one coalesced write), then the third alone.
  ASSERT_EQ(g_writes.size(), 2u);
  EXPECT_EQ(g_writes[0].size(), kVnetHdrLen + 40 + 2000);
  EXPECT_EQ(g_writes[0][1], kGsoTcpV4);
  Bytes alone(kVnetHdrLen, 0);
  alone.insert(alone.end(), c.begin(), c.end());
  EXPECT_EQ(g_writes[1], alone);
  EXPECT_EQ(slot.count, 0u);
}

}  // namespace
}  // namespace zq::device
