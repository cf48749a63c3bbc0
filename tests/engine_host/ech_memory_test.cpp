// The ECH memory's rules, walked through time.
#include "engine_host/ech_memory.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/encoding.h"

namespace zq::engine_host {
namespace {

// Base clock in seconds; every time below is an offset from it.
constexpr int64_t kT = 1'800'000'000;

TEST(EchMemory, ChoiceFollowsRefusalGateAndRetryEntries) {
  EchState s;
  const std::string text = "AAAA";
  const std::vector<uint8_t> retry{1, 2, 3};
  EXPECT_EQ(ech_choice(s, text, "h", kT), text);

  ech_keep_retry(s, "h", retry, kT);
  // The kept retry list replaces the offered text for "h", as base64 of its bytes, through kT +
  // 3,599.
  EXPECT_EQ(ech_choice(s, text, "h", kT + 3'599), base64_encode(retry));
  EXPECT_EQ(ech_choice(s, text, "other", kT), text) << "the entry is the host's alone";
  EXPECT_EQ(ech_choice(s, text, "h", kT + 3'600), text) << "expired after an hour";

  s.bad_config = text;
  // A text equal to the remembered bad configuration yields nothing, even while the host's retry
  // entry is still live; another text passes.
  EXPECT_EQ(ech_choice(s, text, "h", kT), std::nullopt);
  EXPECT_EQ(ech_choice(s, "BBBB", "h", kT + 3'600), "BBBB");

  s = EchState{};
  // Loading a gate takes over its count and holds ECH back until the gate's time: kT + 9 gives
  // nothing, kT + 10 gives the text.
  ech_load_gate(s, engine::EchGate{uint64_t(kT + 10), 2});
  EXPECT_EQ(s.failure_count, 2u);
  EXPECT_EQ(ech_choice(s, text, "h", kT + 9), std::nullopt);
  EXPECT_EQ(ech_choice(s, text, "h", kT + 10), text);
}

// Accepted resets the run to zero, None records nothing and keeps the count, a first failure
// records no closing time, and from the second failure in a row the gate closes for 1,800 seconds.
TEST(EchMemory, VerdictsCountFailuresInARowAndCloseTheGateAtTwo) {
  EchState s;
  const struct {
    EchVerdict verdict;
    int64_t now;
    std::optional<engine::EchGate> record;
    uint32_t count;
  } steps[] = {
      {EchVerdict::None, kT, std::nullopt, 0},
      {EchVerdict::Failed, kT, engine::EchGate{0, 1}, 1},
      {EchVerdict::Accepted, kT + 1, engine::EchGate{0, 0}, 0},
      {EchVerdict::Failed, kT + 2, engine::EchGate{0, 1}, 1},
      {EchVerdict::None, kT + 3, std::nullopt, 1},
      {EchVerdict::Failed, kT + 4, engine::EchGate{uint64_t(kT + 4 + 1'800), 2}, 2},
      {EchVerdict::Failed, kT + 5, engine::EchGate{uint64_t(kT + 5 + 1'800), 3}, 3},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(ech_record_verdict(s, step.verdict, step.now), step.record);
    EXPECT_EQ(s.failure_count, step.count);
  }
}

TEST(EchMemory, CountSaturatesAndTheRecordStopsAt255) {
  EchState s;
  // The count stays at its maximum instead of wrapping, while the record's count is held at 255.
  s.failure_count = std::numeric_limits<uint32_t>::max();
  const auto record = ech_record_verdict(s, EchVerdict::Failed, kT);
  EXPECT_EQ(s.failure_count, std::numeric_limits<uint32_t>::max());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->count, 255);
}

}  // namespace
}  // namespace zq::engine_host
