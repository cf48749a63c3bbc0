#include "base/checksum.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/bytes.h"

namespace zq {
namespace {

uint16_t field(std::span<const uint8_t> data) {
  const uint16_t c = internet_checksum(data);
  std::array<uint8_t, 2> b;
  std::memcpy(b.data(), &c, 2);
  return ByteReader(b).u16be();
}

// Sums from RFC 1071 section 3 and well-known headers; lengths that cross the 8- and 32-byte
// strides and an odd last byte.
TEST(InternetChecksum, KnownSums) {
  const struct {
    std::vector<uint8_t> data;
    uint16_t want;  // the checksum field as read in network order
  } cases[] = {
      // RFC 1071 3: the sum of 0001 f203 f4f5 f6f7 is ddf2 (checksum 220d).
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x220d},
      // An IPv4 header with its checksum field zeroed; the right field is b861.
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0xb861},
      {{}, 0xffff},
      {{0xff}, 0x00ff},
      {{0x01, 0x02, 0x03}, 0xfbfd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(field(c.data), c.want);
  }
}

// Long inputs against a plain 16-bit reference sum, for every length around the strides.
TEST(InternetChecksum, MatchesAPlainSumForEveryLength) {
  std::vector<uint8_t> data(100);
  uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  for (size_t n = 0; n <= data.size(); ++n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2)
      sum += (uint32_t{data[i]} << 8) | (i + 1 < n ? data[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(field(std::span(data).first(n)), static_cast<uint16_t>(~sum)) << n;
  }
}

TEST(InternetChecksum, PiecesAtEvenOffsetsSumLikeTheWhole) {
  std::array<uint8_t, 40> d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 37 + 11);
  const uint64_t whole = ones_complement_sum(d);
  for (size_t cut = 0; cut <= d.size(); cut += 2) {
    const uint64_t parts = ones_complement_sum(std::span(d).subspan(cut),
                                               ones_complement_sum(std::span(d).first(cut)));
    EXPECT_EQ(fold_sum(parts), fold_sum(whole)) << cut;
  }
}

// RFC 1624: after changing one word, the adjusted checksum equals one computed from scratch,
// including the case RFC 1624 section 3 calls out, where eqn. 2 would give 0x0000 for a sum of
// all ones.
TEST(ChecksumAdjust, MatchesARecomputedChecksum) {
  const struct {
    std::vector<uint8_t> data;
    size_t word;  // offset of the changed word
    uint16_t new_word;
  } cases[] = {
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       12,
       0x0a00},
      {{0x00, 0x01, 0xf2, 0x03}, 0, 0xffff},
      {{0x00, 0x00, 0xff, 0xff}, 2, 0x0000},
      {{0xcd, 0x7a, 0x55, 0x55}, 0, 0x3285},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::vector<uint8_t> d = c.data;
    const uint16_t before = field(d);
    const uint16_t old_word = ByteReader(d).at(c.word).u16be();
    ByteWriter(d).at(c.word).u16be(c.new_word);
    const uint16_t fresh = field(d);
    const uint16_t adjusted = checksum_adjust(before, old_word, c.new_word);
    // 0x0000 and 0xffff are the same one's-complement number.
    EXPECT_EQ(adjusted == 0xffff ? 0 : adjusted, fresh == 0xffff ? 0 : fresh);
  }
}

}  // namespace
}  // namespace zq
