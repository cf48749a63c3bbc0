/*
 * Tests RecordRing, which keeps the last 256 pushed records and a running total of pushes. Each
 * reader owns a cursor, the total it has already seen; record_ring_read_since calls back for each
 * retained record past the cursor, returns how many were overwritten before being read, and moves
 * the cursor to the total. The callback runs after the ring's lock is released, so it may push.
 * RecordRingReader wraps a cursor that starts at the total found on its first read.
 */
#include "base/record_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq {
namespace {

// Records are told apart by their time, which here is their sequence number.
RoadOutcomeRecord numbered(uint64_t n) {
  RoadOutcomeRecord r;
  r.target = TargetFront{"front-" + std::to_string(n)};
  r.time = n;
  r.origin = kOriginEngine;
  r.road = 7;
  return r;
}

std::vector<uint64_t> read_times(RecordRing& ring, uint64_t& cursor, uint32_t* missed = nullptr) {
  std::vector<uint64_t> seen;
  uint32_t m = record_ring_read_since(ring, cursor,
                                      [&](const RoadOutcomeRecord& r) { seen.push_back(r.time); });
  if (missed) *missed = m;
  return seen;
}

TEST(RecordRing, KeepsTheLast256AndCountsWhatAReaderMissed) {
  RecordRing ring;
  for (uint64_t i = 0; i < 300; ++i) record_ring_push(ring, numbered(i));
  EXPECT_EQ(record_ring_total(ring), 300u);

  uint64_t cursor = 0;
  uint32_t missed = 0;
  std::vector<uint64_t> seen = read_times(ring, cursor, &missed);
  ASSERT_EQ(seen.size(), 256u);
  // 300 pushes into 256 slots leave times 44 to 299: the first kept is 300 - 256 = 44, which is
  // also the missed count.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 44 + i);
  EXPECT_EQ(missed, 44u);
  EXPECT_EQ(cursor, 300u);

  EXPECT_TRUE(read_times(ring, cursor, &missed).empty());
  EXPECT_EQ(missed, 0u);
  EXPECT_EQ(cursor, 300u);
}

TEST(RecordRing, The257thPushDropsTheFirst) {
  RecordRing ring;
  for (uint64_t i = 0; i < 257; ++i) record_ring_push(ring, numbered(i));
  EXPECT_EQ(record_ring_total(ring), 257u);
  uint64_t cursor = 0;
  uint32_t missed = 0;
  std::vector<uint64_t> seen = read_times(ring, cursor, &missed);
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(missed, 1u);
}

TEST(RecordRing, CursorAtOrBeyondTheTotalGetsNothing) {
  RecordRing ring;
  for (uint64_t i = 0; i < 5; ++i) record_ring_push(ring, numbered(i));
  struct Case {
    uint64_t cursor;
  } cases[] = {{5}, {6}, {UINT64_MAX}};
  for (const auto& c : cases) {
    uint64_t cursor = c.cursor;
    uint32_t missed = 7;
    EXPECT_TRUE(read_times(ring, cursor, &missed).empty()) << c.cursor;
    EXPECT_EQ(missed, 0u) << c.cursor;
    EXPECT_EQ(cursor, 5u) << c.cursor;
  }
}

TEST(RecordRing, ReadersFollowIndependently) {
  RecordRing ring;
  for (uint64_t i = 0; i < 3; ++i) record_ring_push(ring, numbered(i));
  uint64_t a = 0;
  // Starting at the current total skips everything pushed so far and sees only later pushes.
  uint64_t b = record_ring_total(ring);  // a reader that starts at the total it finds
  EXPECT_EQ(read_times(ring, a), (std::vector<uint64_t>{0, 1, 2}));
  record_ring_push(ring, numbered(3));
  EXPECT_EQ(read_times(ring, b), (std::vector<uint64_t>{3}));
  EXPECT_EQ(read_times(ring, a), (std::vector<uint64_t>{3}));
}

TEST(RecordRing, APushFromACallbackArrivesOnTheNextRead) {
  RecordRing ring;
  record_ring_push(ring, numbered(0));
  uint64_t cursor = 0;
  std::vector<uint64_t> seen;
  // Pushing under the ring's own lock would deadlock; the callback runs after it is released.
  record_ring_read_since(ring, cursor, [&](const RoadOutcomeRecord& r) {
    seen.push_back(r.time);
    // The cursor ends at 1, the total before this push, so record 100 arrives on the next read,
    // not this one.
    record_ring_push(ring, numbered(100));
  });
  EXPECT_EQ(seen, (std::vector<uint64_t>{0}));
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(read_times(ring, cursor), (std::vector<uint64_t>{100}));
}

TEST(RecordRing, CopiesCarryTheirIdText) {
  RecordRing ring;
  RoadOutcomeRecord r = numbered(9);
  r.target = TargetRelayWithId{"relay-a"};
  record_ring_push(ring, r);
  uint64_t cursor = 0;
  std::vector<RoadOutcomeRecord> got;
  record_ring_read_since(ring, cursor, [&](const RoadOutcomeRecord& x) { got.push_back(x); });
  ASSERT_EQ(got.size(), 1u);
  // The copy compares equal and still holds the alternative at index 4, the one assigned.
  EXPECT_EQ(got[0], r);
  EXPECT_EQ(got[0].target.index(), 4u);
}

TEST(RecordRing, AReaderStartsAtTheTotalOfItsFirstRead) {
  RecordRing ring;
  record_ring_push(ring, numbered(0));
  RecordRingReader reader(ring);
  record_ring_push(ring, numbered(1));
  std::vector<uint64_t> seen;
  auto take = [&](const RoadOutcomeRecord& r) { seen.push_back(r.time); };
  // The first read sets the start to the total and delivers nothing, not even record 1 pushed
  // after construction; 0 is the missed count.
  EXPECT_EQ(reader.read(take), 0u);
  EXPECT_TRUE(seen.empty());
  record_ring_push(ring, numbered(2));
  EXPECT_EQ(reader.read(take), 0u);
  EXPECT_EQ(seen, std::vector<uint64_t>{2});
}

TEST(RecordRing, TheProcessRingIsOneInstance) {
  // process() returns one shared ring, the same object on every call.
  EXPECT_EQ(&RecordRing::process(), &RecordRing::process());
}

}  // namespace
}  // namespace zq
