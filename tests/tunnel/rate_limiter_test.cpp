#include "tunnel/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "tunnel/trailer_vectors.h"

namespace zq::tunnel {
namespace {

using VerdictKind = RateVerdict::Kind;

using testing::CountingRandom;

const Key kResponderPublic{0x51, 0x52, 0x53};
const BootTime kStart = BootTime::from_s(10'000);

BootTime at_ms(int64_t ms) { return kStart + std::chrono::milliseconds(ms); }

// A handshake message sent to the responder: its bytes, a valid mac1 and a mac2 from the cookie
// when one is given.
struct Sender {
  uint32_t index;
  SourceAddress source;
  CookieJar jar;

  std::vector<uint8_t> message(uint8_t type = 1) {
    const size_t base = handshake_base_size(type);
    std::vector<uint8_t> m(base + 24, 0);
    for (size_t i = 8; i < base; ++i) m[i] = static_cast<uint8_t>(i ^ index);
    m[0] = type;
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(index >> (8 * i));
    const Mac16 mac1 = write_mac1(mac1_key(kResponderPublic), m, base);
    write_mac2(jar.cookie(), m, base);
    jar.remember_sent(index, mac1);
    return m;
  }
};

RateVerdict verify(RateLimiter& rl, const SourceAddress* src, std::span<const uint8_t> msg,
                   BootTime now, std::vector<uint8_t>* out = nullptr, bool mask = false) {
  std::vector<uint8_t> scratch(128);
  return rate_limiter_verify(rl, src, msg, out ? *out : scratch, mask, now);
}

TEST(RateLimiter, CookieReplyUnderLoadThenMac2IsAccepted) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, RateLimiter::kTunnelLimit, kStart, rnd.fill());
  Sender s{0x1234, SourceAddress::v4({203, 0, 113, 9}, 40000), {}};

  for (int i = 0; i < 10; ++i) {
    const auto m = s.message();
    EXPECT_EQ(verify(rl, &s.source, m, at_ms(10 * i)).kind, VerdictKind::Accept) << i;
  }
  // The eleventh within the second, without mac2: a 64-byte cookie reply.
  const auto m11 = s.message();
  std::vector<uint8_t> out(128, 0);
  const auto v = verify(rl, &s.source, m11, at_ms(200), &out);
  ASSERT_EQ(v.kind, VerdictKind::Reply);
  ASSERT_EQ(v.reply_length, 64u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[4] | out[5] << 8, 0x1234);

  // The initiator opens it with the responder's cookie key ...
  ASSERT_TRUE(s.jar.accept_reply(cookie_key(kResponderPublic), std::span(out).first(v.reply_length),
                                 at_ms(210)));
  ASSERT_TRUE(s.jar.cookie().has_value());
  // ... and its next message, with mac2, passes while the limiter is still over its limit.
  const auto m12 = s.message();
  EXPECT_EQ(verify(rl, &s.source, m12, at_ms(300)).kind, VerdictKind::Accept);
  // A response (base 92) with mac2 passes the same way.
  const auto r = s.message(2);
  EXPECT_EQ(verify(rl, &s.source, r, at_ms(310)).kind, VerdictKind::Accept);

  // Without mac2 another source is answered with a cookie reply; this one holds its cookie.
  Sender bare{0x99, SourceAddress::v4({203, 0, 113, 10}, 40000), {}};
  EXPECT_EQ(verify(rl, &bare.source, bare.message(), at_ms(400)).kind, VerdictKind::Reply);
  EXPECT_EQ(verify(rl, &s.source, bare.message(), at_ms(400)).kind, VerdictKind::Refuse);

  // A reset before a whole second has passed changes nothing; after it, bare messages pass.
  const auto third = SourceAddress::v4({203, 0, 113, 11}, 40000);
  rl.reset_count(at_ms(999));
  EXPECT_EQ(verify(rl, &third, bare.message(), at_ms(999)).kind, VerdictKind::Reply);
  rl.reset_count(at_ms(1000));
  EXPECT_EQ(verify(rl, &s.source, bare.message(), at_ms(1001)).kind, VerdictKind::Accept);
}

// Puts the limiter over its limit.
void overload(RateLimiter& rl) {
  Sender filler{1, SourceAddress::v4({10, 0, 0, 1}, 1), {}};
  for (uint64_t i = 0; i < rl.limit(); ++i) {
    const auto m = filler.message();
    ASSERT_EQ(verify(rl, nullptr, m, kStart).kind, VerdictKind::Accept);
  }
}

// Gets a cookie for `s` at `now` through a real reply.
void fetch_cookie(RateLimiter& rl, Sender& s, BootTime now) {
  std::vector<uint8_t> out(128);
  const auto m = s.message();
  const auto v = verify(rl, &s.source, m, now, &out);
  ASSERT_EQ(v.kind, VerdictKind::Reply);
  ASSERT_TRUE(s.jar.accept_reply(cookie_key(kResponderPublic), std::span(out).first(64), now));
}

TEST(RateLimiter, CookieLivesInItsBucketAndItsSourceOnly) {
  struct Case {
    const char* name;
    int64_t fetched_ms;
    int64_t used_ms;
    SourceAddress used_from;
    VerdictKind kind;
  };
  const auto home = SourceAddress::v4({198, 51, 100, 1}, 5000);
  std::array<uint8_t, 16> twin{198, 51, 100, 1};
  const Case cases[] = {
      {"same bucket", 1'000, 127'999, home, VerdictKind::Accept},
      {"next 128 s bucket", 100'000, 128'000, home, VerdictKind::Reply},
      {"same address, other port", 1'000, 3'500, SourceAddress::v4({198, 51, 100, 1}, 5001),
       VerdictKind::Reply},
      {"other address", 1'000, 2'000, SourceAddress::v4({198, 51, 100, 2}, 5000),
       VerdictKind::Reply},
      {"zero-extended IPv6 twin", 1'000, 2'000, SourceAddress::v6(twin, 5000), VerdictKind::Reply},
  };
  for (const auto& c : cases) {
    CountingRandom rnd;
    RateLimiter rl(kResponderPublic, 3, kStart, rnd.fill());
    overload(rl);
    Sender s{77, home, {}};
    fetch_cookie(rl, s, at_ms(c.fetched_ms));
    const auto m = s.message();
    EXPECT_EQ(verify(rl, &c.used_from, m, at_ms(c.used_ms)).kind, c.kind) << c.name;
  }
}

TEST(RateLimiter, AFloodWithAValidCookieIsLimitedPerSource) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 3, kStart, rnd.fill());
  overload(rl);
  Sender flood{5, SourceAddress::v4({203, 0, 113, 7}, 1111), {}};
  fetch_cookie(rl, flood, kStart);
  // One message every millisecond for a second, all with a valid mac2 and the limiter kept over
  // its limit: the burst, then one per 50 ms.
  int accepted = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    const auto m = flood.message();
    const auto v = verify(rl, &flood.source, m, at_ms(ms));
    if (v.kind == VerdictKind::Accept) {
      ++accepted;
    } else {
      ASSERT_EQ(v.kind, VerdictKind::Refuse);
      EXPECT_EQ(v.error, TunnelError::UnderLoad);
    }
  }
  EXPECT_EQ(accepted, 5 + 19);  // the burst, then every 50 ms from 50 to 950
  // Another address with its own cookie still has its whole burst.
  Sender other{6, SourceAddress::v4({203, 0, 113, 8}, 1111), {}};
  fetch_cookie(rl, other, at_ms(999));
  for (int i = 0; i < 5; ++i) {
    const auto m = other.message();
    EXPECT_EQ(verify(rl, &other.source, m, at_ms(999)).kind, VerdictKind::Accept) << i;
  }
  const auto m = other.message();
  EXPECT_EQ(verify(rl, &other.source, m, at_ms(999)).kind, VerdictKind::Refuse);

  // Once the flood stops, the source's own retry five seconds on passes even under load.
  rl.reset_count(at_ms(6000));
  overload(rl);
  const auto retry = flood.message();
  EXPECT_EQ(verify(rl, &flood.source, retry, at_ms(6000)).kind, VerdictKind::Accept);
}

// Under load, a source that spent its budget is turned away before its MACs are looked at: a
// broken mac1 or a missing mac2 from it draws the same UnderLoad refusal as a valid message,
// while every other source is checked as before and nothing new is tracked.
TEST(RateLimiter, ASourcePastItsBudgetIsDroppedBeforeItsMacs) {
  const auto flood_source = SourceAddress::v4({203, 0, 113, 7}, 1111);
  struct Case {
    const char* name;
    SourceAddress from;
    bool with_cookie;  // mac2 from the flooding source's cookie
    bool bad_mac1;
    int64_t at;        // ms after the burst was spent at 990 ms
    bool reset_first;  // the second turns over (the count drops under the limit) first
    VerdictKind kind;
    TunnelError error;
  };
  const Case cases[] = {
      {"spent source, valid mac2", flood_source, true, false, 0, false, VerdictKind::Refuse,
       TunnelError::UnderLoad},
      {"spent source, broken mac1", flood_source, true, true, 0, false, VerdictKind::Refuse,
       TunnelError::UnderLoad},
      {"spent source, no mac2", flood_source, false, false, 0, false, VerdictKind::Refuse,
       TunnelError::UnderLoad},
      {"spent source, other port", SourceAddress::v4({203, 0, 113, 7}, 2222), false, true, 0, false,
       VerdictKind::Refuse, TunnelError::UnderLoad},
      {"spent source, one token refilled", flood_source, true, false, 50, false,
       VerdictKind::Accept, TunnelError::InvalidMac},
      {"other source, broken mac1", SourceAddress::v4({203, 0, 113, 8}, 1111), false, true, 0,
       false, VerdictKind::Refuse, TunnelError::InvalidMac},
      {"other source, no mac2", SourceAddress::v4({203, 0, 113, 8}, 1111), false, false, 0, false,
       VerdictKind::Reply, TunnelError::InvalidMac},
      {"spent source under the limit, broken mac1", flood_source, true, true, 10, true,
       VerdictKind::Refuse, TunnelError::InvalidMac},
      {"spent source under the limit, valid", flood_source, true, false, 10, true,
       VerdictKind::Accept, TunnelError::InvalidMac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRandom rnd;
    RateLimiter rl(kResponderPublic, 3, kStart, rnd.fill());
    overload(rl);
    Sender flood{5, flood_source, {}};
    fetch_cookie(rl, flood, at_ms(990));
    for (uint64_t i = 0; i < RateLimiter::kSourceBurst; ++i) {
      const auto m = flood.message();
      ASSERT_EQ(verify(rl, &flood.source, m, at_ms(990)).kind, VerdictKind::Accept);
    }
    const size_t tracked = rl.tracked_sources();
    const BootTime now = at_ms(990 + c.at);
    if (c.reset_first) {
      rl.reset_count(now);
      ASSERT_FALSE(rl.under_load());
      ASSERT_TRUE(rl.source_exhausted(flood_source, now));
    }
    Sender s{6, c.from, {}};
    if (c.with_cookie) s.jar = flood.jar;
    auto m = s.message();
    if (c.bad_mac1) m[116] ^= 1;
    const auto v = verify(rl, &c.from, m, now);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind == VerdictKind::Refuse) {
      EXPECT_EQ(v.error, c.error);
    }
    EXPECT_EQ(rl.tracked_sources(), tracked);
  }
}

TEST(RateLimiter, SourcesShareABucketByAddressOrSlash64) {
  const std::array<uint8_t, 16> host_a{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<uint8_t, 16> host_b = host_a;  // same /64, another host
  host_b[15] = 2;
  std::array<uint8_t, 16> next_64 = host_a;  // the next /64
  next_64[7] = 2;
  const struct {
    const char* name;
    SourceAddress first;
    SourceAddress second;
    bool shared;
  } cases[] = {
      {"IPv4, other port", SourceAddress::v4({192, 0, 2, 1}, 1),
       SourceAddress::v4({192, 0, 2, 1}, 2), true},
      {"IPv4, next address", SourceAddress::v4({192, 0, 2, 1}, 1),
       SourceAddress::v4({192, 0, 2, 2}, 1), false},
      {"IPv6, same /64", SourceAddress::v6(host_a, 1), SourceAddress::v6(host_b, 1), true},
      {"IPv6, next /64", SourceAddress::v6(host_a, 1), SourceAddress::v6(next_64, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingRandom rnd;
    RateLimiter rl(kResponderPublic, 3, kStart, rnd.fill());
    for (uint64_t i = 0; i < RateLimiter::kSourceBurst; ++i) {
      ASSERT_TRUE(rl.source_allowed(c.first, kStart));
    }
    EXPECT_FALSE(rl.source_allowed(c.first, kStart));
    EXPECT_EQ(rl.source_allowed(c.second, kStart), !c.shared);
  }
}

TEST(RateLimiter, SourceTableIsBoundedAndForgetsRefilledSources) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 3, kStart, rnd.fill());
  // Under the limit nothing is tracked.
  Sender s{9, SourceAddress::v4({198, 51, 100, 9}, 1), {}};
  const auto m = s.message();
  EXPECT_EQ(verify(rl, &s.source, m, kStart).kind, VerdictKind::Accept);
  EXPECT_EQ(rl.tracked_sources(), 0u);

  auto v4 = [](size_t i) {
    return SourceAddress::v4(
        {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
        1);
  };
  for (size_t i = 0; i < RateLimiter::kSourceTableSize; ++i)
    ASSERT_TRUE(rl.source_allowed(v4(i), kStart));
  EXPECT_EQ(rl.tracked_sources(), RateLimiter::kSourceTableSize);
  // Full: a new source is refused, a known one keeps its budget.
  EXPECT_FALSE(rl.source_allowed(v4(RateLimiter::kSourceTableSize), kStart));
  EXPECT_TRUE(rl.source_allowed(v4(0), kStart));
  // 49 ms later no bucket has refilled, so nothing is dropped; at 250 ms every bucket but the
  // one used twice has (a whole burst is 250 ms of credit), and at 1 s all have.
  rl.reset_count(at_ms(49));
  EXPECT_EQ(rl.tracked_sources(), RateLimiter::kSourceTableSize);
  rl.reset_count(at_ms(1100));
  EXPECT_EQ(rl.tracked_sources(), 0u);
  EXPECT_TRUE(rl.source_allowed(v4(RateLimiter::kSourceTableSize), at_ms(1100)));
}

TEST(RateLimiter, RefusalsTable) {
  struct Case {
    const char* name;
    bool overloaded;
    bool bad_mac1;
    bool has_source;
    size_t out_size;
    size_t truncate;  // bytes to drop from the message
    VerdictKind kind;
    TunnelError error;
  };
  const Case cases[] = {
      {"wrong mac1, not under load", false, true, true, 128, 0, VerdictKind::Refuse,
       TunnelError::InvalidMac},
      {"wrong mac1, under load", true, true, true, 128, 0, VerdictKind::Refuse,
       TunnelError::InvalidMac},
      {"under load without a source", true, false, false, 128, 0, VerdictKind::Refuse,
       TunnelError::UnderLoad},
      {"reply does not fit", true, false, true, 63, 0, VerdictKind::Refuse,
       TunnelError::DestinationBufferTooSmall},
      {"shorter than its base", false, false, true, 128, 30, VerdictKind::Refuse,
       TunnelError::IncorrectPacketLength},
      {"reply fits exactly", true, false, true, 64, 0, VerdictKind::Reply, TunnelError::InvalidMac},
  };
  for (const auto& c : cases) {
    CountingRandom rnd;
    RateLimiter rl(kResponderPublic, 2, kStart, rnd.fill());
    if (c.overloaded) overload(rl);
    Sender s{5, SourceAddress::v4({192, 0, 2, 5}, 9), {}};
    auto m = s.message();
    if (c.bad_mac1) m[116] ^= 1;
    m.resize(m.size() - 24 - c.truncate);
    std::vector<uint8_t> out(c.out_size);
    const auto v =
        rate_limiter_verify(rl, c.has_source ? &s.source : nullptr, m, out, false, kStart);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    if (c.kind == VerdictKind::Refuse) {
      EXPECT_EQ(v.error, c.error) << c.name;
    }
  }
}

TEST(RateLimiter, OtherTypesPassUnchecked) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 1, kStart, rnd.fill());
  overload(rl);
  for (uint8_t type : {3, 4, 0x7F}) {
    std::vector<uint8_t> m(64, 0xCC);
    m[0] = type;
    EXPECT_EQ(verify(rl, nullptr, m, kStart).kind, VerdictKind::Accept) << int(type);
  }
}

TEST(RateLimiter, MaskedReplyAndFreshNonces) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 1, kStart, rnd.fill());
  EXPECT_EQ(rl.receiving_mask_key(), header_mask_key(kResponderPublic));
  overload(rl);
  Sender s{0xABCDEF, SourceAddress::v4({192, 0, 2, 8}, 8), {}};
  std::vector<uint8_t> a(64), b(64);
  const auto m = s.message();
  ASSERT_EQ(rate_limiter_verify(rl, &s.source, m, a, true, kStart).kind, VerdictKind::Reply);
  const auto elsewhere = SourceAddress::v4({192, 0, 2, 9}, 8);
  ASSERT_EQ(rate_limiter_verify(rl, &elsewhere, m, b, false, kStart).kind, VerdictKind::Reply);
  EXPECT_NE(a[0], 3);  // the header travels masked
  // The sender unmasks with the key of the receiver it addressed.
  mask_header(header_mask_key(kResponderPublic), a);
  EXPECT_EQ(a[0], 3);
  EXPECT_EQ(a[4] | a[5] << 8 | a[6] << 16, 0xABCDEF);
  // Each reply gets its own nonce.
  EXPECT_FALSE(std::equal(a.begin() + 8, a.begin() + 32, b.begin() + 8));
  EXPECT_TRUE(s.jar.accept_reply(cookie_key(kResponderPublic), a, kStart).has_value());
}

// One cookie reply per source and spacing: the source holds the cookie its next message's mac2
// uses, and an honest sender whose reply was lost retries later than the spacing. Messages
// without mac2 from a source inside its spacing are dropped before their mac1 is checked.
TEST(RateLimiter, CookieRepliesAreSpacedPerSource) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 1, kStart, rnd.fill());
  overload(rl);
  Sender flood{7, SourceAddress::v4({192, 0, 2, 50}, 1000), {}};
  const auto m = flood.message();
  EXPECT_EQ(verify(rl, &flood.source, m, kStart).kind, VerdictKind::Reply);
  for (int i = 1; i < 1000; ++i) {
    const auto v = verify(rl, &flood.source, m, at_ms(i));
    EXPECT_EQ(v.kind, VerdictKind::Refuse);
    EXPECT_EQ(v.error, TunnelError::UnderLoad);
  }
  // Another port of the address, and a wrong mac1 from it, are the same source.
  const auto other_port = SourceAddress::v4({192, 0, 2, 50}, 1001);
  auto bad = m;
  bad[116] ^= 1;
  EXPECT_EQ(verify(rl, &other_port, m, at_ms(1000)).kind, VerdictKind::Refuse);
  EXPECT_EQ(verify(rl, &flood.source, bad, at_ms(1000)).error, TunnelError::UnderLoad);
  // An IPv6 /64 is one source.
  std::array<uint8_t, 16> a6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
  std::array<uint8_t, 16> b6 = a6;
  b6[15] = 2;
  const auto v6a = SourceAddress::v6(a6, 1), v6b = SourceAddress::v6(b6, 1);
  EXPECT_EQ(verify(rl, &v6a, m, at_ms(1000)).kind, VerdictKind::Reply);
  EXPECT_EQ(verify(rl, &v6b, m, at_ms(1000)).kind, VerdictKind::Refuse);
  EXPECT_EQ(rl.replies_sent(), 2u);
  // After the spacing (the tick forgets the source) the next one is answered again.
  rl.reset_count(kStart + RateLimiter::kReplySpacing);
  overload(rl);
  EXPECT_EQ(rl.replied_sources(), 1u) << "the IPv6 source is still inside its spacing";
  EXPECT_EQ(verify(rl, &flood.source, m, kStart + RateLimiter::kReplySpacing).kind,
            VerdictKind::Reply);
  // A message with mac2 is still judged by its cookie, inside the spacing too.
  std::vector<uint8_t> out(128);
  Sender honest{8, SourceAddress::v4({192, 0, 2, 60}, 1000), {}};
  const auto first = honest.message();
  ASSERT_EQ(verify(rl, &honest.source, first, at_ms(3000), &out).kind, VerdictKind::Reply);
  ASSERT_TRUE(
      honest.jar.accept_reply(cookie_key(kResponderPublic), std::span(out).first(64), at_ms(3000)));
  EXPECT_EQ(verify(rl, &honest.source, honest.message(), at_ms(3100)).kind, VerdictKind::Accept);
}

// Spoofed sources each take their one reply, and together no more than the cap a second; the
// next second they may take the cap again. An honest sender that arrives after the cap retries
// within its 5 s and is answered once a new second has begun.
TEST(RateLimiter, CookieRepliesAreCappedPerSecondOverAll) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 1, kStart, rnd.fill());
  overload(rl);
  const auto spoofed = [](uint32_t i) {
    return SourceAddress::v4(
        {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
        5);
  };
  Sender s{9, spoofed(0), {}};
  const auto m = s.message();
  size_t replies = 0;
  for (uint32_t i = 0; i < 3 * RateLimiter::kReplyCap; ++i) {
    const auto src = spoofed(i);
    replies += verify(rl, &src, m, at_ms(i / 10)).kind == VerdictKind::Reply ? 1 : 0;
  }
  EXPECT_EQ(replies, RateLimiter::kReplyCap);
  const auto honest = SourceAddress::v4({192, 0, 2, 99}, 7);
  EXPECT_EQ(verify(rl, &honest, m, at_ms(400)).kind, VerdictKind::Refuse);
  rl.reset_count(at_ms(1000));
  overload(rl);
  EXPECT_EQ(verify(rl, &honest, m, at_ms(1000)).kind, VerdictKind::Reply);
  EXPECT_LE(rl.replied_sources(), RateLimiter::kReplyCap + 1);
  // Two seconds later every spoofed source has been forgotten.
  rl.reset_count(at_ms(3000));
  EXPECT_EQ(rl.replied_sources(), 0u);
  EXPECT_EQ(rl.replies_sent(), RateLimiter::kReplyCap + 1);
}

TEST(RateLimiter, ConcurrentCountAdmitsExactlyTheLimit) {
  CountingRandom rnd;
  RateLimiter rl(kResponderPublic, 1000, kStart, rnd.fill());
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (rl.admit()) admitted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 1000);
}

}  // namespace
}  // namespace zq::tunnel
