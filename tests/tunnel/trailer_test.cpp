/*
 * Tests the handshake tail: the trailer keystream, write_handshake_tail and read_trailer against
 * fixture vectors and hand-built bytes, and the policy functions that choose, accept and learn a
 * handshake style. Each case builds a base message, lets the writer append a tail using a fresh
 * CountingRandom, then reads it back with read_trailer at the base size. The layout these tests
 * rely on is a 24-byte trailer (magic, capabilities, 16-byte MAC) straight after the base message.
 * An optional ports block may follow, made of an 8-byte header, 4 bytes per range and a 16-byte
 * MAC. mac2 is the last 16 bytes of the 148-byte initiation.
 */
#include "tunnel/trailer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "tunnel/header_mask.h"
#include "tunnel/trailer_vectors.h"

namespace zq::tunnel {
namespace {

using testing::CountingRandom;
using testing::key_from_hex;
using testing::trailer_vectors;
using testing::unhex;

// Turns fixture ranges, given as [first, last] pairs, into a PortSet. value() throws if
// validate_port_set rejects them, so a bad fixture fails the test.
PortSet ports_of(const nlohmann::json& j) {
  std::vector<PortRange> r;
  for (const auto& p : j) r.push_back({p[0].get<uint16_t>(), p[1].get<uint16_t>()});
  return validate_port_set(r).value();
}

// A base message of `size` bytes with a recognisable body and a zero mac2.
std::vector<uint8_t> base_message(uint8_t type, size_t size, uint32_t sender) {
  // Fills the body with i*7+3 (mod 256), so a moved or overwritten byte stands out.
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < size; ++i) m[i] = static_cast<uint8_t>(i * 7 + 3);
  m[0] = type;
  m[1] = m[2] = m[3] = 0;
  // Stores the sender index little-endian in bytes 4..7: 0x4242 becomes 42 42 00 00.
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(sender >> (8 * i));
  // Zeroes the mac2 slot. For a 148-byte initiation that is bytes 132..148, which the writer tests
  // inspect.
  std::fill(m.end() - 16, m.end(), 0);
  return m;
}

// Builds [1000,1002], [1010,1012], and so on. The 10-port spacing keeps the ranges sorted and
// disjoint; 200 ranges end at [2990,2992].
PortSet many_ranges(size_t n) {
  std::vector<PortRange> r;
  for (size_t i = 0; i < n; ++i) {
    const auto p = static_cast<uint16_t>(1000 + 10 * i);
    r.push_back({p, static_cast<uint16_t>(p + 2)});
  }
  return validate_port_set(r).value();
}

TailParams trailer_params(size_t base, uint32_t caps, bool masked, const PortSet* ports) {
  TailParams p;
  p.base_size = base;
  p.trailer_enabled = true;
  p.style = HandshakeStyle::Obfuscated;
  p.capabilities = caps;
  p.masked = masked;
  p.advertised = ports;
  // By default the peer claims kInnerFrames. The response test clears this to get random bytes
  // instead of a trailer.
  p.peer_capabilities = caps::kInnerFrames;
  return p;
}

TEST(Trailer, KeystreamMatchesIndependentVector) {
  const auto v = trailer_vectors();
  const Key key = key_from_hex(v["trailer_key"]);
  const auto head = unhex(v["keystream_head"]);
  std::vector<uint8_t> ks(48);
  // Derives the keystream from the key and the first 40 message bytes. The fixture pins the first
  // 48 bytes of that stream.
  trailer_keystream(key, std::span<const uint8_t, 40>(head.data(), 40), ks);
  EXPECT_EQ(hex_encode(ks), v["keystream_48"].get<std::string>());
  // A shorter request is a prefix of the longer stream.
  std::vector<uint8_t> ks5(5);
  trailer_keystream(key, std::span<const uint8_t, 40>(head.data(), 40), ks5);
  EXPECT_TRUE(std::equal(ks5.begin(), ks5.end(), ks.begin()));
}

TEST(Trailer, WriterAndReaderMatchIndependentVectors) {
  const auto v = trailer_vectors();
  const Key key = key_from_hex(v["trailer_key"]);
  const Key other = key_from_hex(v["other_trailer_key"]);
  for (const auto& c : v["trailers"]) {
    const std::string name = c["name"];
    auto msg = unhex(c["base"]);
    const size_t base = msg.size();
    std::optional<PortSet> ports;
    if (!c["ports"].is_null()) ports = ports_of(c["ports"]);
    const bool masked = c["masked"];
    const uint32_t capabilities = c["capabilities"];

    std::vector<uint8_t> buf = msg;
    // Adds 200 spare bytes of 0xEE after the message, so any tail the writer appends has to
    // overwrite filler.
    buf.resize(base + 200, 0xEE);
    // A new CountingRandom for each case. The tail is compared byte for byte with the fixture, so
    // the random input has to start the same way every time.
    CountingRandom rnd;
    const auto res = write_handshake_tail(
        key, trailer_params(base, capabilities, masked, ports ? &*ports : nullptr), buf,
        rnd.fill());
    const auto tail = unhex(c["tail"]);
    ASSERT_EQ(res.length, base + tail.size()) << name;
    EXPECT_EQ(hex_encode(std::span(buf).subspan(base, tail.size())), c["tail"].get<std::string>())
        << name;
    // The writer appends only: the base message bytes come out unchanged.
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin())) << name;
    EXPECT_EQ(res.type, msg[0]);
    // Only an initiation-sized base gets a sent record. That record holds the mask flag and the
    // sender index read back little-endian from bytes 4..7.
    if (base == kInitiationSize) {
      ASSERT_TRUE(res.sent.has_value()) << name;
      EXPECT_EQ(res.sent->masked, masked);
      EXPECT_EQ(res.sent->sender_index, uint32_t(msg[4]) | uint32_t(msg[5]) << 8 |
                                            uint32_t(msg[6]) << 16 | uint32_t(msg[7]) << 24);
    } else {
      EXPECT_FALSE(res.sent.has_value()) << name;
    }

    // The fixture bytes read back.
    std::vector<uint8_t> received = msg;
    // Reads the fixture tail itself rather than the writer's output, so the reader is checked on
    // its own.
    received.insert(received.end(), tail.begin(), tail.end());
    const auto info = read_trailer(key, received, base);
    ASSERT_TRUE(info.has_value()) << name;
    EXPECT_EQ(info->capabilities, capabilities) << name;
    EXPECT_EQ(info->masked, masked) << name;
    EXPECT_EQ(info->ports, ports) << name;

    // Made with another static key: read as absent.
    EXPECT_FALSE(read_trailer(other, received, base).has_value()) << name;
    // One byte short of the trailer: absent.
    EXPECT_FALSE(read_trailer(key, std::span(received).first(base + 23), base).has_value()) << name;
  }
}

TEST(Trailer, MaskedInitiationWithTooManyRangesCarriesTrailerOnly) {
  const Key key{1, 2, 3};
  struct Case {
    size_t ranges;
    bool masked;
    bool block;
  } cases[] = {{64, true, true}, {65, true, false}, {65, false, true}, {200, false, true}};
  for (const auto& c : cases) {
    const PortSet ports = many_ranges(c.ranges);
    auto buf = base_message(1, kInitiationSize, 0x4242);
    buf.resize(2048);
    CountingRandom rnd;
    const auto res = write_handshake_tail(
        key, trailer_params(kInitiationSize, caps::kInnerFrames, c.masked, &ports), buf,
        rnd.fill());
    // Example, with 64 masked ranges: 148 + 24 trailer + 24 block overhead + 256 range bytes =
    // 452.
    const size_t expected =
        kInitiationSize + kTrailerSize + (c.block ? kPortsBlockFixed + 4 * c.ranges : 0);
    ASSERT_EQ(res.length, expected) << c.ranges << " masked " << c.masked;
    ASSERT_TRUE(res.sent.has_value());
    EXPECT_EQ(res.sent->masked, c.masked);
    // Reads back only the written length, so bytes beyond it in the 2048-byte buffer play no part.
    const auto info = read_trailer(key, std::span(buf).first(res.length), kInitiationSize);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->masked, c.masked);
    EXPECT_EQ(info->capabilities, caps::kInnerFrames);
    if (c.block) {
      EXPECT_EQ(info->ports, ports);
    } else {
      EXPECT_FALSE(info->ports.has_value());
    }
  }
}

TEST(Trailer, ResponseToPeerWithoutTrailerIsRandomBytes) {
  const Key key{9};
  const PortSet ports = parse_port_set("80, 443").value();
  struct Case {
    bool masked;
    const PortSet* ports;
    size_t tail;
  } cases[] = {{false, nullptr, 24},
               {true, nullptr, 24},
               {false, &ports, 24 + 24 + 8},
               {true, &ports, 24 + 24 + 8}};
  for (const auto& c : cases) {
    auto buf = base_message(2, kResponseSize, 7);
    // Zero filling makes the non-zero check below show that the writer put random bytes there.
    buf.resize(400, 0);
    auto p = trailer_params(kResponseSize, caps::kInnerFrames, c.masked, c.ports);
    // With no peer capabilities, the tail has the same length as a real one: 24 bytes, plus 24 + 8
    // for two ranges. Yet read_trailer finds nothing in it.
    p.peer_capabilities = 0;
    CountingRandom rnd;
    const auto res = write_handshake_tail(key, p, buf, rnd.fill());
    ASSERT_EQ(res.length, kResponseSize + c.tail);
    EXPECT_FALSE(read_trailer(key, std::span(buf).first(res.length), kResponseSize).has_value());
    // The bytes came from the random source.
    EXPECT_TRUE(std::any_of(buf.begin() + kResponseSize, buf.begin() + res.length,
                            [](uint8_t b) { return b != 0; }));
  }
}

TEST(Trailer, WriterTable) {
  const Key key{5};
  const Key mask_key{6};
  struct Case {
    const char* name;
    bool enabled;
    HandshakeStyle style;
    uint32_t capabilities;
    PaddingRange padding;
    size_t capacity;
    bool header_mask;
    size_t length;   // final length
    bool trailer;    // a trailer reads back
    bool mac2_zero;  // mac2 still zero afterwards
  };
  // Lengths: 148 is the bare initiation, 172 adds the 24-byte trailer, and 182 adds 10 padding
  // bytes on top. 158 is padding alone when there are no capabilities. Capacities 171 and 181 are
  // one byte short of the trailer and of the padding, so the writer leaves that part out.
  const Case cases[] = {
      {"trailer path off",
       false,
       HandshakeStyle::Obfuscated,
       1,
       {true, 10, 10},
       400,
       false,
       148,
       false,
       true},
      {"plain style: no trailer, no padding",
       true,
       HandshakeStyle::Plain,
       1,
       {true, 10, 10},
       400,
       false,
       148,
       false,
       true},
      {"trailer only", true, HandshakeStyle::Obfuscated, 1, {}, 400, false, 172, true, true},
      {"padding 10..10",
       true,
       HandshakeStyle::Obfuscated,
       1,
       {true, 10, 10},
       400,
       false,
       182,
       true,
       false},
      {"padding 0..0 adds nothing",
       true,
       HandshakeStyle::Obfuscated,
       1,
       {true, 0, 0},
       400,
       false,
       172,
       true,
       true},
      {"padding disabled",
       true,
       HandshakeStyle::Obfuscated,
       1,
       {false, 10, 10},
       400,
       false,
       172,
       true,
       true},
      {"no capabilities: padding only",
       true,
       HandshakeStyle::Obfuscated,
       0,
       {true, 10, 10},
       400,
       false,
       158,
       false,
       false},
      {"no room for trailer",
       true,
       HandshakeStyle::Obfuscated,
       1,
       {},
       171,
       false,
       148,
       false,
       true},
      {"no room for padding",
       true,
       HandshakeStyle::Obfuscated,
       1,
       {true, 10, 10},
       181,
       false,
       172,
       true,
       false},
      {"header mask randomises mac2",
       false,
       HandshakeStyle::Plain,
       1,
       {},
       400,
       true,
       148,
       false,
       false},
  };
  for (const auto& c : cases) {
    auto buf = base_message(1, kInitiationSize, 0x11);
    // The vector's size is the capacity the writer may fill, which is how the no-room rows limit
    // it.
    buf.resize(c.capacity, 0);
    TailParams p = trailer_params(kInitiationSize, c.capabilities, false, nullptr);
    p.trailer_enabled = c.enabled;
    p.style = c.style;
    p.padding = c.padding;
    p.header_mask_key = c.header_mask ? &mask_key : nullptr;
    CountingRandom rnd;
    const auto res = write_handshake_tail(key, p, buf, rnd.fill());
    EXPECT_EQ(res.length, c.length) << c.name;
    EXPECT_EQ(res.type, 1) << c.name;
    // Runs mask_header over the written bytes before the checks, so the type byte is expected back
    // as 1. mac2 is judged on the bytes after that step.
    if (c.header_mask) mask_header(mask_key, std::span(buf).first(res.length));
    EXPECT_EQ(buf[0], 1) << c.name;
    EXPECT_EQ(read_trailer(key, std::span(buf).first(res.length), kInitiationSize).has_value(),
              c.trailer)
        << c.name;
    // In these rows a sent record exists exactly when a trailer reads back.
    EXPECT_EQ(res.sent.has_value(), c.trailer) << c.name;
    const bool zero =
        std::all_of(buf.begin() + 132, buf.begin() + 148, [](uint8_t b) { return b == 0; });
    EXPECT_EQ(zero, c.mac2_zero) << c.name;
  }
}

TEST(Trailer, RealMac2IsKept) {
  const Key key{5};
  const Key mask_key{6};
  auto buf = base_message(1, kInitiationSize, 0x11);
  // Writes 0x5A over mac2 (bytes 132..148) before resizing, so zeros start only after the message.
  std::fill(buf.begin() + 132, buf.end(), 0x5A);
  buf.resize(400, 0);
  TailParams p = trailer_params(kInitiationSize, 1, false, nullptr);
  p.padding = {true, 4, 4};
  p.header_mask_key = &mask_key;
  CountingRandom rnd;
  const auto res = write_handshake_tail(key, p, buf, rnd.fill());
  mask_header(mask_key, std::span(buf).first(res.length));
  // A non-zero mac2 survives padding and the header mask. The zero mac2 in the "padding 10..10"
  // and "header mask" rows came out non-zero.
  EXPECT_TRUE(
      std::all_of(buf.begin() + 132, buf.begin() + 148, [](uint8_t b) { return b == 0x5A; }));
}

// Builds a plain trailer and a ports block with correct MACs around arbitrary range bytes.
std::vector<uint8_t> crafted(const Key& key, uint16_t n,
                             const std::vector<std::pair<uint16_t, uint16_t>>& ranges) {
  auto msg = base_message(1, kInitiationSize, 0x77);
  // Little-endian helpers, matching the byte order of base_message's sender field.
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) msg.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    msg.push_back(static_cast<uint8_t>(v));
    msg.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Each MAC covers message bytes 0..8 plus the section just written, and is appended right after
  // that section.
  auto mac = [&](size_t from, size_t len) {
    crypto::Mac16 m;
    crypto::blake2s_keyed(key, {std::span(msg).first(8), std::span(msg).subspan(from, len)}, m);
    msg.insert(msg.end(), m.begin(), m.end());
  };
  put32(kTrailerMagicPlain);
  put32(1);
  // Covers the trailer's magic and capabilities at 148..156, so the trailer spans 148..172.
  mac(148, 8);
  put32(kPortsMagicPlain);
  // The count is written separately from the ranges, so a count that does not match the range
  // bytes can be offered.
  put16(n);
  put16(0);
  for (auto [f, l] : ranges) {
    put16(f);
    put16(l);
  }
  // The block MAC covers its 8-byte header from 172 and the range bytes actually written, whatever
  // n says.
  mac(172, 8 + 4 * ranges.size());
  return msg;
}

// Every case keeps the trailer with capabilities 1, and only the ports are lost when the block is
// bad. Byte 180 is the first range byte, so flipping it breaks the block MAC alone. Unsorted
// ranges are still accepted.
TEST(Trailer, BadPortsBlockKeepsTrailer) {
  const Key key{3};
  struct Case {
    const char* name;
    uint16_t n;
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    int corrupt;  // byte offset to flip, or -1
    bool ports;
  } cases[] = {
      {"valid", 2, {{80, 80}, {443, 443}}, -1, true},
      {"no ranges", 0, {}, -1, false},
      {"bad mac", 2, {{80, 80}, {443, 443}}, 180, false},
      {"zero port", 1, {{0, 5}}, -1, false},
      {"reversed", 1, {{9, 5}}, -1, false},
      {"overlap", 2, {{10, 20}, {20, 30}}, -1, false},
      {"unsorted is sorted", 2, {{443, 443}, {80, 80}}, -1, true},
      {"count beyond the bytes", 3, {{80, 80}, {443, 443}}, -1, false},
  };
  for (const auto& c : cases) {
    auto msg = crafted(key, c.n, c.ranges);
    if (c.corrupt >= 0) msg[static_cast<size_t>(c.corrupt)] ^= 1;
    const auto info = read_trailer(key, msg, kInitiationSize);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(info->capabilities, 1u);
    EXPECT_EQ(info->ports.has_value(), c.ports) << c.name;
  }
}

// A masked ports block built by hand, so that counts the writer never sends can be offered.
std::vector<uint8_t> masked_with_block(const Key& key, size_t n) {
  auto buf = base_message(1, kInitiationSize, 0x55);
  // The capacity is exactly base plus trailer, and no ports are passed, so the writer appends only
  // the masked trailer.
  buf.resize(kInitiationSize + kTrailerSize);
  CountingRandom rnd;
  const auto res =
      write_handshake_tail(key, trailer_params(kInitiationSize, 1, true, nullptr), buf, rnd.fill());
  EXPECT_EQ(res.length, kInitiationSize + kTrailerSize);
  std::vector<uint8_t> block;
  auto put16 = [&](uint16_t v) {
    block.push_back(static_cast<uint8_t>(v));
    block.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Writes the 32-bit magic as its low half then its high half, the same byte order as put32 in
  // crafted.
  put16(static_cast<uint16_t>(kPortsMagicMasked & 0xFFFF));
  put16(static_cast<uint16_t>(kPortsMagicMasked >> 16));
  put16(static_cast<uint16_t>(n));
  put16(0);
  for (size_t i = 0; i < n; ++i) {
    // Range i is [100+3i, 101+3i], sorted and disjoint; 300 ranges end at [997,998].
    put16(static_cast<uint16_t>(100 + 3 * i));
    put16(static_cast<uint16_t>(101 + 3 * i));
  }
  crypto::Mac16 mac;
  // The MAC is taken over message bytes 0..8 and the plaintext block, before masking.
  crypto::blake2s_keyed(key, {std::span(buf).first(8), block}, mac);
  std::vector<uint8_t> ks(16 + 4 * n);
  // The keystream is keyed and seeded by the first 40 message bytes, which now include the masked
  // trailer's message part.
  trailer_keystream(key, std::span(buf).first<40>(), ks);
  // XORs the block with the keystream from offset 8, skipping its first 8 bytes. The MAC is
  // appended unmasked.
  for (size_t i = 0; i < block.size(); ++i) block[i] ^= ks[8 + i];
  buf.insert(buf.end(), block.begin(), block.end());
  buf.insert(buf.end(), mac.begin(), mac.end());
  return buf;
}

TEST(Trailer, MaskedBlockHoldsAtMost64Ranges) {
  const Key key{8};
  // The counts sit on either side of kMaxMaskedRanges. The trailer still reads when the block is
  // refused.
  for (size_t n : {size_t{1}, size_t{64}, size_t{65}, size_t{300}}) {
    const auto msg = masked_with_block(key, n);
    const auto info = read_trailer(key, msg, kInitiationSize);
    ASSERT_TRUE(info.has_value()) << n;
    EXPECT_TRUE(info->masked);
    EXPECT_EQ(info->ports.has_value(), n <= kMaxMaskedRanges) << n;
    if (info->ports) {
      EXPECT_EQ(info->ports->ranges().size(), n);
    }
  }
}

TEST(Trailer, TamperedTrailerIsAbsent) {
  const Key key{4};
  const PortSet ports = parse_port_set("1000-2000").value();
  for (bool masked : {false, true}) {
    auto buf = base_message(1, kInitiationSize, 0x99);
    buf.resize(300);
    CountingRandom rnd;
    const auto res = write_handshake_tail(key, trailer_params(kInitiationSize, 1, masked, &ports),
                                          buf, rnd.fill());
    buf.resize(res.length);
    // Message bytes 0..8 are covered by the MAC, bytes 8..40 by the keystream.
    for (size_t at : {size_t{4}, size_t{148}, size_t{152}, size_t{160}}) {
      auto t = buf;
      t[at] ^= 0x80;
      EXPECT_FALSE(read_trailer(key, t, kInitiationSize).has_value()) << masked << " " << at;
    }
    if (masked) {
      auto t = buf;
      // Byte 20 is in the 40 bytes that seed the keystream. Flipping it changes the stream, so the
      // masked trailer no longer reads; this is checked for the masked case only.
      t[20] ^= 1;
      EXPECT_FALSE(read_trailer(key, t, kInitiationSize).has_value());
    }
  }
}

TEST(TrailerDecisions, Gate) {
  using M = ObfuscationMode;
  struct Case {
    M mode;
    size_t length, base;
    std::optional<HandshakeStyle> style;
  } cases[] = {
      {M::Off, 148, 148, HandshakeStyle::Plain},
      {M::Off, 172, 148, std::nullopt},
      {M::Auto, 148, 148, HandshakeStyle::Plain},
      {M::Auto, 172, 148, HandshakeStyle::Obfuscated},
      {M::Required, 148, 148, std::nullopt},
      {M::Required, 172, 148, HandshakeStyle::Obfuscated},
      {M::Required, 92, 92, std::nullopt},
      {M::Off, 64, 64, HandshakeStyle::Plain},
      {M::Off, 65, 64, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = trailer_gate(c.mode, c.length, c.base);
    if (c.style) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.style);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), TunnelError::InvalidPacket);
    }
  }
  // PqMode::Require raises Off to Required. Respond and Off pass the mode through unchanged, per
  // these rows.
  EXPECT_EQ(effective_trailer_mode(PqMode::Require, M::Off), M::Required);
  EXPECT_EQ(effective_trailer_mode(PqMode::Respond, M::Off), M::Off);
  EXPECT_EQ(effective_trailer_mode(PqMode::Off, M::Auto), M::Auto);
}

TEST(TrailerDecisions, InitiationStyle) {
  using M = ObfuscationMode;
  using S = HandshakeStyle;
  using P = PeerTrailers;
  struct Case {
    PqMode pq;
    M mode;
    bool forced_mask;
    P peer;
    bool force, kick;
    std::optional<S> previous;
    S style;
  } cases[] = {
      {PqMode::Require, M::Off, false, P::NotUsed, true, false, S::Obfuscated, S::Obfuscated},
      {PqMode::Off, M::Off, true, P::Used, false, false, std::nullopt, S::Plain},
      {PqMode::Off, M::Required, false, P::NotUsed, true, false, S::Obfuscated, S::Obfuscated},
      {PqMode::Off, M::Auto, true, P::NotUsed, true, false, S::Obfuscated, S::Obfuscated},
      {PqMode::Off, M::Auto, false, P::Used, true, false, S::Obfuscated, S::Obfuscated},
      {PqMode::Off, M::Auto, false, P::NotUsed, false, true, std::nullopt, S::Plain},
      {PqMode::Off, M::Auto, false, P::Unknown, false, false, std::nullopt, S::Obfuscated},
      {PqMode::Off, M::Auto, false, P::Unknown, false, false, S::Obfuscated, S::Obfuscated},
      // Timer retries alternate while the peer is unknown...
      {PqMode::Off, M::Auto, false, P::Unknown, true, false, S::Obfuscated, S::Plain},
      {PqMode::Off, M::Auto, false, P::Unknown, true, false, S::Plain, S::Obfuscated},
      // ...and a kick always carries the trailer.
      {PqMode::Off, M::Auto, false, P::Unknown, true, true, S::Obfuscated, S::Obfuscated},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The case index is printed, since the rows have no names.
    EXPECT_EQ(initiation_style(c.pq, c.mode, c.forced_mask, c.peer, c.force, c.kick, c.previous),
              c.style)
        << "case " << i;
  }
}

TEST(TrailerDecisions, ResponseStyleAndLearning) {
  using M = ObfuscationMode;
  using S = HandshakeStyle;
  EXPECT_EQ(response_style(PqMode::Require, M::Off, S::Plain), S::Obfuscated);
  EXPECT_EQ(response_style(PqMode::Off, M::Required, S::Plain), S::Obfuscated);
  EXPECT_EQ(response_style(PqMode::Off, M::Auto, S::Plain), S::Plain);
  EXPECT_EQ(response_style(PqMode::Off, M::Auto, S::Obfuscated), S::Obfuscated);
  EXPECT_EQ(response_style(PqMode::Respond, M::Off, S::Obfuscated), S::Plain);

  using P = PeerTrailers;
  EXPECT_EQ(learn_peer_trailers(PqMode::Off, M::Auto, P::Unknown, S::Obfuscated), P::Used);
  EXPECT_EQ(learn_peer_trailers(PqMode::Respond, M::Auto, P::Used, S::Plain), P::NotUsed);
  EXPECT_EQ(learn_peer_trailers(PqMode::Require, M::Auto, P::Unknown, S::Plain), P::Unknown);
  EXPECT_EQ(learn_peer_trailers(PqMode::Off, M::Required, P::Unknown, S::Plain), P::Unknown);
  EXPECT_EQ(style_name(S::Plain), "Plain");
  EXPECT_EQ(style_name(S::Obfuscated), "Obfuscated");
}

TEST(TrailerDecisions, PlainAnswerToMaskedInitiationIsIgnored) {
  SentInitiations sent;
  // Each record pairs a sender index with whether that initiation went masked.
  sent.record({1, true});
  sent.record({2, false});
  sent.record({1, false});  // a resend with the same index overwrites its record in place
  EXPECT_EQ(sent.find(1), (SentInitiation{1, false}));
  sent.record({1, true});
  sent.record({3, true});  // the older record (1) gives way to the newer (2)
  EXPECT_FALSE(sent.find(1).has_value());
  EXPECT_EQ(sent.find(2), (SentInitiation{2, false}));
  EXPECT_EQ(sent.find(3), (SentInitiation{3, true}));

  TrailerInfo plain{1, false, std::nullopt};
  TrailerInfo masked{1, true, std::nullopt};
  // A plain trailer answering masked initiation 3 is ignored, while a masked answer to it is not.
  // Initiation 2 went plain, so a plain answer to it stands. Record 1 is gone, so nothing marks
  // its answer to be ignored.
  EXPECT_TRUE(ignore_response_trailer(sent, 3, plain));
  EXPECT_FALSE(ignore_response_trailer(sent, 3, masked));
  EXPECT_FALSE(ignore_response_trailer(sent, 2, plain));  // that initiation went plain
  EXPECT_FALSE(ignore_response_trailer(sent, 1, plain));  // no longer remembered
}

}  // namespace
}  // namespace zq::tunnel
