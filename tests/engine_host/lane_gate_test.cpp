// The in-flight gate under contention, and its two ways of giving up.
#include "engine_host/lane_gate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {
namespace {

using Clock = std::chrono::steady_clock;

// Eight threads each take a permit 20 times, 160 in all. Each counts itself inside while it holds
// the permit and raises `most` to the highest count seen.
TEST(LaneGate, NeverLetsAFifthExchangeIn) {
  auto lanes = engine_host::new_dns_lanes(engine::LaneSettings{});
  std::atomic<bool> cancel{false};
  std::atomic<uint32_t> inside{0}, most{0}, taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto permit = acquire_lane_permit(*lanes, Clock::now() + std::chrono::seconds(30), cancel);
        ASSERT_TRUE(permit);
        const uint32_t now_inside = ++inside;
        uint32_t m = most.load();
        // Raises most only when this thread's count is higher. A failed compare_exchange_weak
        // reloads m, so the loop ends once most already holds at least now_inside.
        while (now_inside > m && !most.compare_exchange_weak(m, now_inside)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        ++taken;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 160u);
  EXPECT_LE(most.load(), kMaxLaneExchanges);
  // How many got in at once depends on the scheduler (fewer under a sanitizer); that four can
  // is shown with held permits below.
  EXPECT_LE(lanes->gate_high, kMaxLaneExchanges);
  // Each permit is released when it goes out of scope at the end of its round, so no exchange is
  // counted once all threads have joined.
  EXPECT_EQ(lanes->gate_count, 0u);
}

// Four held permits fill the gate, so further acquires can only end by their deadline or by
// cancel.
TEST(LaneGate, GivesUpOnCancelOrDeadline) {
  auto lanes = engine_host::new_dns_lanes(engine::LaneSettings{});
  std::atomic<bool> cancel{false};
  std::vector<LanePermit> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(*acquire_lane_permit(*lanes, Clock::now() + std::chrono::seconds(5), cancel));
  // No slot frees within 60 ms, so this acquire gives up at its deadline.
  EXPECT_FALSE(acquire_lane_permit(*lanes, Clock::now() + std::chrono::milliseconds(60), cancel));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  // The deadline is 30 s away, so only the canceller's flag, set after about 20 ms, can end this
  // wait.
  EXPECT_FALSE(acquire_lane_permit(*lanes, Clock::now() + std::chrono::seconds(30), cancel));
  canceller.join();
  cancel = false;
  // Dropping one held permit frees a slot for the next acquire.
  held.pop_back();
  EXPECT_TRUE(acquire_lane_permit(*lanes, Clock::now() + std::chrono::seconds(1), cancel));
  // The peak stays at four: the last acquire only replaced the released permit.
  EXPECT_EQ(lanes->gate_high, 4u);
}

}  // namespace
}  // namespace zq::engine_host
