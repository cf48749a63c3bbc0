/*
 * Checks the ByteReader and ByteWriter of base/byte_io. The reader takes big-endian reads into
 * out-parameters that return false past the end, plus one-, two- and three-byte length-prefixed
 * fields. The writer produces output that those same reads take back.
 */
#include "base/byte_io.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

TEST(ByteReader, ReadsBigEndianAndFailsPastTheEnd) {
  const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
  ByteReader r(data);
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0, d = 0;
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u24(c) && r.u32(d));
  EXPECT_EQ(a, 0x01);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x040506u);
  EXPECT_EQ(d, 0x0708090au);
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(r.u8(a));
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, AFailedReadSticks) {
  const uint8_t data[] = {0x00, 0x05, 0xaa, 0xbb, 0xcc, 0xdd};
  ByteReader r(data);
  std::span<const uint8_t> v;
  EXPECT_FALSE(r.vec16(v));  // says 5, holds 4
  EXPECT_TRUE(v.empty());
  uint8_t x = 0;
  EXPECT_FALSE(r.u8(x));  // later reads fail even though bytes remain
  // After the failure nothing remains and done() stays false, whereas after a full successful read
  // it is true.
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.done());
}

TEST(ByteReader, LengthPrefixedFields) {
  const uint8_t data[] = {0x02, 0xaa, 0xbb, 0x00, 0x01, 0xcc, 0x00, 0x00, 0x00};
  ByteReader r(data);
  std::span<const uint8_t> a, b, c;
  ASSERT_TRUE(r.vec8(a) && r.vec16(b) && r.vec24(c));
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()), (std::vector<uint8_t>{0xaa, 0xbb}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), (std::vector<uint8_t>{0xcc}));
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(r.done());
}

TEST(ByteWriter, WritesWhatTheReaderReads) {
  ByteWriter w;
  w.u8(1);
  w.u16(0x0203);
  w.u24(0x040506);
  w.u32(0x0708090a);
  ASSERT_TRUE(w.vec16(std::vector<uint8_t>{9, 9}));
  // 256 bytes do not fit a one-byte length, so vec8 refuses and adds nothing: the data ends with
  // the vec16 field 0, 2, 9, 9.
  EXPECT_FALSE(w.vec8(std::vector<uint8_t>(256)));
  EXPECT_EQ(w.data(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 2, 9, 9}));
}

}  // namespace
}  // namespace zq
