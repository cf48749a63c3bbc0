// The small helpers that several subsystems share: the network-key hash, the wall clock in
// seconds and the hex digit writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/fnv1a64.h"

namespace zq {
namespace {

TEST(Fnv1a64, PublishedValues) {
  // "", "a" and "foobar" are the published FNV-1a 64 test values. "wired" (the preset network
  // key) was computed independently with:
  //   python3 -c "h=0xcbf29ce484222325
  //   for b in b'wired': h=((h^b)*0x100000001b3)%2**64
  //   print(hex(h))"
  struct Case {
    std::string_view text;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {"wired", 0x9aef75939c31a294ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv1a64(c.text), c.hash) << c.text;
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    EXPECT_EQ(fnv1a64(std::span<const uint8_t>(bytes)), c.hash) << c.text;
  }
  static_assert(fnv1a64(std::string_view("a")) == 0xaf63dc4c8601ec8cULL);
}

TEST(Fnv1a64, StartValueContinuesAHash) {
  EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
  uint64_t h = kFnv1a64Offset;
  for (char c : std::string_view("foobar")) h = fnv1a64_step(h, static_cast<uint8_t>(c));
  EXPECT_EQ(h, fnv1a64("foobar"));
}

TEST(WriteHexNibbles, WritesDigitsAndSkipsLargeValues) {
  std::string text = "x";
  const uint8_t values[] = {0, 9, 10, 15, 16};
  write_hex_nibbles(text, values);
  EXPECT_EQ(text, "x09af");
  write_hex_nibbles(text, {});
  EXPECT_EQ(text, "x09af");
  // A 32-byte value as high and low nibbles gives its 64 lowercase hex digits.
  std::vector<uint8_t> value(32), nibbles;
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 37 + 5);
  for (uint8_t b : value) {
    nibbles.push_back(b >> 4);
    nibbles.push_back(b & 15);
  }
  std::string out;
  write_hex_nibbles(out, nibbles);
  EXPECT_EQ(out, hex_encode(value));
}

TEST(UnixNowSecs, WholeSecondsAndZeroBefore1970) {
  EXPECT_EQ(unix_secs(WallTime{-1, 999'999'999}), 0u);
  EXPECT_EQ(unix_secs(WallTime{INT64_MIN, 0}), 0u);
  EXPECT_EQ(unix_secs(WallTime{0, 0}), 0u);
  EXPECT_EQ(unix_secs(WallTime{1'800'000'000, 999'999'999}), 1'800'000'000u);
  uint64_t before = static_cast<uint64_t>(WallTime::now().sec);
  uint64_t now = unix_now_secs();
  EXPECT_LE(before, now);
  EXPECT_LE(now, static_cast<uint64_t>(WallTime::now().sec));
}

}  // namespace
}  // namespace zq
