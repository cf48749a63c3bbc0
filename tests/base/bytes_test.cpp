/*
 * Checks the span-based ByteReader and ByteWriter of base/bytes: reads and writes of fixed and odd
 * widths in both byte orders. A failure flag, once set, blocks every later read or write, and a
 * failed read returns 0 rather than a partial value. Readers and writers derived with at() work at
 * a fixed offset and leave the original cursor alone. The writer works inside a caller's fixed
 * buffer and writes no part of a value that does not fit.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace zq {
namespace {

// Consecutive byte values, so a big-endian read shows ascending digits and a little-endian one
// descending digits.
constexpr std::array<uint8_t, 8> kEight = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// Every width and order over the same eight bytes, from several starting points and lengths,
// including reads that run one byte past the end.
TEST(ByteReader, ReadsEachWidthAndOrderOrFailsPastTheEnd) {
  enum class Op { U8, U16be, U16le, U32be, U32le, U64be, U64le };
  const struct {
    Op op;
    size_t start;
    size_t len;  // of the span the reader sees, from `start`
    bool ok;
    uint64_t want;
  } cases[] = {
      {Op::U8, 0, 1, true, 0x01},
      {Op::U8, 0, 0, false, 0},
      {Op::U16be, 0, 2, true, 0x0102},
      {Op::U16le, 0, 2, true, 0x0201},
      {Op::U16be, 6, 2, true, 0x0708},
      {Op::U16be, 7, 1, false, 0},
      {Op::U16le, 0, 1, false, 0},
      {Op::U32be, 0, 4, true, 0x01020304},
      {Op::U32le, 0, 4, true, 0x04030201},
      {Op::U32be, 4, 4, true, 0x05060708},
      {Op::U32be, 0, 3, false, 0},
      {Op::U32le, 5, 3, false, 0},
      {Op::U64be, 0, 8, true, 0x0102030405060708},
      {Op::U64le, 0, 8, true, 0x0807060504030201},
      {Op::U64be, 0, 7, false, 0},
      {Op::U64le, 1, 7, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "op " << static_cast<int>(c.op) << " start " << c.start << " len " << c.len);
    // Each case sees only len bytes from start, so for instance U32le at 5 with 3 bytes fails one
    // byte short.
    ByteReader r{std::span(kEight).subspan(c.start, c.len)};
    uint64_t got = 0;
    switch (c.op) {
      case Op::U8:
        got = r.u8();
        break;
      case Op::U16be:
        got = r.u16be();
        break;
      case Op::U16le:
        got = r.u16le();
        break;
      case Op::U32be:
        got = r.u32be();
        break;
      case Op::U32le:
        got = r.u32le();
        break;
      case Op::U64be:
        got = r.u64be();
        break;
      case Op::U64le:
        got = r.u64le();
        break;
    }
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(got, c.want);
    // A failed read leaves the position at 0 instead of advancing over the bytes that were there.
    EXPECT_EQ(r.position(), c.ok ? c.len : 0u);
  }
}

// uint_be and uint_le take any width from 1 to 8; widths 0 and 9 fail and return 0. Width 3 reads
// 0x010203 big-endian and 0x030201 little-endian.
TEST(ByteReader, OddWidthsReadAndOutOfRangeWidthsFail) {
  const struct {
    size_t width;
    bool ok;
    uint64_t be;
    uint64_t le;
  } cases[] = {
      {1, true, 0x01, 0x01},
      {3, true, 0x010203, 0x030201},
      {6, true, 0x010203040506, 0x060504030201},
      {0, false, 0, 0},
      {9, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    ByteReader be(kEight), le(kEight);
    EXPECT_EQ(be.uint_be(c.width), c.be);
    EXPECT_EQ(le.uint_le(c.width), c.le);
    EXPECT_EQ(be.ok(), c.ok);
    EXPECT_EQ(le.ok(), c.ok);
  }
}

TEST(ByteReader, AFailureSticksAndNothingIsReadAfterIt) {
  ByteReader r(kEight);
  EXPECT_EQ(r.u32be(), 0x01020304u);
  // Asking for five bytes when four remain fails the whole reader, not just this call.
  EXPECT_TRUE(r.bytes(5).empty());  // only four remain
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.rest().empty());
  // The four bytes that were there are not handed out after the failure.
  EXPECT_EQ(r.u8(), 0);
  EXPECT_EQ(r.u16be(), 0);
  EXPECT_FALSE(r.seek(0).ok());
  EXPECT_FALSE(r.at(0).ok());
  std::array<uint8_t, 1> out = {0xAA};
  EXPECT_FALSE(r.copy_to(out));
  EXPECT_EQ(out[0], 0xAA);
}

TEST(ByteReader, CursorBlocksAndFixedOffsets) {
  ByteReader r(kEight);
  const auto two = r.bytes(2);
  ASSERT_EQ(two.size(), 2u);
  // bytes() returns a view into the caller's buffer at the cursor.
  EXPECT_EQ(two.data(), kEight.data());  // in place, no copy
  EXPECT_EQ((r.array<3>()), (std::array<uint8_t, 3>{0x03, 0x04, 0x05}));
  EXPECT_EQ(r.remaining(), 3u);
  EXPECT_EQ(r.rest().size(), 3u);
  EXPECT_TRUE(r.skip(3).ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_TRUE(r.bytes(0).empty());
  EXPECT_TRUE(r.ok());  // an empty read at the end is no failure

  // Fixed offsets leave the original reader where it was.
  EXPECT_EQ(r.at(6).u16be(), 0x0708);
  // Offset 9 lies past the eight-byte end and fails, while offset 8, exactly at the end, is valid
  // with nothing remaining.
  EXPECT_FALSE(r.at(9).ok());
  EXPECT_EQ(r.at(8).remaining(), 0u);
  EXPECT_EQ(r.seek(1).u8(), 0x02);
  EXPECT_FALSE(r.skip(100).ok());

  // array<4> over two bytes returns a zero-filled array and marks the reader failed.
  ByteReader short_block{std::span(kEight).first(2)};
  EXPECT_EQ((short_block.array<4>()), (std::array<uint8_t, 4>{}));
  EXPECT_FALSE(short_block.ok());
}

// The chained values make byte i equal i + 1 for all 32 written bytes, which checks each order;
// u16le(0x0504), for example, stores 04 then 05. The 33rd byte stays 0.
TEST(ByteWriter, WritesEachWidthAndOrder) {
  std::array<uint8_t, 33> buf{};
  ByteWriter w(buf);
  w.u8(0x01)
      .u16be(0x0203)
      .u16le(0x0504)
      .u32be(0x06070809)
      .u32le(0x0D0C0B0A)
      .u64be(0x0E0F101112131415)
      .u64le(0x1D1C1B1A19181716)
      .uint_be(0x1E1F20, 3);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.position(), 32u);
  EXPECT_EQ(w.written().size(), 32u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(buf[i], i + 1) << i;
  EXPECT_EQ(buf[32], 0);
}

// Each case gives room one byte short of the width. The failed write touches none of the 0xEE
// filler, and the u8 after it writes nothing either, even where a byte of room is left.
TEST(ByteWriter, AWritePastTheEndWritesNothingAndSticks) {
  const struct {
    size_t room;
    size_t width;
  } cases[] = {{0, 1}, {1, 2}, {3, 4}, {7, 8}, {5, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    std::array<uint8_t, 9> buf;
    buf.fill(0xEE);
    ByteWriter w{std::span(buf).first(c.room)};
    w.uint_le(~uint64_t{0}, c.width);
    EXPECT_FALSE(w.ok());
    w.u8(0);
    EXPECT_FALSE(w.ok());
    for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
  }
  std::array<uint8_t, 4> buf{};
  ByteWriter w(buf);
  const std::array<uint8_t, 5> five = {1, 2, 3, 4, 5};
  // bytes(five) into three free bytes writes none of them, so only the 9 from u8 lands and
  // written() stays at one byte.
  w.u8(9).bytes(five);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf, (std::array<uint8_t, 4>{9, 0, 0, 0}));
  EXPECT_EQ(w.written().size(), 1u);
  // Widths 0 and 9 are refused by the writer as they are by the reader.
  EXPECT_FALSE(ByteWriter(buf).uint_be(1, 0).ok());
  EXPECT_FALSE(ByteWriter(buf).uint_be(1, 9).ok());
}

TEST(ByteWriter, FixedOffsetsFillAndSkip) {
  std::array<uint8_t, 8> buf{};
  ByteWriter w(buf);
  // skip(2) and fill(3, 0x7F) move the cursor to 5; at(6) writes through a separate writer.
  w.skip(2).fill(3, 0x7F);
  w.at(6).u16be(0xABCD);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.position(), 5u);  // the fixed-offset writer moved its own cursor only
  EXPECT_EQ(buf, (std::array<uint8_t, 8>{0, 0, 0x7F, 0x7F, 0x7F, 0, 0xAB, 0xCD}));
  // Two bytes at offset 7 do not fit in eight, so the write fails and buf[7] keeps 0xCD.
  EXPECT_FALSE(w.at(7).u16be(1).ok());
  EXPECT_EQ(buf[7], 0xCD);
}

// What a writer puts down, a reader takes back, whatever the widths.
TEST(ByteWriter, RoundTripsThroughTheReader) {
  // Sized to the exact sum of the widths, so remaining() is 0 after the last read.
  std::vector<uint8_t> buf(1 + 2 + 2 + 4 + 4 + 8 + 8 + 5);
  ByteWriter w(buf);
  w.u8(0xFE).u16be(0xBEEF).u16le(0xCAFE).u32be(0xDEADBEEF).u32le(0x01234567);
  w.u64be(0x89ABCDEF01234567).u64le(0xFEDCBA9876543210).uint_le(0x0102030405, 5);
  ASSERT_TRUE(w.ok());
  ByteReader r(buf);
  EXPECT_EQ(r.u8(), 0xFE);
  EXPECT_EQ(r.u16be(), 0xBEEF);
  EXPECT_EQ(r.u16le(), 0xCAFE);
  EXPECT_EQ(r.u32be(), 0xDEADBEEFu);
  EXPECT_EQ(r.u32le(), 0x01234567u);
  EXPECT_EQ(r.u64be(), 0x89ABCDEF01234567u);
  EXPECT_EQ(r.u64le(), 0xFEDCBA9876543210u);
  EXPECT_EQ(r.uint_le(5), 0x0102030405u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace zq
