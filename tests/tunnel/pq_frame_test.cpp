/*
 * Tests the post-quantum frame helpers: the 12-byte header writer and parser, the fragment size
 * and count chosen for a frame limit, and PqCollector, which rebuilds a 1568-byte key from
 * fragments. Each collector case feeds its fragments, in the listed order, into one fresh
 * collector and checks the outcome of every call. Fragment bytes are cut from a patterned source,
 * so a completed buffer can be compared byte for byte.
 */
#include "tunnel/pq_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq::tunnel {
namespace {

TEST(PqFrame, HeaderRoundTripIsBigEndianWithNibbles) {
  PqHeader h;
  h.kind = kPqAnswer;
  h.version = 1;
  h.reason = 0;
  h.index = 1;
  h.count = 2;
  h.exchange_id = 0xA1B2C3D4;
  h.total = 1568;
  h.offset = 1024;
  std::array<uint8_t, kPqHeaderSize> b{};
  write_pq_header(h, b);
  // Traced: kind, version and reason take one byte each; index 1 and count 2 share the fourth byte
  // as nibbles (0x12); the id follows big-endian; then total 1568 = 0x0620 and offset 1024 =
  // 0x0400.
  const std::array<uint8_t, 12> want{2, 1, 0, 0x12, 0xA1, 0xB2, 0xC3, 0xD4, 0x06, 0x20, 0x04, 0x00};
  EXPECT_EQ(b, want);
  auto back = parse_pq_header(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, h.kind);
  EXPECT_EQ(back->index, 1);
  EXPECT_EQ(back->count, 2);
  EXPECT_EQ(back->exchange_id, h.exchange_id);
  EXPECT_EQ(back->total, 1568);
  EXPECT_EQ(back->offset, 1024);
  // Eleven bytes is one short of the header, so parsing must fail.
  EXPECT_FALSE(parse_pq_header(std::span<const uint8_t>(b.data(), 11)));
}

TEST(PqFrame, FragmentSizeAndCountFollowTheFrameLimit) {
  struct Row {
    size_t limit, size, count;
  };
  // The size is the limit minus 16, capped at 1024: 1039 gives 1023, 600 gives 584, and 1568 / 584
  // rounds up to 3 fragments. A limit of 16 leaves 0 bytes and a count of 0. The count is computed
  // from the size, not from the limit.
  const Row rows[] = {
      {1284, 1024, 2}, {1040, 1024, 2}, {1039, 1023, 2},  {800, 784, 2},
      {600, 584, 3},   {408, 392, 4},   {65535, 1024, 2}, {16, 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(pq_fragment_size(r.limit), r.size) << r.limit;
    EXPECT_EQ(pq_fragment_count(r.size), r.count) << r.limit;
  }
}

// Trailing fields have defaults, so a case overrides only what it needs; for example {1, 2, 1024,
// 544, 8} changes just the id.
struct Frag {
  uint8_t index, count;
  uint16_t offset, length;
  uint32_t id = 7;
  uint16_t total = 1568;
  uint8_t kind = kPqKey;
  uint32_t session = 0x100;
};

struct CollectCase {
  std::string name;
  std::vector<Frag> frags;
  std::vector<PqCollector::Outcome> outcomes;
};

TEST(PqFrame, CollectorTakesOrDiscardsFragments) {
  using O = PqCollector::Outcome;
  // A new id, session or kind starts a fresh collection rather than discarding, so the second
  // fragment of those cases stays Partial.
  const std::vector<CollectCase> cases = {
      {"two fragments in order", {{0, 2, 0, 1024}, {1, 2, 1024, 544}}, {O::Partial, O::Complete}},
      {"two fragments reversed", {{1, 2, 1024, 544}, {0, 2, 0, 1024}}, {O::Partial, O::Complete}},
      {"four small fragments",
       {{0, 4, 0, 392}, {1, 4, 392, 392}, {2, 4, 784, 392}, {3, 4, 1176, 392}},
       {O::Partial, O::Partial, O::Partial, O::Complete}},
      {"repeat of a fragment is taken",
       {{0, 2, 0, 1024}, {0, 2, 0, 1024}, {1, 2, 1024, 544}},
       {O::Partial, O::Partial, O::Complete}},
      {"count 5 discards", {{0, 2, 0, 1024}, {0, 5, 0, 100}}, {O::Partial, O::Discarded}},
      {"count 0 discards", {{0, 0, 0, 100}}, {O::Discarded}},
      {"end past 1568 discards", {{0, 2, 0, 1024}, {1, 2, 1025, 544}}, {O::Partial, O::Discarded}},
      {"index not below count discards", {{2, 2, 0, 100}}, {O::Discarded}},
      {"wrong total discards", {{0, 2, 0, 1024, 7, 1567}}, {O::Discarded}},
      {"empty fragment discards", {{0, 2, 0, 0}}, {O::Discarded}},
      {"fragment above 1024 bytes discards", {{0, 2, 0, 1025}}, {O::Discarded}},
      {"overlap with another index discards",
       {{0, 2, 0, 1024}, {1, 2, 1000, 568}},
       {O::Partial, O::Discarded}},
      {"same index with another offset discards",
       {{0, 2, 0, 1024}, {0, 2, 4, 1020}},
       {O::Partial, O::Discarded}},
      {"truncated last fragment never completes",
       {{0, 2, 0, 1024}, {1, 2, 1024, 543}},
       {O::Partial, O::Partial}},
      {"new id starts a new collection",
       {{0, 2, 0, 1024}, {1, 2, 1024, 544, 8}},
       {O::Partial, O::Partial}},
      {"new session starts a new collection",
       {{0, 2, 0, 1024}, {1, 2, 1024, 544, 7, 1568, kPqKey, 0x200}},
       {O::Partial, O::Partial}},
      {"new kind starts a new collection",
       {{0, 2, 0, 1024}, {1, 2, 1024, 544, 7, 1568, kPqAnswer}},
       {O::Partial, O::Partial}},
  };
  std::vector<uint8_t> source(1568);
  // i * 7 + 3 makes neighbouring offsets differ, so a fragment stored at the wrong offset fails
  // the comparison. Bytes past 1568 become 0xEE.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const auto& c : cases) {
    PqCollector col;
    for (size_t i = 0; i < c.frags.size(); ++i) {
      const Frag& f = c.frags[i];
      PqHeader h;
      h.kind = f.kind;
      h.index = f.index;
      h.count = f.count;
      h.offset = f.offset;
      h.total = f.total;
      h.exchange_id = f.id;
      std::vector<uint8_t> bytes(f.length);
      for (size_t j = 0; j < f.length; ++j)
        bytes[j] = f.offset + j < source.size() ? source[f.offset + j] : 0xEE;
      EXPECT_EQ(col.collect(h, bytes, f.session, BootTime{}), c.outcomes[i])
          << c.name << ", fragment " << i;
    }
    // Only a complete collection is compared against the source.
    if (c.outcomes.back() == O::Complete) {
      EXPECT_TRUE(std::equal(source.begin(), source.end(), col.data().begin())) << c.name;
    }
    // A discard must leave the collector inactive, not holding part of a key.
    if (c.outcomes.back() == O::Discarded) {
      EXPECT_FALSE(col.active()) << c.name;
    }
  }
}

TEST(PqFrame, ClearWipesTheBuffer) {
  PqCollector col;
  PqHeader h;
  h.kind = kPqKey;
  h.index = 0;
  h.count = 1;
  h.total = 1568;
  std::vector<uint8_t> all(1024, 0xAB);
  // One fragment of 1024 bytes out of 1568 stays Partial, so the buffer still holds key bytes when
  // clear() runs.
  ASSERT_EQ(col.collect(h, all, 1, BootTime{}), PqCollector::Outcome::Partial);
  col.clear();
  for (uint8_t b : col.data()) ASSERT_EQ(b, 0);
}

}  // namespace
}  // namespace zq::tunnel
