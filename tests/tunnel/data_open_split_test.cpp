// Opening a data message in two halves (pre-check, opening elsewhere, finish) must give exactly
// what decapsulate gives, and a counter opened twice by parallel openers is taken once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/tunnel.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using testing::ipv4_packet;
using testing::TunnelPair;

// What a crypto job does with a message: pre-check under the peer's lock, open the body with
// the key it was given (no lock), then finish under the peer's lock.
TunnelResult open_as_job(Tunnel& t, std::span<uint8_t> msg, std::span<uint8_t> out, BootTime now) {
  auto pre = t.precheck_data_message(msg);
  tl::expected<size_t, TunnelError> opened = tl::make_unexpected(TunnelError::InvalidAeadTag);
  if (!pre) {
    opened = tl::make_unexpected(pre.error());
  } else if (msg.size() - kDataHeaderSize <= 15) {
    // Too short to hold a tag: refused without decryption.
  } else if (Session::open_body(*pre->key, pre->counter, msg.subspan(kDataHeaderSize))) {
    opened = msg.size() - kDataOverhead;
  }
  return t.finish_data_message(msg, opened, out, now);
}

// Two pairs made from the same keys and seeds: their B sides hold the same sessions, so one
// message stream from pair 1's A can be fed to both.
struct TwinReceivers {
  TunnelPair p1, p2;
  std::vector<uint8_t> out1 = std::vector<uint8_t>(2048), out2 = std::vector<uint8_t>(2048);
  TwinReceivers() {
    EXPECT_TRUE(p1.handshake(*p1.a, *p1.b));
    EXPECT_TRUE(p2.handshake(*p2.a, *p2.b));
  }
  std::vector<uint8_t> seal(std::span<const uint8_t> packet) {
    std::vector<uint8_t> out(2048);
    auto r = p1.a->encapsulate(packet, out, p1.now);
    EXPECT_TRUE(r.is_send());
    return {r.data.begin(), r.data.end()};
  }
};

struct Case {
  std::string name;
  // Builds the message from a fresh twin (state carried over from earlier cases is not used).
  std::vector<uint8_t> (*make)(TwinReceivers&);
  TunnelResult::Kind kind;
  TunnelError error;  // when kind is Error
};

std::vector<uint8_t> data_message(TwinReceivers& t) { return t.seal(ipv4_packet(100, 7)); }
std::vector<uint8_t> keepalive(TwinReceivers& t) { return t.seal({}); }
std::vector<uint8_t> duplicate(TwinReceivers& t) {
  auto m = t.seal(ipv4_packet(60));
  auto c1 = m, c2 = m;
  (void)t.p1.b->decapsulate(c1, t.out1, t.p1.now);
  (void)open_as_job(*t.p2.b, c2, t.out2, t.p2.now);
  return m;
}
std::vector<uint8_t> old_counter(TwinReceivers& t) {
  auto old = t.seal(ipv4_packet(60));
  std::vector<uint8_t> last;
  for (int i = 0; i < 8200; ++i) last = t.seal({});
  auto c1 = last, c2 = last;
  (void)t.p1.b->decapsulate(c1, t.out1, t.p1.now);
  (void)open_as_job(*t.p2.b, c2, t.out2, t.p2.now);
  return old;
}
std::vector<uint8_t> wrong_index(TwinReceivers& t) {
  auto m = t.seal(ipv4_packet(60));
  m[5] ^= 0x01;  // same slot (index & 7), another index
  return m;
}
std::vector<uint8_t> empty_slot(TwinReceivers& t) {
  auto m = t.seal(ipv4_packet(60));
  m[4] ^= 0x01;  // slot (index & 7) holds no session
  return m;
}
std::vector<uint8_t> bad_tag(TwinReceivers& t) {
  auto m = t.seal(ipv4_packet(60));
  m.back() ^= 0x80;
  return m;
}
std::vector<uint8_t> not_a_frame(TwinReceivers& t) {
  // A plaintext starting with 0x01 on a session without inner frames is parsed as a frame.
  auto p = ipv4_packet(60);
  p[0] = 0x01;
  return t.seal(p);
}

class SplitOpen : public ::testing::TestWithParam<Case> {};

TEST_P(SplitOpen, GivesWhatDecapsulateGives) {
  const Case& c = GetParam();
  TwinReceivers t;
  const auto msg = c.make(t);
  auto m1 = msg, m2 = msg;
  const auto r1 = t.p1.b->decapsulate(m1, t.out1, t.p1.now);
  const auto r2 = open_as_job(*t.p2.b, m2, t.out2, t.p2.now);

  EXPECT_EQ(r1.kind, c.kind);
  if (c.kind == TunnelResult::Kind::Error) {
    EXPECT_EQ(r1.error, c.error);
  }
  EXPECT_EQ(r2.kind, r1.kind);
  EXPECT_EQ(r2.error, r1.error);
  EXPECT_EQ(std::vector<uint8_t>(r2.data.begin(), r2.data.end()),
            std::vector<uint8_t>(r1.data.begin(), r1.data.end()));
  EXPECT_EQ(m2, m1);  // the message buffers end alike (plaintext in place, or wiped)

  const auto& k1 = t.p1.b->counters();
  const auto& k2 = t.p2.b->counters();
  EXPECT_EQ(k2.rx_bytes, k1.rx_bytes);
  EXPECT_EQ(k2.rx_packets, k1.rx_packets);
  EXPECT_EQ(k2.rx_keepalives, k1.rx_keepalives);
  EXPECT_EQ(k2.rx_payload_bytes, k1.rx_payload_bytes);
  EXPECT_EQ(k2.replay_invalid_counter, k1.replay_invalid_counter);
  EXPECT_EQ(k2.replay_duplicate_counter, k1.replay_duplicate_counter);
  const auto s1 = t.p1.b->current_session(), s2 = t.p2.b->current_session();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s2->window().next, s1->window().next);
  EXPECT_EQ(s2->window().accepted, s1->window().accepted);
}

using K = TunnelResult::Kind;
using E = TunnelError;
INSTANTIATE_TEST_SUITE_P(
    Messages, SplitOpen,
    ::testing::Values(Case{"data", data_message, K::DeliverIpv4, E::InvalidPacket},
                      Case{"keepalive", keepalive, K::Done, E::InvalidPacket},
                      Case{"duplicate", duplicate, K::Error, E::DuplicateCounter},
                      Case{"old_counter", old_counter, K::Error, E::InvalidCounter},
                      Case{"wrong_index", wrong_index, K::Error, E::WrongIndex},
                      Case{"empty_slot", empty_slot, K::Error, E::NoCurrentSession},
                      Case{"bad_tag", bad_tag, K::Error, E::InvalidAeadTag},
                      Case{"not_a_frame", not_a_frame, K::Error, E::InvalidPacket}),
    [](const auto& info) { return info.param.name; });

TEST(SplitOpenEdge, TwelveByteBodyFailsTagWithoutDecryption) {
  TwinReceivers t;
  auto m = t.seal(ipv4_packet(60));
  m.resize(kDataHeaderSize + 12);
  const auto before = m;
  auto r = open_as_job(*t.p2.b, m, t.out2, t.p2.now);
  ASSERT_EQ(r.kind, K::Error);
  EXPECT_EQ(r.error, E::InvalidAeadTag);
  EXPECT_EQ(m, before);  // nothing was decrypted (or wiped)
  EXPECT_FALSE(Session::open_body(*sending_key(*t.p2.b->current_session()), 0,
                                  std::span<uint8_t>(m).subspan(kDataHeaderSize)));
  // decapsulate refuses a message that cannot hold header and tag before any session lookup.
  auto m1 = before;
  EXPECT_EQ(t.p1.b->decapsulate(m1, t.out1, t.p1.now).error, E::IncorrectPacketLength);
}

TEST(SplitOpenEdge, CounterOpenedByTwoWorkersIsTakenOnce) {
  TwinReceivers t;
  Tunnel& b = *t.p2.b;
  const auto msg = t.seal(ipv4_packet(80));
  auto m1 = msg, m2 = msg;
  // Both pre-checks pass: the window is not changed until a finish.
  auto pre1 = b.precheck_data_message(m1);
  auto pre2 = b.precheck_data_message(m2);
  ASSERT_TRUE(pre1 && pre2);
  std::atomic<bool> ok1{false}, ok2{false};
  std::thread w1([&] {
    ok1 = Session::open_body(*pre1->key, pre1->counter, std::span<uint8_t>(m1).subspan(16));
  });
  std::thread w2([&] {
    ok2 = Session::open_body(*pre2->key, pre2->counter, std::span<uint8_t>(m2).subspan(16));
  });
  w1.join();
  w2.join();
  ASSERT_TRUE(ok1 && ok2);
  auto r1 = b.finish_data_message(m1, m1.size() - kDataOverhead, t.out2, t.p2.now);
  auto r2 = b.finish_data_message(m2, m2.size() - kDataOverhead, t.out2, t.p2.now);
  EXPECT_EQ(r1.kind, K::DeliverIpv4);
  ASSERT_EQ(r2.kind, K::Error);
  EXPECT_EQ(r2.error, E::InvalidCounter);
  EXPECT_EQ(b.counters().replay_invalid_counter, 1u);
  EXPECT_EQ(b.current_session()->window().accepted, 2u);  // the handshake's keepalive and this
}

TEST(SplitOpenEdge, ParallelMarksAcceptEachCounterOnce) {
  TwinReceivers t;
  auto s = t.p2.b->current_session();
  const uint32_t idx = s->local_index();
  const uint64_t before = s->window().accepted;
  constexpr uint64_t kCounters = 4000;
  std::atomic<uint64_t> taken{0};
  std::vector<std::thread> ws;
  for (int w = 0; w < 4; ++w) {
    ws.emplace_back([&] {
      for (uint64_t c = 1; c <= kCounters; ++c)
        if (s->mark_received(idx, c)) taken.fetch_add(1);
    });
  }
  for (auto& w : ws) w.join();
  EXPECT_EQ(taken.load(), kCounters);
  EXPECT_EQ(s->window().accepted - before, kCounters);
  EXPECT_EQ(s->mark_received(idx + 8, kCounters + 1).error(), E::WrongIndex);
}

}  // namespace
}  // namespace zq::tunnel