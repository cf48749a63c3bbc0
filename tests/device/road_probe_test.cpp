// Road probing: the self-probe bytes, which liveness probe a tick sends, and the delay to the
// scheduler's next deadline.
#include "device/roads/road_probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/log_capture.h"
#include "support/road_events.h"
#include "support/road_specs.h"
#include "support/run_helpers.h"

namespace zq::device::roads {
namespace {

using testing::bare_set;
using testing::FakeRoadIo;
using testing::make_current;
using testing::ms;
using testing::sec;
using zq::testing::LogCapture;

const ProbeAddresses kRuntimeAddresses{{10, 1, 2, 3}, {10, 9, 9, 9}};

TEST(RoadProbe, SelfProbeBytes) {
  // The random word 0x00001234 fixes the variable fields, so the whole packet can be compared as
  // one hex string.
  const auto p = self_probe_packet(kRuntimeAddresses, 0x00001234);
  EXPECT_EQ(hex_encode(p),
            "4500002d12344000401109770a0102030a0909093a98003500198fa4123401000001000000000000000002"
            "0001");
}

// The packets are handed to python3 with scapy. It deletes the IP and UDP checksums, rebuilds the
// packet and requires the recomputed values to match. It also checks the DNS question type and
// class, the recursion flag, both addresses and port 53. The test fails if python3 or scapy is
// absent.
TEST(RoadProbe, ScapyReadsTheSelfProbeWithValidChecksums) {
  std::string lines;
  for (uint32_t r : {0x00001234u, 0xFFFFFFFFu, 0x03FF0000u, 0x8BADF00Du}) {
    lines += hex_encode(self_probe_packet(kRuntimeAddresses, r)) + " ";
  }
  const std::string script =
      "import sys\n"
      "from scapy.all import IP, UDP, DNS\n"
      "for h in sys.argv[1:]:\n"
      "    raw = bytes.fromhex(h)\n"
      "    p = IP(raw)\n"
      "    assert p.haslayer(UDP) and p.haslayer(DNS), h\n"
      "    ic, uc = p[IP].chksum, p[UDP].chksum\n"
      "    del p[IP].chksum; del p[UDP].chksum\n"
      "    q = IP(bytes(p))\n"
      "    assert q[IP].chksum == ic and q[UDP].chksum == uc, h\n"
      "    assert p[DNS].qd.qtype == 2 and p[DNS].qd.qclass == 1 and p[DNS].rd == 1, h\n"
      "    assert p[IP].src == '10.1.2.3' and p[IP].dst == '10.9.9.9' and p[UDP].dport == 53\n"
      "print('ok')\n";
  // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable array rather
  // than a string literal.
  char path[] = "/tmp/zq-self-probe-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, script.data(), script.size()), ssize_t(script.size()));
  ::close(fd);
  const auto r = zq::test_support::sh(fmt::format("/usr/bin/python3 {} {}", path, lines));
  ::unlink(path);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
}

// The source port is 15000 plus bits 16 to 25 of the random word. For 0x03FF0000 that is 15000 +
// 1023 = 16023, the top of the range. For 0x04000000 the masked bits are 0, giving 15000. Both the
// IP id (bytes 4-5) and the DNS id (bytes 28-29) carry the low 16 bits.
TEST(RoadProbe, SourcePortAlwaysLiesInItsRange) {
  for (uint32_t r : {0u, 0xFFFFu, 0x10000u, 0x03FF0000u, 0x04000000u, 0xFFFFFFFFu, 0x12345678u}) {
    const auto p = self_probe_packet(kRuntimeAddresses, r);
    const unsigned port = (p[20] << 8) | p[21];
    EXPECT_GE(port, 15000u);
    EXPECT_LE(port, 16023u);
    EXPECT_EQ(port, 15000u + ((r >> 16) & 0x3FF));
    EXPECT_EQ((p[4] << 8) | p[5], int(r & 0xFFFF));
    EXPECT_EQ((p[28] << 8) | p[29], int(r & 0xFFFF));
  }
}

// With neither runtime addresses nor a tunnel source there is no probe. A tunnel source gets the
// default destination 100.64.0.53. Runtime addresses, once set, take precedence.
TEST(RoadProbe, ProbeAddressesComeFromTheRuntimeElseTheTunnelsOwnSource) {
  RoadSet s = bare_set({testing::udp4_road(1)});
  EXPECT_EQ(self_probe_addresses(s, std::nullopt), std::nullopt);
  const auto own = self_probe_addresses(s, std::array<uint8_t, 4>{10, 0, 0, 2});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->source, (std::array<uint8_t, 4>{10, 0, 0, 2}));
  EXPECT_EQ(own->destination, (std::array<uint8_t, 4>{100, 64, 0, 53}));
  s.probe_addresses = kRuntimeAddresses;
  EXPECT_EQ(self_probe_addresses(s, std::nullopt)->destination, kRuntimeAddresses.destination);
}

// A set whose current road is probed for liveness: strict liveness with no current road, so
// each tick with a usable session may send a self probe.
struct ProbeCase {
  RoadSet s = bare_set({testing::udp4_road(1)});
  FakeRoadIo io;
  // The road is an opened Candidate with road 0 already tried, and the clock stands at 10 s.
  // next_random supplies the IP id 0x1234 checked by the tick test.
  ProbeCase() {
    s.strict_liveness = true;
    s.road(0).state = RoadState::Candidate;
    s.road(0).opened = true;
    s.search = Search{};
    s.search->tried.push(0);
    s.search->started_at = s.search->last_attempt = sec(9);
    s.last_activity = sec(1);
    s.probes.probing_active = true;  // a measurement runs since t = 1 s
    s.probes.probing_since = sec(1);
    io.at = sec(10);
    io.next_random = 0x00001234;
  }
};

TEST(RoadProbe, TickSendsASelfProbeThroughTheRoadAndArmsIt) {
  LogCapture logs;
  ProbeCase c;
  c.s.probe_addresses = kRuntimeAddresses;
  c.io.probes_received = 7;
  probe_tick(&c.s, c.io);
  ASSERT_EQ(c.io.probe_packets.size(), 1u);
  // The first 20 bytes match the header of the SelfProbeBytes packet.
  EXPECT_EQ(hex_encode(c.io.probe_packets[0]).substr(0, 40),
            "4500002d12344000401109770a0102030a090909");
  ASSERT_EQ(c.io.sent.size(), 1u);
  EXPECT_EQ(c.io.sent[0].cls, 3);
  EXPECT_EQ(c.io.sent[0].road, 0);
  // The sent datagram is expected to be 32 bytes longer than the 45 bytes the test expects of the
  // probe.
  EXPECT_EQ(c.io.sent[0].bytes.size(), 45u + 32u);
  EXPECT_TRUE(c.s.probes.probe_armed);
  // The reply mark takes the io's probes_received count, 7, at the moment the probe is armed.
  EXPECT_EQ(c.s.probes.probe_reply_mark, 7u);
  EXPECT_EQ(logs.count("peer(test) - qlink: self probe n=1 kind=dns"), 1u);
  EXPECT_EQ(c.s.last_outgoing, std::nullopt);  // a probe is not the peer's data
}

TEST(RoadProbe, NoSelfProbeWithoutAddressesAndNoneArmedWhenTheTunnelHoldsItBack) {
  {
    ProbeCase c;  // no runtime addresses and no IPv4 packet sealed yet
    probe_tick(&c.s, c.io);
    EXPECT_TRUE(c.io.probe_packets.empty());
    EXPECT_TRUE(c.io.sent.empty());
    EXPECT_EQ(c.s.probes.probe_count, 0u);
  }
  {
    LogCapture logs;
    ProbeCase c;
    // With a tunnel source the packet is built, but with produce false the tunnel yields nothing
    // to send. Nothing is armed or logged, yet probe_count still advances.
    c.io.own = std::array<uint8_t, 4>{10, 0, 0, 2};
    c.io.produce = false;
    probe_tick(&c.s, c.io);
    EXPECT_EQ(c.io.probe_packets.size(), 1u);
    EXPECT_TRUE(c.io.sent.empty());
    EXPECT_FALSE(c.s.probes.probe_armed);
    EXPECT_EQ(c.s.probes.probe_count, 1u);  // the number was taken
    EXPECT_EQ(logs.count("self probe"), 0u);
  }
}

// Without a usable session the tick builds no probe and instead sends a class 0 packet, counted as
// one resend.
TEST(RoadProbe, WithoutAUsableSessionTheProbeIsAHandshakeResend) {
  ProbeCase c;
  c.io.usable = false;
  c.s.probe_addresses = kRuntimeAddresses;
  probe_tick(&c.s, c.io);
  EXPECT_TRUE(c.io.probe_packets.empty());
  ASSERT_EQ(c.io.sent.size(), 1u);
  EXPECT_EQ(c.io.sent[0].cls, 0);  // an initiation
  EXPECT_EQ(c.s.counters.resends, 1u);
}

TEST(RoadProbe, NoRoadSetMeansNoDeadline) {
  FakeRoadIo io;
  EXPECT_EQ(probe_tick(nullptr, io), std::nullopt);
  EXPECT_TRUE(io.sent.empty());
}

// The Opening road began at 10 s and the tick runs at 11 s, so the returned delay of 2 s points at
// 13 s. At 13 s itself no deadline remains, and the retry_at of 5000 s does not produce one here.
TEST(RoadProbe, AnOpeningRoadIsDueThreeSecondsAfterItBegan) {
  RoadSet s = bare_set({testing::carrier_road(RoadKind::Tcp, 9000)});
  s.road(0).state = RoadState::Opening;
  s.road(0).state_at = sec(10);
  s.last_activity = sec(10);
  s.retry_at = sec(5000);
  FakeRoadIo io;
  io.at = sec(11);
  EXPECT_EQ(probe_tick(&s, io), sec(2));
  EXPECT_EQ(next_road_deadline(s, sec(13)), std::nullopt);
}

// next_road_deadline returns a delay from now. Retry at 900 s from 10 s gives 890 s. Gating with
// hold_base 5 s gives 115 s, a deadline at 125 s. A stall since 9 s gives 9 s, a deadline at 19 s.
// The earliest instant still ahead always wins.
TEST(RoadProbe, DeadlinesOfTheCurrentRoadAndTheHold) {
  RoadSet s = bare_set({testing::udp4_road(1), testing::udp4_road(2)});
  make_current(s, 0);
  s.retry_at = sec(900);
  EXPECT_EQ(next_road_deadline(s, sec(10)), sec(890));
  s.gated = true;
  s.hold_base = sec(5);
  EXPECT_EQ(next_road_deadline(s, sec(10)), sec(115));
  s.stall_since = sec(9);
  EXPECT_EQ(next_road_deadline(s, sec(10)), sec(9));
  s.loss_check_at = sec(10) + ms(300);
  EXPECT_EQ(next_road_deadline(s, sec(10)), ms(300));
  // Instants already past do not count.
  s.loss_check_at = sec(10);
  EXPECT_EQ(next_road_deadline(s, sec(10)), sec(9));
}

}  // namespace
}  // namespace zq::device::roads
