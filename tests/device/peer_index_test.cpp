#include "device/peers/peer_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/peers/peer.h"

namespace zq::device {
namespace {

std::shared_ptr<Peer> indexed_peer(uint32_t index) {
  Key k{};
  k[0] = static_cast<uint8_t>(index);
  k[1] = static_cast<uint8_t>(index >> 8);
  return std::make_shared<Peer>(Identity::Session, k, index, nullptr);
}

TEST(DevicePeerIndex, GeneratorWalksEveryStateOnceThenRefusesForGood) {
  IndexGenerator gen(0x00ABCD, 0x5A5A5A);
  std::vector<bool> seen(size_t{1} << 24, false);
  uint64_t handed_out = 0;
  for (;;) {
    auto idx = gen.next(63, [](uint32_t) { return false; });
    if (!idx) break;
    ASSERT_LE(*idx, kPeerIndexMask);
    ASSERT_FALSE(seen[*idx]) << "index handed out twice: " << *idx;
    seen[*idx] = true;
    ++handed_out;
  }
  // A 24-bit register has 2^24 - 1 non-zero states; the walk stops before it would reach its
  // start again.
  EXPECT_GT(handed_out, uint64_t{1} << 20);
  EXPECT_LT(handed_out, (uint64_t{1} << 24) - 1);
  EXPECT_TRUE(gen.exhausted());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gen.next(63, [](uint32_t) { return false; }));
}

TEST(DevicePeerIndex, GeneratorSkipsOccupiedSlots) {
  IndexGenerator gen(0x123456, 0x0F0F0F);
  const uint32_t table_mask = 63;
  std::vector<bool> occupied(64, false);
  // Fill every slot but one: the generator must land on the free one.
  for (uint32_t i = 0; i < 64; ++i) occupied[i] = i != 17;
  auto idx = gen.next(table_mask, [&](uint32_t slot) { return occupied[slot]; });
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(*idx & table_mask, 17u);
}

TEST(DevicePeerIndex, GeneratorFirstIndexFollowsTheRegister) {
  // The candidate for state s is (s - 1) XOR mask; the register then steps.
  struct Case {
    uint32_t start, mask;
  };
  for (const Case c : {Case{1, 1}, Case{0x800000, 0xFFFFFF}, Case{0x000002, 0x000001}}) {
    IndexGenerator gen(c.start, c.mask);
    auto idx = gen.next(63, [](uint32_t) { return false; });
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(*idx, (c.start - 1) ^ c.mask);
    EXPECT_EQ(gen.current(), IndexGenerator::step(c.start));
  }
  // Odd states feed the taps back.
  EXPECT_EQ(IndexGenerator::step(1), 0xD80000u);
  EXPECT_EQ(IndexGenerator::step(2), 1u);
}

TEST(DevicePeerIndex, ZeroSeedsAreCoercedToValidStates) {
  IndexGenerator gen(0, 0);
  EXPECT_NE(gen.start(), 0u);
  EXPECT_NE(gen.mask(), 0u);
  EXPECT_TRUE(gen.next(63, [](uint32_t) { return false; }).has_value());
}

TEST(DevicePeerIndex, TableGrowsWhenHalfFull) {
  struct Case {
    size_t occupied;
    size_t length_after;
  };
  const Case cases[] = {{0, 64}, {31, 64}, {32, 128}, {63, 128}, {64, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.occupied);
    PeerIndexTable t;
    for (uint32_t i = 0; i < c.occupied; ++i) {
      t.grow_if_needed();
      t.insert(i, indexed_peer(i));
    }
    t.grow_if_needed();
    EXPECT_EQ(t.length(), c.length_after);
    EXPECT_EQ(t.occupied(), c.occupied);
  }
}

TEST(DevicePeerIndex, GrowthMovesPeersToTheirNewSlots) {
  PeerIndexTable t;
  // Index (i << 6) | i sits in slot i of 64 slots and moves to slot ((i & 1) << 6) | i of 128.
  std::vector<uint32_t> indexes;
  for (uint32_t i = 0; i < 32; ++i) indexes.push_back((i << 6) | i);
  for (uint32_t idx : indexes) t.insert(idx, indexed_peer(idx));
  t.grow_if_needed();
  ASSERT_EQ(t.length(), 128u);
  for (uint32_t idx : indexes) {
    auto p = t.find(idx);
    ASSERT_NE(p, nullptr) << idx;
    EXPECT_EQ(p->index(), idx);
  }
}

TEST(DevicePeerIndex, ReceiverIndexFindsItsPeer) {
  PeerIndexTable t;
  const uint32_t idx = 0xABC123;
  t.insert(idx, indexed_peer(idx));
  // Any low byte (handshake counter, session slot) names the same peer.
  for (uint32_t low : {0u, 1u, 7u, 0x80u, 0xFFu}) {
    auto p = t.find_receiver((idx << 8) | low);
    ASSERT_NE(p, nullptr) << low;
    EXPECT_EQ(p->index(), idx);
  }
  // Another index that maps to the same slot finds nothing.
  const uint32_t same_slot = idx ^ 0x100000;
  ASSERT_EQ(same_slot & t.mask(), idx & t.mask());
  EXPECT_EQ(t.find_receiver(same_slot << 8), nullptr);
  EXPECT_EQ(t.find(same_slot), nullptr);
}

TEST(DevicePeerIndex, EraseOnlyTheMatchingIndex) {
  PeerIndexTable t;
  const uint32_t idx = 0x000041;
  t.insert(idx, indexed_peer(idx));
  EXPECT_FALSE(t.erase(idx + 64));  // same slot, another index
  EXPECT_EQ(t.occupied(), 1u);
  EXPECT_TRUE(t.erase(idx));
  EXPECT_EQ(t.occupied(), 0u);
  EXPECT_EQ(t.find(idx), nullptr);
  EXPECT_FALSE(t.erase(idx));
}

TEST(DevicePeerIndex, ClearKeepsTheLength) {
  PeerIndexTable t;
  for (uint32_t i = 0; i < 40; ++i) {
    t.grow_if_needed();
    t.insert(i, indexed_peer(i));
  }
  ASSERT_EQ(t.length(), 128u);
  t.clear();
  EXPECT_EQ(t.length(), 128u);
  EXPECT_EQ(t.occupied(), 0u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(t.find(i), nullptr);
}

}  // namespace
}  // namespace zq::device
