/*
 * Tests for the secret-holding helpers. secure_wipe zeroes a raw buffer. The fixed-size Secret<N>
 * compares by content, reports whether it is all zero, and can be wiped. The growable SecretBytes
 * keeps its live bytes across resize, copy and move, and any byte exposed by growth reads as zero.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

// Byte i holds i + 1, so for up to 255 bytes no byte starts at zero and any zeroed byte stands
// out.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
  return v;
}

TEST(Secret, WipeZeroes) {
  auto v = pattern(40);
  secure_wipe(v.data(), v.size());
  EXPECT_EQ(v, std::vector<uint8_t>(40, 0));
  // A null pointer with zero length must be accepted; the test only needs it not to fail.
  secure_wipe(nullptr, 0);

  std::array<uint8_t, 32> a{};
  // Only the last byte is nonzero, so is_zero has to look past the first byte to answer false.
  a[31] = 9;
  Secret<32> s(a);
  EXPECT_FALSE(s.is_zero());
  s.wipe();
  EXPECT_TRUE(s.is_zero());
}

TEST(Secret, FixedSecretsCompareByContent) {
  std::array<uint8_t, 4> a{1, 2, 3, 4}, b{1, 2, 3, 5};
  EXPECT_EQ(Secret<4>(a), Secret<4>(a));
  EXPECT_FALSE(Secret<4>(a) == Secret<4>(b));
  Secret<4> c;
  c = Secret<4>(b);
  EXPECT_EQ(c.array(), b);
}

TEST(SecretBytes, ResizeKeepsTheLiveBytes) {
  struct Case {
    size_t from, to;
  };
  // Shrinking, growing inside the capacity, and growing into fresh storage.
  const Case cases[] = {{32, 8}, {32, 0}, {8, 8}, {8, 200}, {0, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    auto src = pattern(c.from);
    SecretBytes s{std::span<const uint8_t>(src)};
    s.resize(c.to);
    ASSERT_EQ(s.size(), c.to);
    // For the case {8, 200}, bytes 0..7 keep the values 1..8 and bytes 8..199 must read 0.
    for (size_t i = 0; i < c.to; ++i) EXPECT_EQ(s.data()[i], i < c.from ? src[i] : 0) << i;
  }
  // Shrink then grow back inside the same storage: the returning bytes are zeros.
  auto src = pattern(32);
  SecretBytes s{std::span<const uint8_t>(src)};
  s.resize(4);
  s.resize(32);
  // Before the shrink these bytes held 5..32, so zero here shows the old contents do not come back
  // when the size grows again.
  for (size_t i = 4; i < 32; ++i) EXPECT_EQ(s.data()[i], 0) << i;
}

TEST(SecretBytes, CopyAndMove) {
  auto src = pattern(16);
  SecretBytes a{std::span<const uint8_t>(src)};
  SecretBytes b;
  b = a;
  EXPECT_EQ(std::vector<uint8_t>(b.span().begin(), b.span().end()), src);
  // After this move only c is read; a is not used again.
  SecretBytes c(std::move(a));
  EXPECT_EQ(c.size(), 16u);
  b = std::move(c);
  EXPECT_EQ(std::vector<uint8_t>(b.span().begin(), b.span().end()), src);
  b.wipe();
  EXPECT_EQ(std::vector<uint8_t>(b.span().begin(), b.span().end()), std::vector<uint8_t>(16, 0));
}

}  // namespace
}  // namespace zq
