// The runtime's road-event queue: order, the end code, its bound, and a driver thread appending
// while the owner drains.
#include "carrier/road_event_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace zq::carrier {
namespace {

TEST(RoadEventQueue, CodesPackTheirKindAndArgument) {
  // The kind sits in the low byte and the argument in the high byte: Current is kind 2, and with
  // argument 3 that gives 0x0302.
  EXPECT_EQ(road_code(RoadCode::Current, 3), 0x0302);
  EXPECT_EQ(road_code_kind(0x0302), 2);
  EXPECT_EQ(road_code_arg(0x0302), 3);
  EXPECT_EQ(road_code_id(7), 7);
  EXPECT_EQ(road_code_id(254), 254);
  // Ids above 254 clamp to 254, so 1<<40 reads as 254.
  EXPECT_EQ(road_code_id(uint64_t{1} << 40), 254) << "an id never reads as the end code";
}

TEST(RoadEventQueue, DrainTakesAllInOrderAndStopsAfterAnEndCode) {
  RoadEventQueue q;
  EXPECT_TRUE(q.drain().empty());
  const uint16_t a = road_code(RoadCode::Open, 1), b = road_code(RoadCode::Current, 3),
                 c = road_code(RoadCode::Exhausted);
  // The End code comes third, so the first drain returns a and b and the next returns c.
  for (uint16_t code : {a, b, road_code(RoadCode::End, 9), c}) q.push(code);
  EXPECT_EQ(q.drain(), (std::vector<uint16_t>{a, b})) << "the end code is taken, not returned";
  EXPECT_EQ(q.drain(), std::vector<uint16_t>{c});
  EXPECT_TRUE(q.drain().empty());
}

// Pushing five codes past kCapacity drops the first five, so the oldest code kept has argument 5
// and dropped() reports 5.
TEST(RoadEventQueue, AFullQueueDropsItsOldestCodes) {
  RoadEventQueue q;
  const size_t extra = 5;
  for (size_t i = 0; i < RoadEventQueue::kCapacity + extra; ++i)
    q.push(road_code(RoadCode::Check, static_cast<uint8_t>(i % 200)));
  const auto got = q.drain();
  ASSERT_EQ(got.size(), RoadEventQueue::kCapacity);
  EXPECT_EQ(road_code_arg(got.front()), extra);
  EXPECT_EQ(road_code_arg(got.back()), (RoadEventQueue::kCapacity + extra - 1) % 200);
  EXPECT_EQ(q.dropped(), extra);
}

TEST(RoadEventQueue, AnOwnerDrainingWhileTheDriverPushesLosesNothing) {
  RoadEventQueue q;
  constexpr int kCodes = 20'000;
  std::thread driver([&] {
    for (int i = 0; i < kCodes; ++i) {
      q.push(road_code(RoadCode::Check, static_cast<uint8_t>(i % 200)));
      // Yielding every 64 pushes lets the owner drain between bursts.
      if (i % 64 == 0) std::this_thread::yield();
    }
  });
  std::vector<uint16_t> seen;
  // The loop runs until every code is either seen or counted as dropped.
  while (seen.size() + q.dropped() < static_cast<size_t>(kCodes)) {
    const auto got = q.drain();
    seen.insert(seen.end(), got.begin(), got.end());
  }
  driver.join();
  // A last drain after join takes whatever the driver pushed after the loop's final drain.
  const auto rest = q.drain();
  seen.insert(seen.end(), rest.begin(), rest.end());
  EXPECT_EQ(seen.size() + q.dropped(), static_cast<size_t>(kCodes));
  // Without a drop, what arrived is in the driver's order: each code one after the last.
  if (q.dropped() != 0) return;
  for (size_t i = 1; i < seen.size(); ++i)
    ASSERT_EQ((road_code_arg(seen[i]) - road_code_arg(seen[i - 1]) + 200) % 200, 1) << i;
}

}  // namespace
}  // namespace zq::carrier
