/*
 * PacketQueue holds at most 256 entries. A push onto a full queue is dropped, whichever end it
 * targets, and the entries already queued stay. Each entry carries the time it was queued. With
 * set_max_age, pop_front discards an entry that is too old, and push_back prunes stale entries
 * from the front.
 */
#include "tunnel/packet_queue.h"

#include <gtest/gtest.h>

namespace zq::tunnel {
namespace {

// Every byte equals tag, so packet[0] identifies which push a popped entry came from.
std::vector<uint8_t> pkt(uint8_t tag) { return std::vector<uint8_t>(20, tag); }

TEST(PacketQueue, KeepsTheFirst256AndDropsNewer) {
  PacketQueue q;
  // The 257th push is the one dropped: the queue keeps the oldest 256 and the front still holds
  // tag 0.
  for (int i = 0; i < 257; ++i) q.push_back(pkt(static_cast<uint8_t>(i)), BootTime{});
  EXPECT_EQ(q.size(), 256u);
  auto first = q.pop_front(BootTime{});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet[0], 0);
  // Putting it back restores its place at the front.
  EXPECT_TRUE(q.push_front(std::move(*first)));
  EXPECT_EQ(q.pop_front(BootTime{})->packet[0], 0);
  EXPECT_EQ(q.pop_front(BootTime{})->packet[0], 1);
}

TEST(PacketQueue, PushFrontOnFullQueueDrops) {
  PacketQueue q;
  for (int i = 0; i < 256; ++i) q.push_back(pkt(1), BootTime{});
  // A full queue refuses push_front and returns false, so a caller knows the entry was not kept.
  EXPECT_FALSE(q.push_front(PacketQueue::Entry{pkt(9), BootTime{}}));
  EXPECT_EQ(q.size(), 256u);
}

struct AgeCase {
  const char* name;
  int64_t queued_ms;
  int64_t now_ms;
  bool sent;
};

class PacketQueueAge : public ::testing::TestWithParam<AgeCase> {};

// An entry exactly max_age old still pops (1000 to 6000 ms), but one millisecond more drops it. A
// queue time later than now counts as fresh, not as expired.
TEST_P(PacketQueueAge, MaxAgeRule) {
  const auto& c = GetParam();
  PacketQueue q;
  q.set_max_age(std::chrono::seconds(5));
  q.push_back(pkt(7), BootTime::from_ms(c.queued_ms));
  auto e = q.pop_front(BootTime::from_ms(c.now_ms));
  EXPECT_EQ(e.has_value(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, PacketQueueAge,
                         ::testing::Values(AgeCase{"fresh", 1000, 1000, true},
                                           AgeCase{"exactly_five_seconds", 1000, 6000, true},
                                           AgeCase{"just_over", 1000, 6001, false},
                                           AgeCase{"stamped_in_future", 9000, 1000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Pruning happens on push_back as well, so stale entries leave without any pop.
TEST(PacketQueue, PushPrunesExpiredFront) {
  PacketQueue q;
  q.set_max_age(std::chrono::seconds(5));
  q.push_back(pkt(1), BootTime::from_s(0));
  q.push_back(pkt(2), BootTime::from_s(4));
  q.push_back(pkt(3), BootTime::from_s(8));  // drops the first (8 s old), keeps the second
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop_front(BootTime::from_s(8))->packet[0], 2);
}

}  // namespace
}  // namespace zq::tunnel
