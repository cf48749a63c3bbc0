#include "tunnel/tunnel_stats.h"

#include <gtest/gtest.h>

#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"
#include "tunnel_test_util.h"

namespace zq::tunnel {
namespace {

using std::chrono::milliseconds;
using testing::framed;
using testing::ipv4_packet;
using testing::Options;
using testing::TunnelPair;

// Moves one message from `from`'s result to `to`; returns the receiver's result kind.
TunnelResult::Kind carry(TunnelPair& p, const TunnelResult& r, Tunnel& to) {
  std::vector<uint8_t> msg(r.data.begin(), r.data.end());
  std::vector<uint8_t> out(2048);
  return to.receive(msg, out, false, p.now).kind;
}

TEST(TunnelStats, NoSessionNoWindowNoAges) {
  TunnelPair p;
  const TunnelStats s = p.a->tunnel_stats(p.now);
  EXPECT_EQ(s.packets_expected, 0u);
  EXPECT_EQ(s.packets_received, 0u);
  EXPECT_FALSE(s.handshake_age);
  EXPECT_FALSE(s.rx_idle);
  EXPECT_FALSE(s.tx_idle);
  EXPECT_FALSE(s.estimated_rtt_ms);
  EXPECT_FALSE(s.peer_ledger);
  EXPECT_FALSE(s.exit_ledger);
  EXPECT_FALSE(s.persistent_keepalive);  // configured as 0
  EXPECT_FALSE(s.rx_alignment_offset);
}

TEST(TunnelStats, KeepalivesAndLedgersAloneGiveNoIdleTimes) {
  TunnelPair p(framed(), framed());
  ASSERT_TRUE(p.handshake(*p.a, *p.b));  // carries A's keepalive
  std::vector<uint8_t> out(2048);
  ASSERT_EQ(carry(p, p.a->send_ledger_frame(Ledger{}, out, p.now), *p.b), TunnelResult::Kind::Done);
  ASSERT_EQ(carry(p, p.b->send_ledger_frame(Ledger{}, out, p.now), *p.a), TunnelResult::Kind::Done);
  ASSERT_EQ(carry(p, p.b->encapsulate({}, out, p.now), *p.a), TunnelResult::Kind::Done);
  p.advance_ms(3000);
  for (Tunnel* t : {p.a.get(), p.b.get()}) {
    const TunnelStats s = t->tunnel_stats(p.now);
    EXPECT_FALSE(s.rx_idle);
    EXPECT_FALSE(s.tx_idle);
    EXPECT_TRUE(s.handshake_age);
  }
  // Data one way gives the sender a send idle time and the receiver a receive idle time.
  ASSERT_EQ(carry(p, p.a->encapsulate(ipv4_packet(60), out, p.now), *p.b),
            TunnelResult::Kind::DeliverIpv4);
  p.advance_ms(1500);
  const TunnelStats a = p.a->tunnel_stats(p.now);
  const TunnelStats b = p.b->tunnel_stats(p.now);
  EXPECT_EQ(a.tx_idle, milliseconds(1500));
  EXPECT_FALSE(a.rx_idle);
  EXPECT_EQ(b.rx_idle, milliseconds(1500));
  EXPECT_FALSE(b.tx_idle);
  EXPECT_EQ(a.handshake_age, milliseconds(4500));
}

TEST(TunnelStats, CountersWindowAndLedgers) {
  Options o = framed();
  TunnelPair p(o, o);
  auto cfg = testing::make_config(p.ka, p.kb.pub, 1, o, p.now);
  cfg.persistent_keepalive = 25;
  p.a = std::make_unique<Tunnel>(cfg, testing::seeded_random(9));
  p.advance_ms(40);
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  std::vector<uint8_t> out(2048);
  // A: 2 packets of 60 bytes; B: 1 packet of 100 bytes back; one duplicate replay at B.
  auto first = p.a->encapsulate(ipv4_packet(60), out, p.now);
  std::vector<uint8_t> replay(first.data.begin(), first.data.end());
  ASSERT_EQ(carry(p, first, *p.b), TunnelResult::Kind::DeliverIpv4);
  ASSERT_EQ(carry(p, p.a->encapsulate(ipv4_packet(60), out, p.now), *p.b),
            TunnelResult::Kind::DeliverIpv4);
  std::vector<uint8_t> back(2048);
  EXPECT_TRUE(p.b->receive(replay, back, false, p.now).is_error());
  ASSERT_EQ(carry(p, p.b->encapsulate(ipv4_packet(100), out, p.now), *p.a),
            TunnelResult::Kind::DeliverIpv4);
  // B reports a ledger to A.
  Ledger l;
  l.packets_sent_to_us = 3;
  l.bytes_sent_to_us = 300;
  l.packets_received_from_us = 2;
  l.bytes_received_from_us = 200;
  l.handshake_inits_received = 1;
  l.source_port_as_seen = 40000;
  l.flags = 0x01;
  ASSERT_EQ(carry(p, p.b->send_ledger_frame(l, out, p.now), *p.a), TunnelResult::Kind::Done);

  const TunnelStats a = p.a->tunnel_stats(p.now);
  EXPECT_EQ(a.estimated_rtt_ms, 0u);
  EXPECT_EQ(a.persistent_keepalive, 25);
  // Sent: the confirming keepalive and two packets, each with its 4-byte frame header.
  EXPECT_EQ(a.tx_packets, 3u);
  EXPECT_EQ(a.tx_keepalives, 1u);
  EXPECT_EQ(a.tx_payload_bytes, 120u);
  EXPECT_EQ(a.tx_bytes, 36u + 2 * 96u);
  // Received: B's packet and ledger.
  EXPECT_EQ(a.rx_packets, 2u);
  EXPECT_EQ(a.rx_ledgers, 1u);
  EXPECT_EQ(a.rx_data_packets, 1u);
  EXPECT_EQ(a.rx_data_wire_bytes, 136u);
  EXPECT_EQ(a.rx_payload_bytes, 100u);
  EXPECT_EQ(a.rx_bytes, 136u + 76u);
  EXPECT_EQ(a.packets_expected, 2u);  // B's counters 0 (packet) and 1 (ledger)
  EXPECT_EQ(a.packets_received, 2u);
  EXPECT_EQ(a.handshake_inits_sent, 0u);  // reset by the completed handshake
  EXPECT_EQ(a.tx_packets_at_last_ledger, 3u);
  EXPECT_EQ(a.tx_data_packets_at_last_ledger, 2u);
  ASSERT_TRUE(a.peer_ledger);
  EXPECT_EQ(a.peer_ledger->packets_sent_to_us, 3u);
  EXPECT_EQ(a.peer_ledger->packets_received_from_us, 2u);
  EXPECT_EQ(a.peer_ledger->source_port_as_seen, 40000);
  EXPECT_TRUE(a.peer_ledger->egress_ok());
  EXPECT_FALSE(a.exit_ledger);
  // (3 + 1) - 2 packets received so far.
  EXPECT_EQ(a.rx_alignment_offset, 2);

  const TunnelStats b = p.b->tunnel_stats(p.now);
  EXPECT_EQ(b.replay_duplicate_counter, 1u);
  EXPECT_EQ(b.replay_invalid_counter, 0u);
  EXPECT_EQ(b.handshake_inits_received, 1u);
  EXPECT_EQ(b.tx_ledgers, 1u);
  EXPECT_EQ(b.rx_keepalives, 1u);
  EXPECT_EQ(b.packets_received, 3u);
  EXPECT_FALSE(b.estimated_rtt_ms);  // only the initiator measures it

  // The ledger A would send now: its counts, received aligned by the offset.
  const Ledger mine = ledger_to_send(a, 51820);
  EXPECT_EQ(mine.packets_sent_to_us, a.tx_packets);
  EXPECT_EQ(mine.bytes_sent_to_us, a.tx_bytes);
  EXPECT_EQ(mine.packets_received_from_us, a.rx_packets + 2);
  EXPECT_EQ(mine.bytes_received_from_us, a.rx_bytes);
  EXPECT_EQ(mine.source_port_as_seen, 51820);
  EXPECT_EQ(mine.flags, 0x01);
  EXPECT_EQ(mine.reserved, 0);
}

TEST(TunnelStats, ExitLedgerWithAdjustment) {
  TunnelPair p(framed(), framed());
  ASSERT_TRUE(p.handshake(*p.a, *p.b));
  std::vector<uint8_t> out(2048);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(carry(p, p.a->encapsulate(ipv4_packet(40), out, p.now), *p.b),
              TunnelResult::Kind::DeliverIpv4);
  Ledger first;
  first.packets_sent_to_us = 9;
  first.packets_received_from_us = 3;
  first.flags = 0x05;
  ASSERT_EQ(carry(p, p.b->send_ledger_frame(first, out, p.now), *p.a), TunnelResult::Kind::Done);
  Ledger restarted = first;
  restarted.packets_sent_to_us = 1;
  restarted.packets_received_from_us = 1;
  ASSERT_EQ(carry(p, p.b->send_ledger_frame(restarted, out, p.now), *p.a),
            TunnelResult::Kind::Done);
  const TunnelStats s = p.a->tunnel_stats(p.now);
  ASSERT_TRUE(s.exit_ledger);
  EXPECT_FALSE(s.peer_ledger);
  // Data sent 4, the restarted exit saw 1: 3 are added back.
  EXPECT_EQ(s.exit_ledger->packets_received_from_us, 4u);
  EXPECT_EQ(s.tx_data_packets_at_exit_ledger, 4u);
  EXPECT_TRUE(s.exit_ledger->egress_ok());
}

// A completed handshake leaves two copies of its round trip: the estimate the statistics show,
// and a sample the peer's road set takes away without blanking the estimate.
TEST(TunnelStats, HandshakeRoundTripKeepsAnEstimateBesideTheSampleRoadsTake) {
  TunnelPair p;
  auto init = p.initiation(*p.a);
  ASSERT_FALSE(init.empty());
  p.advance_ms(35);
  std::vector<uint8_t> out(2048);
  auto r = p.b->receive(init, out, false, p.now);
  ASSERT_TRUE(r.is_send());
  std::vector<uint8_t> response(r.data.begin(), r.data.end());
  std::vector<uint8_t> out2(2048);
  ASSERT_TRUE(p.a->receive(response, out2, false, p.now).is_send());
  EXPECT_EQ(p.a->timers().handshake_rtt_ms, 35u);
  EXPECT_EQ(p.a->timers().handshake_rtt_sample_ms, 35u);
  timers_for_test(*p.a).handshake_rtt_sample_ms.reset();
  EXPECT_EQ(p.a->tunnel_stats(p.now).estimated_rtt_ms, 35u);
  EXPECT_FALSE(p.b->timers().handshake_rtt_sample_ms);  // only the initiator measures it
}

}  // namespace
}  // namespace zq::tunnel
