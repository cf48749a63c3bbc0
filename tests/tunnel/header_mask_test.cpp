/*
 * Checks header masking, the store of recent mask keys and handshake padding. A 16-byte mask is
 * derived from a key and a 16-byte sample. mask_header changes only the first 16 bytes of
 * datagrams of 32 bytes or more, and applying it twice restores them. HeaderMaskSwitch follows the
 * peer's masking unless it is forced on. RecentMaskKeys keeps up to four keys, each valid for ten
 * seconds, in slots that concurrent readers see whole. pad_handshake and padding_amount decide how
 * many random bytes are appended after a handshake message.
 */
#include "tunnel/header_mask.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "tunnel/padding.h"
#include "tunnel/trailer_vectors.h"

namespace zq::tunnel {
namespace {

using testing::CountingRandom;
using testing::key_from_hex;
using testing::trailer_vectors;
using testing::unhex;

TEST(HeaderMask, MaskFromSampleIsFirstHalfOfHChaCha20Vector) {
  // draft-irtf-cfrg-xchacha, section 2.2.1.
  Key key;
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  auto sample = unhex("000000090000004a0000000031415927");
  const Mask16 mask = mask_from_sample(key, std::span<const uint8_t, 16>(sample.data(), 16));
  EXPECT_EQ(hex_encode(mask), "82413b4227b27bfed30e42508a877d73");
}

TEST(HeaderMask, KeyAndDatagramsMatchIndependentVectors) {
  const auto v = trailer_vectors();
  // The mask key is derived from the peer's public key and must match the fixture before any
  // datagram is compared.
  const Key key = header_mask_key(key_from_hex(v["b_public"]));
  EXPECT_EQ(hex_encode(key), v["mask_key"].get<std::string>());
  for (const auto& d : v["datagrams"]) {
    auto plain = unhex(d["plain"]);
    auto bytes = plain;
    mask_header(key, bytes);
    EXPECT_EQ(hex_encode(bytes), d["masked"].get<std::string>()) << plain.size();
    // Bytes from 16 on never change, so the mask is its own inverse.
    EXPECT_TRUE(std::equal(bytes.begin() + std::min<size_t>(16, bytes.size()), bytes.end(),
                           plain.begin() + std::min<size_t>(16, plain.size())));
    mask_header(key, bytes);
    EXPECT_EQ(bytes, plain);
  }
}

TEST(HeaderMask, LengthBoundary) {
  // Only byte 0 of the key is non-zero, which is enough to get a mask that differs from the input.
  Key key{};
  key[0] = 7;
  struct {
    size_t len;
    bool changes;
  } cases[] = {{0, false}, {16, false}, {31, false}, {32, true}, {33, true}, {1500, true}};
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.len);
    for (size_t i = 0; i < c.len; ++i) d[i] = static_cast<uint8_t>(i * 3);
    const auto orig = d;
    mask_header(key, d);
    if (!c.changes) {
      EXPECT_EQ(d, orig) << c.len;
      continue;
    }
    EXPECT_NE(std::vector<uint8_t>(d.begin(), d.begin() + 16),
              std::vector<uint8_t>(orig.begin(), orig.begin() + 16))
        << c.len;
    EXPECT_TRUE(std::equal(d.begin() + 16, d.end(), orig.begin() + 16)) << c.len;
  }
}

TEST(HeaderMask, SwitchFollowsPeerUnlessForced) {
  struct {
    bool forced, on, masked;
    bool changed, on_after;
  } cases[] = {
      {false, false, false, false, false}, {false, false, true, true, true},
      {false, true, false, true, false},   {false, true, true, false, true},
      {true, true, false, false, true},    {true, true, true, false, true},
  };
  // A forced switch stays on and never reports a change. Otherwise follow sets on to whether the
  // peer's message was masked and returns true only when that flips the state.
  for (const auto& c : cases) {
    HeaderMaskSwitch s{c.forced, c.on};
    EXPECT_EQ(s.follow(c.masked), c.changed);
    EXPECT_EQ(s.on, c.on_after);
  }
}

// Every key byte equals n, so the concurrent test can check a key against the low byte of the
// index stored with it.
Key key_n(uint8_t n) {
  Key k{};
  k.fill(n);
  return k;
}

// Returns the sender indexes in the order view() yields the slots, which the tests compare as
// whole lists.
std::vector<uint32_t> indexes(const RecentMaskKeyList& l) {
  std::vector<uint32_t> out;
  for (const auto& k : l.view()) out.push_back(k.sender_index);
  return out;
}

TEST(RecentMaskKeys, ValidForTenWholeSeconds) {
  const BootTime t0 = BootTime::from_s(1000);
  struct {
    int64_t after_ms;
    bool present;
  } cases[] = {{0, true},
               {9'000, true},
               {9'999, true},
               {10'000, false},
               {60'000, false},
               // A clock reading before the record keeps it.
               {-5'000, true}};
  for (const auto& c : cases) {
    RecentMaskKeys store;
    store.record(key_n(1), t0, 0x100);
    const auto list = store.recent(t0 + std::chrono::milliseconds(c.after_ms));
    EXPECT_EQ(list.count, c.present ? 1u : 0u) << c.after_ms;
    if (c.present) {
      EXPECT_EQ(list.items[0].key, key_n(1));
      EXPECT_EQ(list.items[0].sender_index, 0x100u);
    }
  }
}

TEST(RecentMaskKeys, KeepsFourAndReplacesTheOldest) {
  RecentMaskKeys store;
  const BootTime t0 = BootTime::from_s(50);
  // Four records 100 ms apart fill all the slots; recent() returns them in slot order.
  for (uint32_t i = 0; i < 4; ++i) {
    store.record(key_n(static_cast<uint8_t>(i)), t0 + std::chrono::milliseconds(100 * i), 10 + i);
  }
  EXPECT_EQ(indexes(store.recent(t0 + std::chrono::seconds(1))),
            (std::vector<uint32_t>{10, 11, 12, 13}));
  // A resend with the same sender index reuses its slot.
  store.record(key_n(9), t0 + std::chrono::milliseconds(500), 11);
  EXPECT_EQ(indexes(store.recent(t0 + std::chrono::seconds(1))),
            (std::vector<uint32_t>{10, 11, 12, 13}));
  EXPECT_EQ(store.recent(t0 + std::chrono::seconds(1)).items[1].key, key_n(9));
  // A fifth index replaces the one recorded earliest (10 at t0).
  store.record(key_n(5), t0 + std::chrono::milliseconds(600), 14);
  EXPECT_EQ(indexes(store.recent(t0 + std::chrono::seconds(1))),
            (std::vector<uint32_t>{14, 11, 12, 13}));
  // The next one replaces 12 (t0+200ms), now the oldest since 11 was refreshed at +500ms.
  store.record(key_n(6), t0 + std::chrono::milliseconds(700), 15);
  EXPECT_EQ(indexes(store.recent(t0 + std::chrono::seconds(1))),
            (std::vector<uint32_t>{14, 11, 15, 13}));
  // Only the young ones survive ten seconds after the first records.
  EXPECT_EQ(indexes(store.recent(t0 + std::chrono::milliseconds(10'350))),
            (std::vector<uint32_t>{14, 11, 15}));
}

// Byte 0 holds the message type and the rest is 0xAA; an empty message has no type byte.
std::vector<uint8_t> message(uint8_t type, size_t len) {
  std::vector<uint8_t> m(len, 0xAA);
  if (len > 0) m[0] = type;
  return m;
}

TEST(PadHandshake, Table) {
  struct Case {
    const char* name;
    uint8_t mode;
    PaddingRange range;
    std::vector<uint8_t> trigger;
    size_t capacity;
    size_t added;
  };
  // min and max are both 10, so the random draw cannot change the amount and each case's result is
  // fixed.
  const PaddingRange ten{true, 10, 10};
  const Case cases[] = {
      {"mode 0 never pads", 0, ten, message(1, 200), 400, 0},
      {"disabled range", 2, {false, 10, 10}, message(1, 200), 400, 0},
      {"max 0", 2, {true, 0, 0}, message(1, 200), 400, 0},
      {"mode 2 pads a bare trigger", 2, ten, message(1, 148), 400, 10},
      {"mode 1 bare initiation", 1, ten, message(1, 148), 400, 0},
      {"mode 1 longer initiation", 1, ten, message(1, 149), 400, 10},
      {"mode 1 bare response", 1, ten, message(2, 92), 400, 0},
      {"mode 1 longer response", 1, ten, message(2, 93), 400, 10},
      {"mode 1 longer cookie reply", 1, ten, message(3, 65), 400, 10},
      {"mode 1 bare cookie reply", 1, ten, message(3, 64), 400, 0},
      {"mode 1 data trigger", 1, ten, message(4, 400), 400, 0},
      {"mode 1 short trigger", 1, ten, message(1, 3), 400, 0},
      {"no room", 2, ten, message(1, 148), 100 + 9, 0},
      {"exact room", 2, ten, message(1, 148), 100 + 10, 10},
      {"min above max uses min", 2, {true, 12, 4}, message(1, 148), 400, 12},
  };
  for (const auto& c : cases) {
    CountingRandom rnd;
    std::vector<uint8_t> out(c.capacity, 0);
    // The first 100 bytes count as already written, and the return is the new length. Padding goes
    // only after them, which the zero check below confirms.
    const size_t n = pad_handshake(c.mode, c.range, c.trigger, out, 100, rnd.fill());
    EXPECT_EQ(n, 100 + c.added) << c.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 100, [](uint8_t b) { return b == 0; }))
        << c.name;
  }
}

TEST(PadHandshake, AmountStaysInRange) {
  const PaddingRange r{true, 5, 9};
  const uint32_t draws[] = {0, 1, 4, 5, 0xFFFFFFFF, 123456789};
  for (uint32_t d : draws) {
    // The amount is min plus the draw modulo the range width. With 5 to 9, 0xFFFFFFFF % 5 is 0,
    // giving 5, and 123456789 % 5 is 4, giving 9.
    const size_t n = padding_amount(r, d);
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, 9u);
    EXPECT_EQ(n, 5 + d % 5);
  }
  EXPECT_EQ(padding_amount({true, 65535, 65535}, 7), 65535u);
  // A range of 0 to 65535 has width 65536; the draw 0xFFFFFFFF gives 65535, the top of the range,
  // with no overflow in the width.
  EXPECT_LE(padding_amount({true, 0, 65535}, 0xFFFFFFFF), 65535u);
}

}  // namespace
}  // namespace zq::tunnel

namespace zq::tunnel {
namespace {

// The receive path reads the store without the peer's lock while initiations record into it: a
// reader must never see one slot's key with another slot's index.
TEST(RecentMaskKeys, ReadersSeeWholeSlotsWhileWritersRecord) {
  RecentMaskKeys store;
  const BootTime now = BootTime::from_s(1);
  std::atomic<bool> torn{false};
  // The writer stores key_n(i) with index i, so a whole slot always has every key byte equal to
  // the index's low byte. All records share one time, so none of them expire while the reader
  // checks.
  std::thread writer([&] {
    for (uint32_t i = 0; i < 20'000; ++i) store.record(key_n(static_cast<uint8_t>(i)), now, i);
  });
  std::thread reader([&] {
    for (int i = 0; i < 20'000; ++i) {
      // The list is held by name: a loop over view() of a temporary would read a dead list.
      const RecentMaskKeyList recent = store.recent(now);
      for (const auto& k : recent.view()) {
        const auto b = static_cast<uint8_t>(k.sender_index);
        // Any key byte that differs from the index's low byte means the key and the index came
        // from two different records.
        if (std::any_of(k.key.begin(), k.key.end(), [b](uint8_t x) { return x != b; })) {
          torn = true;
        }
      }
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
}  // namespace zq::tunnel
