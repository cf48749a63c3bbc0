// What a received, authenticated payload turns into on a session with inner frames, the path
// challenge rate limit, self-probe replies, ledgers and the frame writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::framed;
using testing::ipv4_packet;
using testing::ipv6_packet;
using testing::Options;
using testing::TunnelPair;
using Kind = TunnelResult::Kind;

// Seals `plaintext` as it is (no framing added) with the sender's current session.
std::vector<uint8_t> seal_raw(Tunnel& sender, std::span<const uint8_t> plaintext) {
  // A framed session's empty message is 36 bytes and a plain one's is 32, so prepare is given room
  // for exactly an empty payload. The raw plaintext is then copied in from byte 16, after the
  // message header, and plaintext_len is widened so that seal encrypts those bytes with no frame
  // header in front of them.
  auto s = sender.current_session();
  std::vector<uint8_t> out(plaintext.size() + 64);
  const size_t bare = s->inner_frames() ? 36 : 32;
  auto m = s->prepare({}, std::span<uint8_t>(out).first(bare), nullptr, testing::seeded_random(3));
  if (!plaintext.empty()) std::memcpy(out.data() + 16, plaintext.data(), plaintext.size());
  m->plaintext_len = plaintext.size();
  // Seal returns the sealed length, so the vector is cut down from its plaintext + 64 spare bytes
  // to the real message.
  const size_t len = Session::seal(*m, *sending_key(*s), out);
  out.resize(len);
  return out;
}

// Builds an inner frame: byte 0 is 0x01, then the kind, a big-endian 16-bit length, the body, and
// `fill` bytes of 0xEE. For example, frame(1, 40-byte packet, 23) is 67 bytes with length 0x0028.
// `declared` writes a length that differs from the body's, as body_past_plaintext does with 21 for
// a 20-byte body.
std::vector<uint8_t> frame(uint8_t kind, std::vector<uint8_t> body, size_t fill = 0,
                           std::optional<uint16_t> declared = std::nullopt) {
  const uint16_t l = declared ? *declared : static_cast<uint16_t>(body.size());
  std::vector<uint8_t> f(4 + body.size() + fill, 0xEE);
  f[0] = 0x01;
  f[1] = kind;
  f[2] = static_cast<uint8_t>(l >> 8);
  f[3] = static_cast<uint8_t>(l);
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}

// Rewrites the IPv4 version/IHL byte and the total-length field of a `len`-byte packet. For
// example, v4_total(40, 22, 6) claims a 24-byte header (6 words) inside a 22-byte total.
std::vector<uint8_t> v4_total(size_t len, uint16_t total, uint8_t ihl_words = 5) {
  auto p = ipv4_packet(len);
  p[0] = static_cast<uint8_t>(0x40 | ihl_words);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  return p;
}

// Overwrites the IPv6 payload-length field (bytes 4-5). The delivered size is the 40-byte fixed
// header plus that length, so an 8-byte payload is delivered as 48 bytes.
std::vector<uint8_t> v6_claiming(size_t payload, uint16_t claimed) {
  auto p = ipv6_packet(payload);
  p[4] = static_cast<uint8_t>(claimed >> 8);
  p[5] = static_cast<uint8_t>(claimed);
  return p;
}

// A zeroed ledger body whose byte 39 is set only when the body reaches 40 bytes. The table expects
// a 39-byte ledger to be dropped while still counting in rx_ledgers.
std::vector<uint8_t> ledger_body(size_t n) {
  std::vector<uint8_t> b(n, 0);
  if (n >= 8) b[7] = 5;  // packets sent to us: 5
  if (n >= 40) b[39] = 0x01;
  return b;
}

// One received plaintext and what B must make of it: the result kind, the error, the delivered
// length, and the change in each receive counter.
struct FrameCase {
  const char* name;
  std::vector<uint8_t> plaintext;
  Kind kind;
  TunnelError error;
  size_t delivered_len;  // for Deliver and ChainForward
  bool counted;          // the message counts as received (rx_bytes grows)
  uint64_t rx_packets, rx_keepalives, rx_ledgers, rx_data_packets;
};

class FrameTable : public ::testing::TestWithParam<FrameCase> {};

// Each case completes a framed handshake, seals the raw plaintext from A, has B receive it, and
// compares B's counters before and after.
TEST_P(FrameTable, Dispatch) {
  const auto& c = GetParam();
  TunnelPair p(framed(), framed());
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  ASSERT_TRUE(p.a->current_session()->inner_frames());
  const TunnelCounters before = p.b->counters();
  auto msg = seal_raw(*p.a, c.plaintext);
  std::vector<uint8_t> out(2048);
  auto r = p.b->receive(msg, out, false, p.now);
  ASSERT_EQ(r.kind, c.kind);
  if (c.kind == Kind::Error) {
    EXPECT_EQ(r.error, c.error);
  }
  if (c.kind == Kind::DeliverIpv4 || c.kind == Kind::DeliverIpv6 || c.kind == Kind::ChainForward) {
    EXPECT_EQ(r.data.size(), c.delivered_len);
  }
  const TunnelCounters& after = p.b->counters();
  // When a message counts, rx_bytes grows by the whole sealed message, not by the plaintext.
  EXPECT_EQ(after.rx_bytes - before.rx_bytes, c.counted ? msg.size() : 0u);
  EXPECT_EQ(after.rx_packets - before.rx_packets, c.rx_packets);
  EXPECT_EQ(after.rx_keepalives - before.rx_keepalives, c.rx_keepalives);
  EXPECT_EQ(after.rx_ledgers - before.rx_ledgers, c.rx_ledgers);
  EXPECT_EQ(after.rx_data_packets - before.rx_data_packets, c.rx_data_packets);
}

// An 11-byte chain payload. A second byte of 1 is forwarded and 2 is rejected; with 5 fill bytes
// the delivery is still 11, so the fill is trimmed.
std::vector<uint8_t> chain(uint8_t second) {
  return {0x7F, second, 0, 0, 0x12, 0x34, 0x56, 0x78, 1, 2, 3};
}

// The error is compared only when the expected kind is Error, so cases that succeed carry this
// value unchecked.
const TunnelError kNone = TunnelError::DestinationBufferTooSmall;

// The cases pin the length rules: a delivery is cut to its own length field. An IPv4 total past
// the body (41 > 40), under 20, or under IHL×4 (22 < 24) is InvalidPacket; exactly the header (24)
// is delivered. These IP errors still count the message and a data packet. Frames too short to
// parse, or whose declared length runs past the plaintext, count nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameTable,
    ::testing::Values(
        FrameCase{"ipv4_fill_trimmed", frame(1, ipv4_packet(40), 23), Kind::DeliverIpv4, kNone, 40,
                  true, 1, 0, 0, 1},
        FrameCase{"ipv4_total_beyond_body", frame(1, v4_total(40, 41)), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"ipv4_total_below_20", frame(1, v4_total(40, 19)), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"ipv4_total_below_header", frame(1, v4_total(40, 22, 6)), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"ipv4_total_equals_header", frame(1, v4_total(40, 24, 6)), Kind::DeliverIpv4,
                  kNone, 24, true, 1, 0, 0, 1},
        FrameCase{"ipv6_fill_trimmed", frame(1, ipv6_packet(8), 9), Kind::DeliverIpv6, kNone, 48,
                  true, 1, 0, 0, 1},
        FrameCase{"ipv6_total_beyond_body", frame(1, v6_claiming(8, 9)), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"one_byte", frame(1, {0x45}), Kind::Error, TunnelError::InvalidPacket, 0, true, 0,
                  0, 0, 1},
        FrameCase{"seven_bytes", frame(1, {0x45, 0, 0, 7, 0, 0, 0}), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"unknown_ip_version", frame(1, std::vector<uint8_t>(40, 0x20)), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"chain_frame", frame(1, chain(1), 5), Kind::ChainForward, kNone, 11, true, 1, 0,
                  0, 1},
        FrameCase{"chain_bad_second_byte", frame(1, chain(2)), Kind::Error,
                  TunnelError::InvalidPacket, 0, true, 0, 0, 0, 1},
        FrameCase{"framed_keepalive_with_fill", frame(2, {}, 30), Kind::Done, kNone, 0, true, 1, 1,
                  0, 0},
        FrameCase{"keepalive_with_body_is_unknown", frame(2, {1, 2}), Kind::Done, kNone, 0, true, 1,
                  0, 0, 0},
        FrameCase{"unknown_kind", frame(9, {1, 2, 3}), Kind::Done, kNone, 0, true, 1, 0, 0, 0},
        FrameCase{"ledger", frame(3, ledger_body(40)), Kind::Done, kNone, 0, true, 1, 0, 1, 0},
        FrameCase{"short_ledger_ignored", frame(3, ledger_body(39)), Kind::Done, kNone, 0, true, 1,
                  0, 1, 0},
        FrameCase{"chain_ledger", frame(4, ledger_body(40)), Kind::Done, kNone, 0, true, 1, 0, 0,
                  0},
        FrameCase{"answer", frame(6, {0, 0, 0, 7, 1, 0, 0, 0}), Kind::PathAnswer, kNone, 0, true, 1,
                  0, 0, 0},
        // Bodies too short to parse fail before the message counts as received.
        FrameCase{"short_challenge", frame(5, {0, 0, 0, 7, 1, 0, 0}, 20), Kind::Error,
                  TunnelError::InvalidPacket, 0, false, 0, 0, 0, 0},
        FrameCase{"short_answer", frame(6, {0, 0, 0, 7, 1, 0, 0}, 20), Kind::Error,
                  TunnelError::InvalidPacket, 0, false, 0, 0, 0, 0},
        FrameCase{"short_pq_frame", frame(7, std::vector<uint8_t>(11, 1), 20), Kind::Error,
                  TunnelError::InvalidPacket, 0, false, 0, 0, 0, 0},
        FrameCase{"body_past_plaintext", frame(1, ipv4_packet(20), 0, 21), Kind::Error,
                  TunnelError::InvalidPacket, 0, false, 0, 0, 0, 0},
        FrameCase{"three_bytes",
                  {0x01, 0x01, 0x00},
                  Kind::Error,
                  TunnelError::InvalidPacket,
                  0,
                  false,
                  0,
                  0,
                  0,
                  0},
        FrameCase{"empty_on_framed_session",
                  {},
                  Kind::Error,
                  TunnelError::InvalidPacket,
                  0,
                  false,
                  0,
                  0,
                  0,
                  0},
        FrameCase{"unframed_on_framed_session", ipv4_packet(28), Kind::Error,
                  TunnelError::InvalidPacket, 0, false, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TunnelFrames, ChallengeWithTokenFlagAndAnswer) {
  TunnelPair p(framed(), framed());
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  p.b->set_answer_challenges(true);
  std::vector<uint8_t> out(2048);
  // The challenge carries token 0xA1B2C3D4 and flag 0x01 in a 100-byte frame; the sealed message
  // is 100 + 32 = 132 bytes.
  auto sent = p.a->send_challenge_frame(0, 0xA1B2C3D4, 0x01, 100, out, p.now);
  ASSERT_TRUE(sent.is_send());
  std::vector<uint8_t> challenge(sent.data.begin(), sent.data.end());
  EXPECT_EQ(challenge.size(), 132u);  // 100 bytes of plaintext
  std::vector<uint8_t> reply(2048);
  auto r = p.b->receive(challenge, reply, false, p.now);
  ASSERT_EQ(r.kind, Kind::PathChallenge);
  EXPECT_EQ(r.token, 0xA1B2C3D4u);
  EXPECT_TRUE(r.flag_bit);
  // B must answer while receiving; the answer comes back in r.data and is then fed to A as an
  // ordinary message.
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.data.size(), challenge.size());  // the answer is as large as the challenge
  std::vector<uint8_t> answer(r.data.begin(), r.data.end());
  auto a = p.a->receive(answer, out, false, p.now);
  ASSERT_EQ(a.kind, Kind::PathAnswer);
  EXPECT_EQ(a.token, 0xA1B2C3D4u);
}

// Answers come from a bucket of 4 tokens refilled at 8 a second; without the answer flag none
// is made.
TEST(TunnelFrames, ChallengeAnswersAreRateLimited) {
  struct Step {
    int64_t at_ms;
    bool answered;
  };
  // Four tokens answer 0-3 ms and the fifth at 4 ms is refused. At 8 a second a token takes 125
  // ms, so 128 ms has one and 129 ms has none. 253 ms is past the 250 ms mark, so it gets one. By
  // 2000 ms the bucket is full again: four answers, then a refusal.
  const Step steps[] = {{0, true},    {1, true},    {2, true},    {3, true},    {4, false},
                        {128, true},  {129, false}, {253, true},  {2000, true}, {2001, true},
                        {2002, true}, {2003, true}, {2004, false}};
  TunnelPair p(framed(), framed());
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  p.b->set_answer_challenges(true);
  const BootTime start = p.now;
  for (const auto& s : steps) {
    p.now = start + std::chrono::milliseconds(s.at_ms);
    std::vector<uint8_t> out(2048);
    auto sent = p.a->send_challenge_frame(0, static_cast<uint32_t>(s.at_ms), 0, 60, out, p.now);
    ASSERT_TRUE(sent.is_send());
    std::vector<uint8_t> msg(sent.data.begin(), sent.data.end());
    auto r = p.b->receive(msg, out, false, p.now);
    ASSERT_EQ(r.kind, Kind::PathChallenge) << s.at_ms;
    EXPECT_EQ(r.answered, s.answered) << "at " << s.at_ms << " ms";
  }
  // Five seconds on the bucket is full, so the refusal that follows can only come from the answer
  // flag being off.
  p.b->set_answer_challenges(false);
  std::vector<uint8_t> out(2048);
  p.now = p.now + std::chrono::seconds(5);
  auto sent = p.a->send_challenge_frame(0, 1, 0, 60, out, p.now);
  std::vector<uint8_t> msg(sent.data.begin(), sent.data.end());
  auto r = p.b->receive(msg, out, false, p.now);
  EXPECT_FALSE(r.answered);
}

TEST(TunnelFrames, WritersNeedTheirSessionAndRoom) {
  TunnelPair plain;
  ASSERT_TRUE(plain.handshake(*plain.a, *plain.b));
  std::vector<uint8_t> out(2048);
  // Challenges and ledgers need a session with inner frames: a plain peer (a stock WireGuard
  // one) would take them for broken IP packets.
  EXPECT_TRUE(plain.a->send_challenge_frame(0, 1, 0, 40, out, plain.now).is_done());
  // On a plain session each writer returns Done and puts nothing in the buffer.
  EXPECT_TRUE(plain.a->send_ledger_frame(Ledger{}, out, plain.now).is_done());

  TunnelPair p(framed(), framed());
  std::vector<uint8_t> none(2048);
  // The same call is refused on a framed pair before its handshake.
  EXPECT_TRUE(p.a->send_ledger_frame(Ledger{}, none, p.now).is_done());  // no session yet
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  // One byte short of the 76-byte ledger message.
  std::vector<uint8_t> small(75);
  EXPECT_TRUE(p.a->send_ledger_frame(Ledger{}, small, p.now).is_done());
  // The smallest challenge is 12 bytes of frame + 32 = 44, so a 43-byte buffer cannot hold it.
  std::vector<uint8_t> tiny(43);
  EXPECT_TRUE(p.a->send_challenge_frame(0, 1, 0, 40, tiny, p.now).is_done());
  // The frame size is clamped to at least 12 and at most the buffer minus 32.
  std::vector<uint8_t> b60(60);
  // A request for 1 byte is raised to 12: 12 + 32 = 44. A request for 500 into 60 bytes is cut to
  // 60 - 32 = 28, which gives 60.
  EXPECT_EQ(p.a->send_challenge_frame(0, 1, 0, 1, out, p.now).data.size(), 44u);
  EXPECT_EQ(p.a->send_challenge_frame(0, 1, 0, 500, b60, p.now).data.size(), 60u);
  // A post-quantum frame only goes on a control-key session.
  const uint8_t header[12] = {1, 1, 0, 0x01, 0, 0, 0, 9, 0x06, 0x20, 0, 0};
  const std::vector<uint8_t> fragment(100, 7);
  // send_pq_frame reports false because this framed session is not a control-key session.
  EXPECT_FALSE(p.a->send_pq_frame(p.a->current_index(), header, fragment, 300, out, p.now));
  // A ledger message is 76 bytes and reads back whole.
  Ledger l;
  // Each field holds a distinct value, so a swapped or dropped field makes the read-back
  // comparison fail.
  l.packets_sent_to_us = 11;
  l.bytes_sent_to_us = 2222;
  l.packets_received_from_us = 33;
  l.bytes_received_from_us = 4444;
  l.handshake_inits_received = 5;
  l.source_port_as_seen = 51820;
  l.flags = 0x01;
  auto sent = p.a->send_ledger_frame(l, out, p.now);
  ASSERT_TRUE(sent.is_send());
  EXPECT_EQ(sent.data.size(), 76u);
  std::vector<uint8_t> msg(sent.data.begin(), sent.data.end());
  std::vector<uint8_t> reply(2048);
  EXPECT_TRUE(p.b->receive(msg, reply, false, p.now).is_done());
  ASSERT_TRUE(p.b->ledgers().peer_ledger());
  EXPECT_EQ(*p.b->ledgers().peer_ledger(), l);
  // Only this send counts: the two refused ledger sends on p.a left tx_ledgers untouched.
  EXPECT_EQ(p.a->counters().tx_ledgers, 1u);
}

// ---- Probe replies ----

constexpr uint8_t kTarget[4] = {100, 64, 0, 53};

std::vector<uint8_t> probe_packet(uint16_t sport, uint16_t id) {
  std::vector<uint8_t> p(45, 0);
  p[0] = 0x45;
  p[3] = 45;
  p[4] = static_cast<uint8_t>(id >> 8);
  p[5] = static_cast<uint8_t>(id);
  p[8] = 64;
  p[9] = 17;
  p[12] = 10;
  p[15] = 7;
  std::memcpy(p.data() + 16, kTarget, 4);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[23] = 53;
  p[25] = 25;
  p[28] = static_cast<uint8_t>(id >> 8);
  p[29] = static_cast<uint8_t>(id);
  return p;
}

// A DNS answer from `src`:`sport` to 10.0.0.7:`dport` with DNS id `id`.
std::vector<uint8_t> dns_reply(const uint8_t* src, uint16_t sport, uint16_t dport, uint16_t id) {
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x45;
  p[3] = 60;
  p[9] = 17;
  std::memcpy(p.data() + 12, src, 4);
  p[16] = 10;
  p[19] = 7;
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  p[28] = static_cast<uint8_t>(id >> 8);
  p[29] = static_cast<uint8_t>(id);
  return p;
}

// An ICMP error of `type` quoting the first 28 bytes of `quoted`.
std::vector<uint8_t> icmp_error(uint8_t type, const std::vector<uint8_t>& quoted) {
  std::vector<uint8_t> p(28 + 28, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 1;
  p[12] = 192;
  p[13] = 0;
  p[14] = 2;
  p[15] = 1;
  p[16] = 10;
  p[19] = 7;
  p[20] = type;
  // Only the IP and UDP headers are quoted, so an ICMP error can be matched on ports and IP
  // identification but never on the DNS id at bytes 28-29.
  std::memcpy(p.data() + 28, quoted.data(), 28);
  return p;
}

struct ProbeCase {
  const char* name;
  std::vector<uint8_t> reply;
  int64_t after_ms;
  bool is_probe_reply;
};

class ProbeReplyTable : public ::testing::TestWithParam<ProbeCase> {};

constexpr uint16_t kSport = 15321;
constexpr uint16_t kId = 0xBEEF;
const uint8_t kOther[4] = {100, 64, 0, 54};

// A sends the probe, time moves on by after_ms, and B seals the reply. A must consume a matching
// reply (Done, rx_probes) and deliver any other packet as user data.
TEST_P(ProbeReplyTable, OnlyTheOutstandingProbeIsAnswered) {
  const auto& c = GetParam();
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  std::vector<uint8_t> out(512);
  auto sent = p.a->send_probe_frame(probe_packet(kSport, kId), out, p.now);
  ASSERT_TRUE(sent.is_send());
  EXPECT_EQ(p.a->counters().tx_probes, 1u);
  p.advance_ms(c.after_ms);
  std::vector<uint8_t> sealed(2048);
  auto m = p.b->encapsulate(c.reply, sealed, p.now);
  ASSERT_TRUE(m.is_send());
  std::vector<uint8_t> msg(m.data.begin(), m.data.end());
  std::vector<uint8_t> reply(2048);
  auto r = p.a->receive(msg, reply, false, p.now);
  if (c.is_probe_reply) {
    EXPECT_TRUE(r.is_done());
    EXPECT_EQ(p.a->counters().rx_probes, 1u);
    EXPECT_EQ(p.a->counters().rx_data_packets, 0u);
  } else {
    EXPECT_EQ(r.kind, Kind::DeliverIpv4);
    EXPECT_EQ(p.a->counters().rx_probes, 0u);
    EXPECT_EQ(p.a->counters().rx_data_packets, 1u);
  }
}

std::vector<uint8_t> icmp_for_probe_with(uint16_t sport, uint16_t id) {
  return icmp_error(3, probe_packet(sport, id));
}

// The match needs the target address, source port 53, the probe's port, the DNS id, and arrival
// before 10 s (9999 ms matches, 10000 does not). An ICMP error matches with type 3 or 11 quoting
// the probe, but not with type 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReplyTable,
    ::testing::Values(
        ProbeCase{"matching_reply", dns_reply(kTarget, 53, kSport, kId), 20, true},
        ProbeCase{"reply_just_inside_timeout", dns_reply(kTarget, 53, kSport, kId), 9999, true},
        ProbeCase{"reply_after_timeout", dns_reply(kTarget, 53, kSport, kId), 10000, false},
        ProbeCase{"other_dns_id", dns_reply(kTarget, 53, kSport, kId + 1), 20, false},
        ProbeCase{"other_destination_port", dns_reply(kTarget, 53, kSport + 1, kId), 20, false},
        ProbeCase{"port_above_probe_range", dns_reply(kTarget, 53, 16024, kId), 20, false},
        ProbeCase{"other_source_port", dns_reply(kTarget, 5353, kSport, kId), 20, false},
        ProbeCase{"other_source_address", dns_reply(kOther, 53, kSport, kId), 20, false},
        ProbeCase{"icmp_unreachable_quoting_probe", icmp_for_probe_with(kSport, kId), 20, true},
        ProbeCase{"icmp_time_exceeded_quoting_probe", icmp_error(11, probe_packet(kSport, kId)), 20,
                  true},
        ProbeCase{"icmp_quoting_other_port", icmp_for_probe_with(kSport + 1, kId), 20, false},
        ProbeCase{"icmp_quoting_other_packet_id", icmp_for_probe_with(kSport, 7), 20, false},
        ProbeCase{"icmp_echo_reply", icmp_error(0, probe_packet(kSport, kId)), 20, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A probe record is used up by its first matching reply. Each probe send counts in tx_probes,
// including one that is not IPv4 UDP, which leaves no record.
TEST(TunnelProbes, ARepeatedReplyAndRepliesWithoutProbeAreDelivered) {
  TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  auto deliver = [&](const std::vector<uint8_t>& pkt) {
    std::vector<uint8_t> sealed(2048);
    auto m = p.b->encapsulate(pkt, sealed, p.now);
    std::vector<uint8_t> msg(m.data.begin(), m.data.end());
    std::vector<uint8_t> reply(2048);
    return p.a->receive(msg, reply, false, p.now).kind;
  };
  // No probe sent yet: the DNS answer is the user's.
  EXPECT_EQ(deliver(dns_reply(kTarget, 53, kSport, kId)), Kind::DeliverIpv4);
  std::vector<uint8_t> out(512);
  ASSERT_TRUE(p.a->send_probe_frame(probe_packet(kSport, kId), out, p.now).is_send());
  EXPECT_EQ(deliver(dns_reply(kTarget, 53, kSport, kId)), Kind::Done);
  EXPECT_EQ(deliver(dns_reply(kTarget, 53, kSport, kId)), Kind::DeliverIpv4);
  // A probe that is not IPv4 UDP clears the record.
  ASSERT_TRUE(p.a->send_probe_frame(probe_packet(kSport, kId), out, p.now).is_send());
  auto tcp = probe_packet(kSport, kId);
  // Protocol byte 6 makes this probe TCP.
  tcp[9] = 6;
  ASSERT_TRUE(p.a->send_probe_frame(tcp, out, p.now).is_send());
  EXPECT_FALSE(p.a->probe_target());
  EXPECT_EQ(deliver(dns_reply(kTarget, 53, kSport, kId)), Kind::DeliverIpv4);
  EXPECT_EQ(p.a->counters().rx_probes, 1u);
  EXPECT_EQ(p.a->counters().tx_probes, 3u);
}

// ---- Ledgers ----

Ledger peer_ledger(uint64_t sent_to_us, uint64_t received_from_us) {
  Ledger l;
  l.packets_sent_to_us = sent_to_us;
  l.packets_received_from_us = received_from_us;
  l.flags = 0x01;
  return l;
}

// Adds role bits to flags (0x01 | 0x04 = 0x05), which is what is_exit() separates in the book
// test.
Ledger exit_ledger(uint64_t sent_to_us, uint64_t received_from_us) {
  Ledger l = peer_ledger(sent_to_us, received_from_us);
  l.flags = 0x01 | (2 << 1);
  return l;
}

// One ledger fed to the book and the book's expected state afterwards. `own` holds our counts; as
// the table's numbers show, the first is packets sent, the second is data packets sent and the
// third is packets received.
struct LedgerStep {
  Ledger ledger;
  uint32_t receiver;
  int64_t slot_time_s;
  LedgerBook::OwnCounts own;
  // Expected after the step.
  uint64_t stale;
  std::optional<int64_t> offset;
  uint64_t adjustment;  // peer or exit, by the ledger's role
  uint64_t stored_sent_to_us;
};

struct LedgerCase {
  const char* name;
  std::vector<LedgerStep> steps;
};

class LedgerTable : public ::testing::TestWithParam<LedgerCase> {};

// Each step is timestamped one second after the last, and is routed to the peer or exit path by
// the ledger's role.
TEST_P(LedgerTable, Book) {
  LedgerBook book;
  size_t i = 0;
  for (const auto& s : GetParam().steps) {
    const BootTime at = BootTime::from_s(100 + static_cast<int64_t>(i));
    if (s.ledger.is_exit()) {
      book.on_exit_ledger(s.ledger, s.own);
      EXPECT_EQ(book.exit_send_adjustment(), s.adjustment) << "step " << i;
      EXPECT_EQ(book.exit_ledger()->packets_sent_to_us, s.stored_sent_to_us) << "step " << i;
    } else {
      book.on_peer_ledger(s.ledger, s.receiver, std::chrono::seconds(s.slot_time_s), s.own, at);
      EXPECT_EQ(book.peer_send_adjustment(), s.adjustment) << "step " << i;
      EXPECT_EQ(book.peer_ledger()->packets_sent_to_us, s.stored_sent_to_us) << "step " << i;
    }
    EXPECT_EQ(book.stale_ledgers(), s.stale) << "step " << i;
    EXPECT_EQ(book.rx_alignment_offset(), s.offset) << "step " << i;
    ++i;
  }
}

// Traces of the cases: 10 + 1 - 6 = 5 and 3 + 1 - 12 = -8. After a restart on a newer receiver,
// the adjustment is 30 - 2 = 28. Restarts on the same or an older receiver count as stale and keep
// the stored 10. A later ledger reporting 20 received drops the 28 to 0, with the offset still 4 +
// 1 - 13 = -8. An exit restart gives 25 - 1 = 24.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerTable,
    ::testing::Values(
        // offset = (sent to us + 1) - our rx_packets.
        LedgerCase{"first_peer_ledger_sets_offset",
                   {{peer_ledger(10, 8), 0x101, 5, {20, 18, 6}, 0, 5, 0, 10}}},
        LedgerCase{"equal_received_counts_one_stale_and_updates",
                   {{peer_ledger(10, 8), 0x101, 5, {20, 18, 6}, 0, 5, 0, 10},
                    {peer_ledger(12, 8), 0x101, 5, {22, 20, 9}, 1, 5, 0, 12}}},
        LedgerCase{"restart_on_newer_session_realigns",
                   {{peer_ledger(10, 8), 0x101, 5, {20, 18, 6}, 0, 5, 0, 10},
                    // tx 30, received 2 after the restart: adjustment 30 - 2.
                    {peer_ledger(3, 2), 0x102, 9, {30, 25, 12}, 0, -8, 28, 3}}},
        LedgerCase{"restart_on_same_session_is_stale",
                   {{peer_ledger(10, 8), 0x101, 5, {20, 18, 6}, 0, 5, 0, 10},
                    {peer_ledger(3, 2), 0x101, 5, {30, 25, 12}, 1, 5, 0, 10}}},
        LedgerCase{"restart_on_older_session_is_stale",
                   {{peer_ledger(10, 8), 0x102, 9, {20, 18, 6}, 0, 5, 0, 10},
                    {peer_ledger(3, 2), 0x101, 5, {30, 25, 12}, 1, 5, 0, 10}}},
        LedgerCase{"adjustment_dropped_once_received_catches_up",
                   {{peer_ledger(10, 8), 0x101, 5, {20, 18, 6}, 0, 5, 0, 10},
                    {peer_ledger(3, 2), 0x102, 9, {30, 25, 12}, 0, -8, 28, 3},
                    {peer_ledger(4, 20), 0x102, 9, {31, 26, 13}, 0, -8, 0, 4}}},
        LedgerCase{"exit_ledger_uses_data_sent",
                   {{exit_ledger(10, 8), 0, 0, {20, 18, 6}, 0, std::nullopt, 0, 10},
                    {exit_ledger(11, 8), 0, 0, {21, 19, 7}, 1, std::nullopt, 0, 11},
                    {exit_ledger(2, 1), 0, 0, {30, 25, 12}, 1, std::nullopt, 24, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A restart with our sent count at UINT64_MAX sets the adjustment to UINT64_MAX - 2. The peer's
// received 10 plus that adjustment would overflow, so it is held at UINT64_MAX.
// add_offset_saturating is likewise clamped at 0 and at UINT64_MAX.
TEST(TunnelLedgers, ReportedReceivedIncludesAdjustmentAndSaturates) {
  LedgerBook book;
  book.on_peer_ledger(peer_ledger(10, 8), 1, Nanos{5}, {20, 18, 6}, BootTime::from_s(1));
  book.on_peer_ledger(peer_ledger(3, 2), 2, Nanos{9}, {UINT64_MAX, 0, 12}, BootTime::from_s(2));
  EXPECT_EQ(book.peer_send_adjustment(), UINT64_MAX - 2);
  book.on_peer_ledger(peer_ledger(4, 10), 2, Nanos{9}, {UINT64_MAX, 0, 13}, BootTime::from_s(3));
  EXPECT_EQ(book.peer_send_adjustment(), UINT64_MAX - 2);
  EXPECT_EQ(book.peer_received_from_us(), UINT64_MAX);
  EXPECT_EQ(add_offset_saturating(5, INT64_MIN), 0u);
  EXPECT_EQ(add_offset_saturating(UINT64_MAX - 1, 7), UINT64_MAX);
  EXPECT_EQ(add_offset_saturating(10, -3), 7u);
}

}  // namespace
}  // namespace zq::tunnel
