/*
 * Tests `Session` sealing and opening between two halves whose keys and indices mirror each other,
 * so what one seals the other opens. A size table fixes the wire length of plain and framed
 * messages, with and without padding, and the refusal when the output buffer is short. Further
 * tests check the framed envelope bytes, header masking, and that tampered messages are refused
 * without moving the receiver's replay window. Two threads opening the same messages must accept
 * each counter once. Seal jobs made through `Tunnel` must give the same bytes as inline sealing,
 * including when sealed on another thread.
 */
#include "tunnel/session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

// Two halves of one session: what one side seals, the other opens.
struct SessionPair {
  std::unique_ptr<Session> tx, rx;
  // The keys differ only in their first byte, so a message opened with the wrong key fails its
  // tag. Only the sending half gets the padding range.
  SessionPair(bool framed, PaddingRange padding = {}) {
    Secret<32> k1, k2;
    k1.data()[0] = 1;
    k2.data()[0] = 2;
    SessionParams a;
    a.local_index = 0x101;
    a.peer_index = 0x202;
    a.receiving_key = k2;
    a.sending_key = k1;
    a.inner_frames = framed;
    a.padding = padding;
    SessionParams b;
    b.local_index = 0x202;
    b.peer_index = 0x101;
    b.receiving_key = k1;
    b.sending_key = k2;
    b.inner_frames = framed;
    tx = std::make_unique<Session>(std::move(a));
    rx = std::make_unique<Session>(std::move(b));
  }
  // Returns an empty vector when `prepare` refuses; otherwise it returns the message cut to the
  // length `seal` reports.
  std::vector<uint8_t> seal(std::span<const uint8_t> packet, size_t out_size) {
    std::vector<uint8_t> out(out_size);
    auto m = tx->prepare(packet, out, nullptr, testing::seeded_random(5));
    if (!m) return {};
    size_t n = Session::seal(*m, *sending_key(*tx), out);
    out.resize(n);
    return out;
  }
};

struct SizeCase {
  const char* name;
  bool framed;
  PaddingRange padding;
  size_t packet;
  size_t out_size;
  // The expected length also fixes the output size that is just too small. A plain 100-byte packet
  // becomes 132 bytes, so a 131-byte buffer is refused.
  size_t wire;  // 0: DestinationBufferTooSmall
};

class SessionSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SessionSizes, MessageLengths) {
  const auto& c = GetParam();
  SessionPair s(c.framed, c.padding);
  std::vector<uint8_t> pkt(c.packet, 0x45);
  std::vector<uint8_t> out(c.out_size);
  auto m = s.tx->prepare(pkt, out, nullptr, testing::seeded_random(5));
  if (c.wire == 0) {
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), TunnelError::DestinationBufferTooSmall);
    // The streamed message is the failure text shown when a refused `prepare` has still taken a
    // counter.
    EXPECT_EQ(s.tx->sending_counter(), 0u) << "a refused message must not take a counter";
    return;
  }
  ASSERT_TRUE(m);
  // `seal` returns the number of bytes written, which is the wire length.
  EXPECT_EQ(Session::seal(*m, *sending_key(*s.tx), out), c.wire);
  // The other half opens it.
  std::vector<uint8_t> msg(out.begin(), out.begin() + c.wire);
  auto opened = s.rx->open(msg);
  ASSERT_TRUE(opened);
  // The opened length is the wire length less 32 bytes of overhead: 132 − 32 = 100 for the plain
  // packet.
  EXPECT_EQ(*opened, c.wire - 32);
}

// Framing adds 4 bytes: 100 → 136, and a keepalive → 36. A padding range of 10..10 makes it 46.
// With a 500-byte fill and a 100-byte buffer, the message stops at exactly 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionSizes,
    ::testing::Values(SizeCase{"plain_keepalive", false, {}, 0, 32, 32},
                      SizeCase{"plain_packet", false, {}, 100, 132, 132},
                      SizeCase{"plain_short", false, {}, 100, 131, 0},
                      SizeCase{"framed_packet", true, {}, 100, 136, 136},
                      SizeCase{"framed_short", true, {}, 100, 135, 0},
                      SizeCase{"framed_keepalive_no_padding", true, {}, 0, 36, 36},
                      SizeCase{"framed_keepalive_padding_10", true, {true, 10, 10}, 0, 2048, 46},
                      // The fill is cut to what the buffer holds, never written past it.
                      SizeCase{"framed_keepalive_fill_cut", true, {true, 500, 500}, 0, 100, 100},
                      SizeCase{"framed_keepalive_too_small", true, {}, 0, 35, 0},
                      SizeCase{
                          "framed_keepalive_disabled_padding", true, {false, 10, 10}, 0, 2048, 36}),
    [](const auto& info) { return std::string(info.param.name); });

// `open` writes the plaintext over the message from offset 16 onward. That is why `plain` is read
// from `msg` itself.
TEST(Session, FramedPayloadsCarryTheirEnvelope) {
  SessionPair s(true, PaddingRange{true, 3, 3});
  std::vector<uint8_t> pkt = {0x45, 1, 2, 3, 4};
  auto msg = s.seal(pkt, 2048);
  auto n = s.rx->open(msg);
  ASSERT_TRUE(n);
  std::vector<uint8_t> plain(msg.begin() + 16, msg.begin() + 16 + *n);
  // An envelope of 01 01, then the packet length 5 as two big-endian bytes, then the packet.
  EXPECT_EQ(plain, (std::vector<uint8_t>{0x01, 0x01, 0x00, 0x05, 0x45, 1, 2, 3, 4}));
  auto ka = s.seal({}, 2048);
  auto kn = s.rx->open(ka);
  ASSERT_TRUE(kn);
  // The keepalive opens to 7 bytes: the 4-byte envelope (01 02, length 0) plus the 3 padding
  // bytes.
  ASSERT_EQ(*kn, 7u);
  EXPECT_EQ(ka[16], 0x01);
  EXPECT_EQ(ka[17], 0x02);
  EXPECT_EQ(ka[18], 0x00);
  EXPECT_EQ(ka[19], 0x00);
}

TEST(Session, HeaderIsMaskedWhenAsked) {
  SessionPair s(false);
  Key mask{};
  mask[3] = 9;
  std::vector<uint8_t> pkt(40, 0x45);
  std::vector<uint8_t> out(128);
  auto m = s.tx->prepare(pkt, out, &mask, testing::seeded_random(1));
  ASSERT_TRUE(m);
  size_t n = Session::seal(*m, *sending_key(*s.tx), out);
  std::vector<uint8_t> msg(out.begin(), out.begin() + n);
  EXPECT_NE(msg[0], 4);
  // Masking a second time with the same key restores the header, whose first byte is the type 4.
  mask_header(mask, msg);
  EXPECT_EQ(msg[0], 4);
  EXPECT_TRUE(s.rx->open(msg));
}

struct OpenCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> tamper;
  TunnelError error;
};

class SessionOpenErrors : public ::testing::TestWithParam<OpenCase> {};

// After any refusal, the window's `next` and `accepted` must still be 0. The untouched message
// must still open, which shows the bad one left nothing behind.
TEST_P(SessionOpenErrors, RefusedAndWindowUntouched) {
  const auto& c = GetParam();
  SessionPair s(false);
  auto msg = s.seal(std::vector<uint8_t>(30, 0x45), 256);
  auto bad = msg;
  c.tamper(bad);
  auto r = s.rx->open(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), c.error);
  EXPECT_EQ(s.rx->window().next, 0u);
  EXPECT_EQ(s.rx->window().accepted, 0u);
  EXPECT_TRUE(s.rx->open(msg)) << "the genuine message must still open";
}

// Byte 4 is in the receiver index, bytes 8..15 are the counter, and the last byte is in the tag. A
// changed counter still fails on its tag, while a counter of all 0xFF bits is refused as
// InvalidCounter. Cutting the message to 31 bytes leaves it shorter than the 32-byte overhead.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionOpenErrors,
    ::testing::Values(
        OpenCase{"wrong_index", [](auto& m) { m[4] ^= 1; }, TunnelError::WrongIndex},
        OpenCase{"bad_tag", [](auto& m) { m.back() ^= 1; }, TunnelError::InvalidAeadTag},
        OpenCase{"bad_ciphertext", [](auto& m) { m[20] ^= 1; }, TunnelError::InvalidAeadTag},
        OpenCase{"other_counter", [](auto& m) { m[8] = 5; }, TunnelError::InvalidAeadTag},
        OpenCase{"counter_at_limit",
                 [](auto& m) {
                   for (int i = 8; i < 16; ++i) m[i] = 0xFF;
                 },
                 TunnelError::InvalidCounter},
        OpenCase{"truncated", [](auto& m) { m.resize(31); }, TunnelError::InvalidAeadTag}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, ConcurrentOpenersAcceptEachCounterOnce) {
  SessionPair s(false);
  constexpr int kMessages = 400;
  std::vector<std::vector<uint8_t>> msgs;
  for (int i = 0; i < kMessages; ++i) msgs.push_back(s.seal(std::vector<uint8_t>(20, 0x45), 128));
  // Each message is handed to two threads; exactly one of the two may accept it.
  std::atomic<int> accepted{0}, refused{0};
  auto worker = [&](int) {
    for (int i = 0; i < kMessages; ++i) {
      // Each attempt opens its own copy, because `open` writes plaintext over the bytes it is
      // given and the other thread still needs the sealed original.
      auto copy = msgs[i];
      if (s.rx->open(copy))
        accepted++;
      else
        refused++;
    }
  };
  std::thread t1(worker, 1), t2(worker, 2);
  t1.join();
  t2.join();
  // Every message has one winner and one loser, so both counts equal `kMessages`, and the window
  // records each counter once.
  EXPECT_EQ(accepted.load(), kMessages);
  EXPECT_EQ(refused.load(), kMessages);
  EXPECT_EQ(s.rx->window().accepted, static_cast<uint64_t>(kMessages));
}

// The two pairs are set up the same way, so the inline result of one and the seal-job result of
// the other can be compared byte for byte.
TEST(Session, SealJobGivesTheSameBytesAsInlineSealing) {
  testing::TunnelPair p1, p2;
  ASSERT_TRUE(p1.handshake(*p1.a, *p1.b));
  ASSERT_TRUE(p2.handshake(*p2.a, *p2.b));
  auto pkt = testing::ipv4_packet(80);
  std::vector<uint8_t> inline_out(256), job_out(256);
  auto r1 = p1.a->encapsulate(pkt, inline_out, p1.now);
  SealJob job;
  auto r2 = p2.a->encapsulate(pkt, job_out, p2.now, &job);
  ASSERT_EQ(r1.kind, TunnelResult::Kind::SendToNetwork);
  ASSERT_EQ(r2.kind, TunnelResult::Kind::SendToNetwork);
  ASSERT_EQ(r1.data.size(), r2.data.size());
  // `seal_job` must return the same length that `encapsulate` reported for the job.
  EXPECT_EQ(Tunnel::seal_job(job, job_out), r2.data.size());
  EXPECT_EQ(std::vector<uint8_t>(r1.data.begin(), r1.data.end()),
            std::vector<uint8_t>(r2.data.begin(), r2.data.end()));
}

}  // namespace
}  // namespace zq::tunnel

namespace zq::tunnel {
namespace {

// All jobs are prepared first, then sealed on a worker while the main thread keeps encapsulating
// inline. Both paths use the same sending key at the same time.
TEST(Session, SealJobsOnAnotherThreadAndInlineSealingShareAKey) {
  testing::TunnelPair p;
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  constexpr int kEach = 300;
  auto pkt = testing::ipv4_packet(600);
  std::vector<std::vector<uint8_t>> job_bufs(kEach, std::vector<uint8_t>(700));
  std::vector<SealJob> jobs(kEach);
  std::vector<size_t> job_lens(kEach);
  for (int i = 0; i < kEach; ++i) {
    auto r = p.a->encapsulate(pkt, job_bufs[i], p.now, &jobs[i]);
    ASSERT_EQ(r.kind, TunnelResult::Kind::SendToNetwork);
    job_lens[i] = r.data.size();
  }
  // A worker seals the jobs while the peer's thread keeps sealing inline with the same key.
  std::thread worker([&] {
    for (int i = 0; i < kEach; ++i) Tunnel::seal_job(jobs[i], job_bufs[i]);
  });
  std::vector<std::vector<uint8_t>> inline_msgs;
  for (int i = 0; i < kEach; ++i) {
    std::vector<uint8_t> out(700);
    auto r = p.a->encapsulate(pkt, out, p.now);
    ASSERT_EQ(r.kind, TunnelResult::Kind::SendToNetwork);
    inline_msgs.emplace_back(r.data.begin(), r.data.end());
  }
  worker.join();
  std::vector<uint8_t> out(700);
  int delivered = 0;
  for (int i = 0; i < kEach; ++i) {
    std::vector<uint8_t> m(job_bufs[i].begin(), job_bufs[i].begin() + job_lens[i]);
    // Every job message and every inline message must be delivered, 2 × 300 in all.
    delivered += p.b->receive(m, out, false, p.now).kind == TunnelResult::Kind::DeliverIpv4;
    delivered +=
        p.b->receive(inline_msgs[i], out, false, p.now).kind == TunnelResult::Kind::DeliverIpv4;
  }
  EXPECT_EQ(delivered, 2 * kEach);
}

}  // namespace
}  // namespace zq::tunnel
