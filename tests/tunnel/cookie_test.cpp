/*
 * Checks the cookie machinery against fixed vectors from trailer_vectors(). Both keys are derived
 * from the responder's public key. mac1 and mac2 are computed over a message's base bytes. A
 * 64-byte cookie reply is sealed with mac1 as associated data and opened again. make_cookie must
 * change with the secret, the time bucket, the address family, the address and the port. CookieJar
 * keeps only the cookie that answers its last remembered index and mac1, and drops it after 120
 * seconds.
 */
#include "tunnel/cookie.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "tunnel/trailer_vectors.h"

namespace zq::tunnel {
namespace {

using testing::hex_array;
using testing::trailer_vectors;
using testing::unhex;

// Each derived value and MAC is compared as hex with the fixture, so any change in derivation
// order or in the covered length shows up as a string mismatch.
TEST(Cookie, MacsAndReplyMatchIndependentVectors) {
  const auto v = trailer_vectors();
  const Key responder = hex_array<32>(v["b_public"]);
  EXPECT_EQ(hex_encode(mac1_key(responder)), v["mac1_key"].get<std::string>());
  EXPECT_EQ(hex_encode(cookie_key(responder)), v["cookie_key"].get<std::string>());

  // The fixture message already carries its mac1; mac1 is computed over only the first
  // kInitiationSize bytes it is given.
  auto init = unhex(v["initiation_with_mac1"]);
  EXPECT_EQ(hex_encode(compute_mac1(mac1_key(responder), init, kInitiationSize)),
            v["mac1"].get<std::string>());
  EXPECT_TRUE(mac1_valid(mac1_key(responder), init, kInitiationSize));
  const Mac16 cookie = hex_array<16>(v["cookie"]);
  EXPECT_EQ(hex_encode(compute_mac2(cookie, init, kInitiationSize)),
            v["mac2_with_cookie"].get<std::string>());

  // The test's offsets suggest a layout of 8 leading bytes (here carrying index 0x0A0B0C0D), a
  // 24-byte nonce, the 16-byte sealed cookie and a 16-byte tag, which matches the 64-byte buffer.
  // OpenFailures flips bytes 8, 40 and 63 at those positions.
  std::vector<uint8_t> reply(64);
  write_cookie_reply(reply, 0x0A0B0C0D, hex_array<24>(v["cookie_nonce"]), cookie_key(responder),
                     cookie, hex_array<16>(v["mac1"]));
  EXPECT_EQ(hex_encode(reply), v["cookie_reply"].get<std::string>());

  // Opening with the same key and the mac1 the reply was sealed against must give back the exact
  // cookie that was written.
  auto opened =
      open_cookie_reply(cookie_key(responder), unhex(v["cookie_reply"]), hex_array<16>(v["mac1"]));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, cookie);
}

TEST(Cookie, OpenFailures) {
  const auto v = trailer_vectors();
  const Key key = cookie_key(hex_array<32>(v["b_public"]));
  const Mac16 mac1 = hex_array<16>(v["mac1"]);
  const auto good = unhex(v["cookie_reply"]);
  struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    Key key;
    Mac16 mac1;
    TunnelError error;
  };
  // Returns a copy of the good reply with the low bit of one byte inverted; the original stays
  // intact for the other cases.
  auto flipped = [&](size_t at) {
    auto r = good;
    r[at] ^= 1;
    return r;
  };
  Key other_key = key;
  other_key[0] ^= 1;
  Mac16 other_mac1 = mac1;
  other_mac1[15] ^= 1;
  // A reply one byte short is refused as InvalidPacket before any decryption. Every other case has
  // the right length and fails only at the tag, including a changed mac1, which shows that mac1 is
  // bound as associated data.
  const Case cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.end() - 1), key, mac1,
       TunnelError::InvalidPacket},
      {"other key", good, other_key, mac1, TunnelError::InvalidAeadTag},
      {"other mac1", good, key, other_mac1, TunnelError::InvalidAeadTag},
      {"nonce changed", flipped(8), key, mac1, TunnelError::InvalidAeadTag},
      {"ciphertext changed", flipped(40), key, mac1, TunnelError::InvalidAeadTag},
      {"tag changed", flipped(63), key, mac1, TunnelError::InvalidAeadTag},
  };
  for (const auto& c : cases) {
    auto r = open_cookie_reply(c.key, c.reply, c.mac1);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Cookie, BindsFamilyAddressAndPort) {
  const std::array<uint8_t, 16> secret{1, 2, 3, 4, 5};
  const auto v4a = SourceAddress::v4({192, 0, 2, 1}, 51820);
  std::array<uint8_t, 16> zero_extended{192, 0, 2, 1};
  struct Case {
    const char* name;
    SourceAddress other;
    uint64_t bucket;
    bool same;
  } cases[] = {
      {"same source, same bucket", v4a, 7, true},
      {"next bucket", v4a, 8, false},
      {"other port", SourceAddress::v4({192, 0, 2, 1}, 51821), 7, false},
      {"other IPv4 address", SourceAddress::v4({192, 0, 2, 2}, 51820), 7, false},
      {"zero-extended IPv6 twin", SourceAddress::v6(zero_extended, 51820), 7, false},
  };
  const Mac16 base = make_cookie(secret, 7, v4a);
  for (const auto& c : cases) {
    EXPECT_EQ(make_cookie(secret, c.bucket, c.other) == base, c.same) << c.name;
  }
  std::array<uint8_t, 16> other_secret = secret;
  other_secret[15] = 9;
  EXPECT_NE(make_cookie(other_secret, 7, v4a), base);
}

// Buckets are 128 seconds wide: 127999 ms after start is still bucket 0 and 128000 ms is bucket 1.
// A time 1000 ms before start gives bucket 0 rather than a wrapped huge value.
TEST(Cookie, Buckets) {
  const BootTime start = BootTime::from_s(5000);
  struct {
    int64_t after_ms;
    uint64_t bucket;
  } cases[] = {{0, 0}, {127'999, 0}, {128'000, 1}, {255'999, 1}, {256'000, 2}, {-1000, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(cookie_bucket(start, start + std::chrono::milliseconds(c.after_ms)), c.bucket)
        << c.after_ms;
  }
}

TEST(Cookie, SourceFromSockaddr) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  // The port is stored in network order, and from_sockaddr must return it in host order as 4242.
  in.sin_port = htons(4242);
  inet_pton(AF_INET, "198.51.100.7", &in.sin_addr);
  auto a = SourceAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, SourceAddress::v4({198, 51, 100, 7}, 4242));

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  auto b = SourceAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->family, SourceAddress::Family::V6);
  EXPECT_EQ(b->port, 443);
  EXPECT_EQ(b->address[0], 0x20);
  EXPECT_EQ(b->address[15], 0x01);

  // Families other than IPv4 and IPv6, and a null pointer, give an empty result instead of an
  // address.
  sockaddr un{};
  un.sa_family = AF_UNIX;
  EXPECT_FALSE(SourceAddress::from_sockaddr(&un).has_value());
  EXPECT_FALSE(SourceAddress::from_sockaddr(nullptr).has_value());
}

TEST(CookieJar, AcceptsOnlyTheAnswerToItsLastMessage) {
  const auto v = trailer_vectors();
  const Key key = cookie_key(hex_array<32>(v["b_public"]));
  const auto reply = unhex(v["cookie_reply"]);  // answers index 0x0A0B0C0D, mac1 of the fixture
  const Mac16 mac1 = hex_array<16>(v["mac1"]);
  const BootTime t = BootTime::from_s(100);

  // A jar that has remembered nothing refuses any reply as UnexpectedPacket.
  CookieJar fresh;
  EXPECT_EQ(fresh.accept_reply(key, reply, t).error(), TunnelError::UnexpectedPacket);

  CookieJar jar;
  // The index and mac1 remembered here are what the reply must match; a successful accept stores
  // the cookie and the time it was received.
  jar.remember_sent(0x0A0B0C0D, mac1);
  ASSERT_TRUE(jar.accept_reply(key, reply, t).has_value());
  ASSERT_TRUE(jar.cookie().has_value());
  EXPECT_EQ(*jar.cookie(), (hex_array<16>(v["cookie"])));
  EXPECT_EQ(jar.cookie_received(), t);

  // A later message: the old reply no longer matches and the stored cookie stays.
  jar.remember_sent(0x0A0B0C0E, mac1);
  EXPECT_EQ(jar.accept_reply(key, reply, t + std::chrono::seconds(1)).error(),
            TunnelError::WrongIndex);
  EXPECT_EQ(*jar.cookie(), (hex_array<16>(v["cookie"])));
  EXPECT_EQ(jar.cookie_received(), t);

  // Right index, other mac1: the reply does not open.
  Mac16 other = mac1;
  other[0] ^= 1;
  jar.remember_sent(0x0A0B0C0D, other);
  // The index matches, but the reply was sealed against a different mac1, so opening fails the
  // tag; the earlier cookie survives this failure too.
  EXPECT_EQ(jar.accept_reply(key, reply, t).error(), TunnelError::InvalidAeadTag);
  EXPECT_TRUE(jar.cookie().has_value());
}

TEST(CookieJar, ExpiresAfter120WholeSeconds) {
  const auto v = trailer_vectors();
  const BootTime t = BootTime::from_s(100);
  struct {
    int64_t after_ms;
    bool kept;
  } cases[] = {{0, true}, {119'999, true}, {120'000, false}, {500'000, false}};
  for (const auto& c : cases) {
    CookieJar jar;
    jar.remember_sent(0x0A0B0C0D, hex_array<16>(v["mac1"]));
    ASSERT_TRUE(
        jar.accept_reply(cookie_key(hex_array<32>(v["b_public"])), unhex(v["cookie_reply"]), t));
    // The cookie survives until 120000 ms have passed since it was received: 119999 ms keeps it,
    // 120000 ms removes it.
    jar.expire(t + std::chrono::milliseconds(c.after_ms));
    EXPECT_EQ(jar.cookie().has_value(), c.kept) << c.after_ms;
  }
}

TEST(Cookie, WriteMacs) {
  const Key peer{7, 7, 7};
  // The message has 30 extra bytes past kResponseSize, so the test can show that bytes beyond the
  // base message are covered by neither MAC.
  std::vector<uint8_t> msg(kResponseSize + 30, 0x33);
  msg[0] = 2;
  const Mac16 mac1 = write_mac1(mac1_key(peer), msg, kResponseSize);
  EXPECT_TRUE(mac1_valid(mac1_key(peer), msg, kResponseSize));
  // write_mac1 both returns the MAC and stores it in the message at offset 60.
  EXPECT_TRUE(std::equal(mac1.begin(), mac1.end(), msg.begin() + 60));
  write_mac2(std::nullopt, msg, kResponseSize);
  // With no cookie, the 16 mac2 bytes at offset 76 are zeroed rather than left at the 0x33 fill.
  EXPECT_TRUE(std::all_of(msg.begin() + 76, msg.begin() + 92, [](uint8_t b) { return b == 0; }));
  const Mac16 cookie{9};
  write_mac2(cookie, msg, kResponseSize);
  EXPECT_TRUE(mac2_valid(cookie, msg, kResponseSize));
  // The bytes after the base message are not covered.
  msg.back() ^= 1;
  EXPECT_TRUE(mac1_valid(mac1_key(peer), msg, kResponseSize));
  EXPECT_TRUE(mac2_valid(cookie, msg, kResponseSize));
  msg[10] ^= 1;
  EXPECT_FALSE(mac1_valid(mac1_key(peer), msg, kResponseSize));
  EXPECT_FALSE(mac2_valid(cookie, msg, kResponseSize));
  // A span one byte shorter than the base message (91 bytes) is not accepted even though the bytes
  // it holds are unchanged.
  EXPECT_FALSE(mac1_valid(mac1_key(peer), std::span(msg).first(91), kResponseSize));
}

}  // namespace
}  // namespace zq::tunnel
