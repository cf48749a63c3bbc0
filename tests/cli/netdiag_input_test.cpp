/*
 * Tests netdiag_input_from_peer, which turns one peer of a parsed UAPI state reply into a
 * NetdiagInput, and checks how diagnose judges the exit. Each case builds a reply from a fixed
 * public_key line, the case's body and a closing "errno=0", then parses it with parse_uapi_state.
 * The first peer is then converted with the underlay up and a fixed clock, and each case's check
 * inspects only the fields it is about.
 */
#include "cli/netdiag_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "uapi/reply_model.h"

namespace zq::cli {
namespace {

using uapi::parse_uapi_state;
using uapi::UapiDevice;
using uapi::UapiError;

const std::string kKeyA = "b0c1d2e3f405162738495a6b7c8d9eafb0c1d2e3f405162738495a6b7c8d9eaf";

// Starting every body with the same public_key line gives a reply with exactly one peer, read at
// index 0.
std::string uapi_peer(const std::string& body) { return "public_key=" + kKeyA + "\n" + body; }

tl::expected<UapiDevice, UapiError> parse_state(const std::string& s) {
  return parse_uapi_state(s);
}

TEST(NetdiagInputFromPeer, ReadsTheRecord) {
  // With this clock, a handshake at 1765540000 s is 100 s old, or 100000 ms. The 5 ns of that case
  // do not change the millisecond count.
  const int64_t now = 1'765'540'100;
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const NetdiagInput&)> check;
  };
  using Kind = MtuLadderFinding::Kind;
  // Other edge cases: a handshake later than now gives age 0, a handshake time of 0 means no
  // handshake, and rotation_state counts as home_only only for "off:home_only".
  const std::vector<Case> cases = {
      {"nothing reported", "",
       [](const NetdiagInput& in) {
         EXPECT_FALSE(in.rx_idle_ms);
         EXPECT_FALSE(in.handshake_age_ms);
         EXPECT_FALSE(in.peer_packets_received_from_us);
         EXPECT_EQ(in.probes, std::make_pair(uint64_t{0}, uint64_t{0}));
         EXPECT_FALSE(in.mean_rx_size_valid);
         EXPECT_FALSE(in.mtu_ladder);
         EXPECT_FALSE(in.home_only);
         EXPECT_FALSE(in.exit_egress_ok);
         EXPECT_FALSE(in.path_mtu);
         EXPECT_EQ(in.liveness, Liveness::NotProbed);
         EXPECT_EQ(in.handshake_inits_sent, 0u);
       }},
      {"handshake 100 s ago", "last_handshake_time_sec=1765540000\nlast_handshake_time_nsec=5\n",
       [](const NetdiagInput& in) { EXPECT_EQ(in.handshake_age_ms, 100'000u); }},
      {"handshake in the future",
       "last_handshake_time_sec=1765549999\nlast_handshake_time_nsec=0\n",
       [](const NetdiagInput& in) { EXPECT_EQ(in.handshake_age_ms, 0u); }},
      {"handshake time 0 means none", "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.handshake_age_ms); }},
      {"counters and ledgers",
       "rx_idle_ms=5\ntx_idle_ms=6\npeer_packets_sent_to_us=7\npeer_packets_received_from_us=8\n"
       "exit_packets_received_from_us=9\npeer_handshake_inits_received=10\ntx_probes=11\n"
       "rx_probes=12\npackets_expected=13\npackets_received=14\ntx_packets=15\n"
       "tx_packets_at_last_ledger=16\ntx_data_packets_at_last_ledger=17\n"
       "tx_data_packets_at_exit_ledger=18\nrotation_rescues=19\nhandshake_inits_sent=20\n"
       "rx_data_packets=4\nrx_data_wire_bytes=4001\npeer_egress_ok=1\nexit_egress_ok=0\n",
       [](const NetdiagInput& in) {
         EXPECT_EQ(in.rx_idle_ms, 5u);
         EXPECT_EQ(in.tx_idle_ms, 6u);
         EXPECT_EQ(in.peer_packets_sent_to_us, 7u);
         EXPECT_EQ(in.peer_packets_received_from_us, 8u);
         EXPECT_EQ(in.exit_packets_received_from_us, 9u);
         EXPECT_EQ(in.peer_handshake_inits_received, 10u);
         EXPECT_EQ(in.probes, std::make_pair(uint64_t{11}, uint64_t{12}));
         EXPECT_EQ(in.packets_expected, 13u);
         EXPECT_EQ(in.packets_received, 14u);
         EXPECT_EQ(in.tx_packets, 15u);
         EXPECT_EQ(in.tx_packets_at_last_ledger, 16u);
         EXPECT_EQ(in.tx_data_packets_at_last_ledger, 17u);
         EXPECT_EQ(in.tx_data_packets_at_exit_ledger, 18u);
         EXPECT_EQ(in.rotation_rescues, 19u);
         EXPECT_EQ(in.handshake_inits_sent, 20u);
         EXPECT_EQ(in.rx_data_packets, 4u);
         EXPECT_TRUE(in.mean_rx_size_valid);
         // 4001 bytes over 4 packets gives 1000 by integer division.
         EXPECT_EQ(in.mean_rx_size, 1000u);
         EXPECT_EQ(in.peer_egress_ok, true);
         EXPECT_EQ(in.exit_egress_ok, false);
       }},
      {"zero data packets give no mean", "rx_data_packets=0\nrx_data_wire_bytes=100\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.mean_rx_size_valid); }},
      {"a mean past 32 bits is not valid", "rx_data_packets=1\nrx_data_wire_bytes=4294967296\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.mean_rx_size_valid); }},
      {"ladder nolimit", "mtu_ladder=nolimit\n",
       [&](const NetdiagInput& in) {
         ASSERT_TRUE(in.mtu_ladder);
         EXPECT_EQ(in.mtu_ladder->kind, Kind::NoLimit);
       }},
      {"ladder limited", "mtu_ladder=limited:1380\n",
       [&](const NetdiagInput& in) {
         EXPECT_EQ(in.mtu_ladder, (MtuLadderFinding{Kind::Limited, 1380}));
       }},
      {"ladder limited past 16 bits", "mtu_ladder=limited:65536\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.mtu_ladder); }},
      {"ladder running", "mtu_ladder=running\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.mtu_ladder); }},
      {"ladder limited without size", "mtu_ladder=limited:\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.mtu_ladder); }},
      {"parked on the home port", "rotation_state=off:home_only\n",
       [](const NetdiagInput& in) { EXPECT_TRUE(in.home_only); }},
      {"other rotation state", "rotation_state=off:policy\n",
       [](const NetdiagInput& in) { EXPECT_FALSE(in.home_only); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_state(uapi_peer(c.body) + "errno=0\n");
    ASSERT_TRUE(d) << d.error().to_string();
    // The underlay flag is true for every table case. The false case is checked separately right
    // after.
    c.check(netdiag_input_from_peer(d->peers.at(0), true, now));
  }
  auto d = parse_state(uapi_peer("") + "errno=0\n");
  EXPECT_FALSE(netdiag_input_from_peer(d->peers.at(0), false, now).underlay_up);
  // A wall clock before 1970 measures the age from 0.
  auto h = parse_state(uapi_peer("last_handshake_time_sec=5\nlast_handshake_time_nsec=0\n") +
                       "errno=0\n");
  // With now at -3 the clock counts as 0, so a handshake at 5 s lies ahead of it and its age is 0.
  EXPECT_EQ(netdiag_input_from_peer(h->peers.at(0), true, -3).handshake_age_ms, 0u);
}

// The idle counters are the same in both records, so exit_egress_ok alone moves the verdict: when
// it is absent the link counts as Working, and when it is 0 the verdict is ExitUnreachable.
TEST(NetdiagInputFromPeer, ExitEgressDecidesExitUnreachable) {
  auto without = parse_state(uapi_peer("rx_idle_ms=10\ntx_idle_ms=10\n") + "errno=0\n");
  auto failing =
      parse_state(uapi_peer("rx_idle_ms=10\ntx_idle_ms=10\nexit_egress_ok=0\n") + "errno=0\n");
  EXPECT_EQ(diagnose(netdiag_input_from_peer(without->peers[0], true, 0)).state,
            NetdiagVerdict::Working);
  EXPECT_EQ(diagnose(netdiag_input_from_peer(failing->peers[0], true, 0)).state,
            NetdiagVerdict::ExitUnreachable);
}

}  // namespace
}  // namespace zq::cli
