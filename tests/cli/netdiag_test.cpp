/*
 * Checks the network diagnosis by running `diagnose` over a table of cases. Each case starts from
 * one of two base inputs (traffic flowing both ways, or sending into silence) and changes a few
 * fields. It then compares the verdict, layer, confidence, reason rows, and MTU and liveness probe
 * flags against the expected values. Further tests check that the report's reasons are views into
 * `kNetdiagReasons`, how `reason_index` walks a list, the exact text and uniqueness of reason
 * rows, `may_claim_interference`, the order of enum names and how `truth_path` joins a directory
 * and an interface.
 */
#include "cli/netdiag.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zq::cli {
namespace {

using V = NetdiagVerdict;
using L = NetdiagLayer;
using C = NetdiagConfidence;
using Kind = MtuLadderFinding::Kind;

// Largest counter value, used to show that the exit comparison and the missing-count check give a
// verdict instead of wrapping or overflowing.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A peer with traffic flowing both ways a moment ago and nothing else known.
NetdiagInput flowing() {
  // Every other field keeps the defaults of `NetdiagInput`, so this base alone yields Working with
  // row 12, as the "working" case shows; each case built on it differs only by its change.
  NetdiagInput in;
  in.rx_idle_ms = 200;
  in.tx_idle_ms = 100;
  in.handshake_age_ms = 30'000;
  return in;
}

// A peer that keeps sending while nothing has come back for a while.
NetdiagInput silent() {
  // Receive has been idle 19 s longer than send (20000 against 1000 ms), well over the 5000 ms
  // margin that the boundary cases below show silence needs; unchanged, it yields Idle with row 22
  // and a liveness probe.
  NetdiagInput in;
  in.rx_idle_ms = 20'000;
  in.tx_idle_ms = 1'000;
  in.handshake_age_ms = 30'000;
  return in;
}

// Small packets arriving in numbers.
void small_packets(NetdiagInput& in) {
  // A mean of 120 and 20 data packets sit inside rule 5's limits: the cases below show that a mean
  // of 500, a mean of 0, an invalid mean or 19 packets each make rule 5 pass the input on.
  in.mean_rx_size_valid = true;
  in.mean_rx_size = 120;
  in.rx_data_packets = 20;
}

// One expected outcome; `rows` are indexes into `kNetdiagReasons` in the order they must appear in
// the report's `because`. Both probe flags default to false, so most cases list only the first six
// fields.
struct Case {
  const char* name;
  std::function<NetdiagInput()> input;
  V state;
  L layer;
  C confidence;
  std::vector<int> rows;
  bool mtu_probe = false;
  bool liveness_probe = false;
};

// Builds each input lazily: every call runs the base again and applies the change to a fresh copy,
// so no case sees another's changes. The lambda holds its own copy of `f`.
std::function<NetdiagInput()> from(NetdiagInput (*base)(), std::function<void(NetdiagInput&)> f) {
  return [base, f] {
    NetdiagInput in = base();
    f(in);
    return in;
  };
}

// Built once, on the first call, and returned by reference for the loop in `EveryRule`.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Rule 1: our own uplink down wins over everything.
      {"underlay down",
       from(flowing, [](NetdiagInput& in) { in.underlay_up = false; }),
       V::UnderlayDown,
       L::LocalNetwork,
       C::Local,
       {0}},
      {"underlay down beats a blocked handshake and rescues",
       from(flowing,
            [](NetdiagInput& in) {
              // Each of these settings alone would trigger a later rule (blocked handshake, exit
              // egress) or the rescue row 23. Row 0 alone still shows that rule 1 suppresses them
              // all.
              in.underlay_up = false;
              in.handshake_inits_sent = 40;
              in.peer_handshake_inits_received = 0;
              in.exit_egress_ok = false;
              in.rotation_rescues = 2;
            }),
       V::UnderlayDown,
       L::LocalNetwork,
       C::Local,
       {0}},
      {"underlay down keeps the home-port row",
       from(flowing,
            [](NetdiagInput& in) {
              // Unlike the rescue row, the home-port row 24 is still appended after row 0.
              in.underlay_up = false;
              in.home_only = true;
            }),
       V::UnderlayDown,
       L::LocalNetwork,
       C::Local,
       {0, 24}},
      // Rule 2: the far end saw none of our initiations.
      {"far end received zero initiations",
       from(silent,
            [](NetdiagInput& in) {
              // Only one initiation is needed here, because the far end's count of zero
              // corroborates the block. That is why the layer becomes Isp with Corroborated
              // confidence rather than Unknown and Local.
              in.handshake_inits_sent = 1;
              in.peer_handshake_inits_received = 0;
            }),
       V::BlockedAtHandshake,
       L::Isp,
       C::Corroborated,
       {1}},
      {"far end received some initiations: not rule 2",
       from(flowing,
            [](NetdiagInput& in) {
              // A far-end count of 3 rules out rule 2, and because receive is flowing no later
              // rule fires either.
              in.handshake_inits_sent = 1;
              in.peer_handshake_inits_received = 3;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      // Rule 3: past the rekey deadline.
      {"sixteen initiations, never a handshake, no far-end count",
       from(silent,
            [](NetdiagInput& in) {
              // Resetting the handshake age means there has never been a handshake; with 16
              // initiations that meets rule 3 (row 21).
              in.handshake_age_ms.reset();
              in.handshake_inits_sent = 16;
            }),
       V::BlockedAtHandshake,
       L::Unknown,
       C::Local,
       {21}},
      {"sixteen initiations, last handshake 180001 ms ago",
       from(flowing,
            [](NetdiagInput& in) {
              // One millisecond past 180000 ms is enough for rule 3 even while data still flows.
              in.handshake_age_ms = 180'001;
              in.handshake_inits_sent = 16;
            }),
       V::BlockedAtHandshake,
       L::Unknown,
       C::Local,
       {21}},
      {"sixteen initiations, handshake 180000 ms ago and data flowing: not rule 3",
       from(flowing,
            [](NetdiagInput& in) {
              // At exactly 180000 ms the deadline has not passed, and with receive flowing rule 4
              // does not apply, so the result is plain Working.
              in.handshake_age_ms = 180'000;
              in.handshake_inits_sent = 16;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"fifteen initiations never answered: rule 4, not 3",
       from(silent,
            [](NetdiagInput& in) {
              // Fifteen is one short of the 16 that rule 3 needs, so rule 4 reports it (row 2).
              in.handshake_age_ms.reset();
              in.handshake_inits_sent = 15;
            }),
       V::BlockedAtHandshake,
       L::Unknown,
       C::Local,
       {2}},
      // Rule 4: initiating into the void.
      {"two initiations, no handshake, no far-end count",
       from(silent,
            [](NetdiagInput& in) {
              // Two initiations with no handshake ever are enough for rule 4 when receive is
              // silent.
              in.handshake_age_ms.reset();
              in.handshake_inits_sent = 2;
            }),
       V::BlockedAtHandshake,
       L::Unknown,
       C::Local,
       {2}},
      {"sixteen initiations after an earlier handshake, nothing arriving",
       from(silent,
            [](NetdiagInput& in) {
              // A handshake 100000 ms ago is inside the 180000 ms deadline, so 16 initiations fall
              // to rule 4, not rule 3.
              in.handshake_age_ms = 100'000;
              in.handshake_inits_sent = 16;
            }),
       V::BlockedAtHandshake,
       L::Unknown,
       C::Local,
       {2}},
      {"one initiation without any handshake is not yet rule 4",
       from(silent,
            [](NetdiagInput& in) {
              // A single initiation is below rule 4's count, so the input reaches rule 7's
              // strong-silence row 8 instead.
              in.handshake_age_ms.reset();
              in.handshake_inits_sent = 1;
            }),
       V::BlockedAfterHandshake,
       L::Unknown,
       C::Local,
       {8}},
      {"rule 4 needs quiet receive",
       from(flowing,
            [](NetdiagInput& in) {
              // Five initiations with no handshake still give Working, because receive idle is
              // only 200 ms.
              in.handshake_age_ms.reset();
              in.handshake_inits_sent = 5;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      // Rule 5a: only small packets arrive while we push.
      {"small packets, strong, unknown path MTU",
       from(silent,
            [](NetdiagInput& in) {
              // Silence plus an initiation makes the signal strong; with no path MTU known the
              // verdict is MtuBlackhole.
              small_packets(in);
              in.handshake_inits_sent = 1;
            }),
       V::MtuBlackhole,
       L::Unknown,
       C::Local,
       {3}},
      {"small packets, strong, path MTU 1280",
       from(silent,
            [](NetdiagInput& in) {
              // With a path MTU of 1280 the verdict becomes BlockedAfterHandshake, but row 3 is
              // still the reason given; 1281 in the next case brings MtuBlackhole back.
              small_packets(in);
              in.handshake_inits_sent = 1;
              in.path_mtu = 1280;
            }),
       V::BlockedAfterHandshake,
       L::Unknown,
       C::Local,
       {3}},
      {"small packets, strong, path MTU 1281",
       from(silent,
            [](NetdiagInput& in) {
              small_packets(in);
              in.handshake_inits_sent = 1;
              in.path_mtu = 1281;
            }),
       V::MtuBlackhole,
       L::Unknown,
       C::Local,
       {3}},
      {"small packets, strong, path MTU 1280 but the ladder found a ceiling",
       from(silent,
            [](NetdiagInput& in) {
              small_packets(in);
              in.handshake_inits_sent = 1;
              // A ladder finding of Limited outweighs the 1280 path MTU and restores MtuBlackhole.
              in.path_mtu = 1280;
              in.mtu_ladder = MtuLadderFinding{Kind::Limited, 1200};
            }),
       V::MtuBlackhole,
       L::Unknown,
       C::Local,
       {3}},
      {"small packets, strong through the ledger gap",
       from(silent,
            [](NetdiagInput& in) {
              // No initiation here: the strong signal comes from the ledger figures, with 400 sent
              // against 300 at the last ledger. A path MTU of 1500 is above 1280, so the verdict
              // is MtuBlackhole.
              small_packets(in);
              in.peer_packets_received_from_us = 50;
              in.tx_packets = 400;
              in.tx_packets_at_last_ledger = 300;
              in.path_mtu = 1500;
            }),
       V::MtuBlackhole,
       L::Unknown,
       C::Local,
       {3}},
      // Rule 5b: small packets and heavy loss.
      {"small packets, 5% missing, no ladder",
       from(flowing,
            [](NetdiagInput& in) {
              // 5 of 100 missing is 5%, enough for rule 5b; with no ladder result yet, the report
              // asks for an MTU probe (row 16).
              small_packets(in);
              in.packets_expected = 100;
              in.packets_received = 95;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {16},
       /*mtu_probe=*/true},
      {"small packets, loss, ladder found no limit",
       from(flowing,
            [](NetdiagInput& in) {
              // 100 of 1000 missing; a ladder that found no limit confirms plain degradation (row
              // 15) and no probe is requested.
              small_packets(in);
              in.packets_expected = 1000;
              in.packets_received = 900;
              in.mtu_ladder = MtuLadderFinding{Kind::NoLimit, 0};
            }),
       V::Degraded,
       L::Unknown,
       C::Confirmed,
       {15}},
      {"small packets, loss, ladder found a ceiling",
       from(flowing,
            [](NetdiagInput& in) {
              // The same loss with a ladder ceiling of 1300 is reported as a confirmed
              // MtuBlackhole (row 4).
              small_packets(in);
              in.packets_expected = 1000;
              in.packets_received = 900;
              in.mtu_ladder = MtuLadderFinding{Kind::Limited, 1300};
            }),
       V::MtuBlackhole,
       L::Unknown,
       C::Confirmed,
       {4}},
      // Rule 5c and the thresholds of rule 5.
      {"small packets, little loss: rule 5 passes on",
       from(flowing,
            [](NetdiagInput& in) {
              // 4 of 100 missing is below the 5% mark, so neither rule 5 nor rule 9 fires.
              small_packets(in);
              in.packets_expected = 100;
              in.packets_received = 96;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"mean size 500 skips rule 5",
       from(flowing,
            [](NetdiagInput& in) {
              // With 10% loss and a mean of 500, rule 5 is skipped and rule 9 reports the gap (row
              // 20).
              small_packets(in);
              in.mean_rx_size = 500;
              in.packets_expected = 1000;
              in.packets_received = 900;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      {"nineteen data packets skip rule 5",
       from(flowing,
            [](NetdiagInput& in) {
              // One packet short of the 20 that rule 5 needs.
              small_packets(in);
              in.rx_data_packets = 19;
              in.packets_expected = 1000;
              in.packets_received = 900;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      {"an invalid mean skips rule 5",
       from(flowing,
            [](NetdiagInput& in) {
              small_packets(in);
              // A mean flagged invalid is ignored even though its value of 120 is small.
              in.mean_rx_size_valid = false;
              in.packets_expected = 1000;
              in.packets_received = 900;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      {"mean size 0 skips rule 5",
       from(flowing,
            [](NetdiagInput& in) {
              small_packets(in);
              // A mean of 0 counts as no usable sample, not as tiny packets.
              in.mean_rx_size = 0;
              in.packets_expected = 1000;
              in.packets_received = 900;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      // Rule 6: the exit's own egress.
      {"exit egress reported failing",
       from(flowing, [](NetdiagInput& in) { in.exit_egress_ok = false; }),
       V::ExitUnreachable,
       L::Exit,
       C::Corroborated,
       {5}},
      {"exit egress reported fine",
       from(flowing, [](NetdiagInput& in) { in.exit_egress_ok = true; }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      // Rule 7: nothing arrives.
      {"far end received nothing we sent",
       from(silent,
            [](NetdiagInput& in) {
              // Ten packets sent and none received by the far end gives a corroborated block at
              // the ISP (row 6).
              in.tx_packets = 10;
              in.peer_packets_received_from_us = 0;
            }),
       V::BlockedAfterHandshake,
       L::Isp,
       C::Corroborated,
       {6}},
      {"far end reports its egress down",
       from(silent, [](NetdiagInput& in) { in.peer_egress_ok = false; }),
       V::ExitUnreachable,
       L::Exit,
       C::Corroborated,
       {7}},
      {"sending, nothing back, never received anything (strong)",
       from(silent, [](NetdiagInput& in) { in.rx_idle_ms.reset(); }),
       V::BlockedAfterHandshake,
       L::Unknown,
       C::Local,
       {8}},
      {"sending, nothing back, initiating (strong)",
       from(silent, [](NetdiagInput& in) { in.handshake_inits_sent = 1; }),
       V::BlockedAfterHandshake,
       L::Unknown,
       C::Local,
       {8}},
      {"liveness answered while quiet",
       from(silent, [](NetdiagInput& in) { in.liveness = Liveness::Answered; }),
       V::Idle,
       L::Unknown,
       C::Confirmed,
       {14},
       false,
       /*liveness_probe=*/true},
      {"liveness answered, not silent",
       from(flowing,
            [](NetdiagInput& in) {
              // Both directions quiet for 60 s but not silent; an answered liveness check gives
              // Confirmed Idle (row 14) without asking for another probe.
              in.rx_idle_ms = 60'000;
              in.tx_idle_ms = 60'000;
              in.liveness = Liveness::Answered;
            }),
       V::Idle,
       L::Unknown,
       C::Confirmed,
       {14}},
      {"liveness unanswered",
       from(silent, [](NetdiagInput& in) { in.liveness = Liveness::NoAnswer; }),
       V::BlockedAfterHandshake,
       L::Unknown,
       C::Confirmed,
       {13},
       false,
       true},
      {"liveness unanswered, no handshake age",
       from(silent,
            [](NetdiagInput& in) {
              // The same unanswered liveness row 13, but with no handshake age the liveness probe
              // flag stays false, as it does in the "silent, no handshake age" case.
              in.handshake_age_ms.reset();
              in.liveness = Liveness::NoAnswer;
            }),
       V::BlockedAfterHandshake,
       L::Unknown,
       C::Confirmed,
       {13}},
      {"silent without corroboration: a probe would tell",
       silent,
       V::Idle,
       L::Unknown,
       C::Local,
       {22},
       false,
       true},
      {"silent, no handshake age: no probe warranted",
       from(silent, [](NetdiagInput& in) { in.handshake_age_ms.reset(); }),
       V::Idle,
       L::Unknown,
       C::Local,
       {22}},
      {"both directions quiet for a minute",
       from(flowing,
            [](NetdiagInput& in) {
              // Both directions quiet for 60 s gives Idle with row 9 and no probe; the two-hour
              // case below asks for one.
              in.rx_idle_ms = 60'000;
              in.tx_idle_ms = 60'000;
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {9}},
      {"both directions quiet for hours: a probe would tell",
       from(flowing,
            [](NetdiagInput& in) {
              in.rx_idle_ms = 7'200'000;
              in.tx_idle_ms = 7'200'000;
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {9},
       false,
       true},
      {"never sent, received long ago: a probe would tell",
       from(flowing,
            [](NetdiagInput& in) {
              // Never having sent, with the last receive 200000 ms ago, still gives Idle with a
              // probe.
              in.rx_idle_ms = 200'000;
              in.tx_idle_ms.reset();
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {9},
       false,
       true},
      {"received 5000 ms ago is not quiet",
       from(silent, [](NetdiagInput& in) { in.rx_idle_ms = 5'000; }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"received 5001 ms ago after sending 0 ms ago is quiet",
       from(silent,
            [](NetdiagInput& in) {
              // 5001 ms of receive idle against 0 ms of send idle is one millisecond past the
              // margin, so the input counts as silent (row 22).
              in.rx_idle_ms = 5'001;
              in.tx_idle_ms = 0;
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {22},
       false,
       true},
      {"sent 6 s ago, received 11 s ago: last receive 5 s older than the send",
       from(silent,
            [](NetdiagInput& in) {
              // 11001 minus 6000 is 5001 ms, over the margin: silent.
              in.rx_idle_ms = 11'001;
              in.tx_idle_ms = 6'000;
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {22},
       false,
       true},
      {"sent 6 s ago, received 11 s ago minus one ms: not silent",
       from(silent,
            [](NetdiagInput& in) {
              // 11000 minus 6000 is exactly 5000 ms, not over the margin, so the input is only
              // quiet (row 9), with no probe.
              in.rx_idle_ms = 11'000;
              in.tx_idle_ms = 6'000;
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {9}},
      {"last send over two minutes ago is not silent",
       from(silent,
            [](NetdiagInput& in) {
              // A last send older than 120000 ms does not count as sending, so no silence is
              // inferred even though nothing was ever received.
              in.rx_idle_ms.reset();
              in.tx_idle_ms = 120'001;
            }),
       V::Idle,
       L::Unknown,
       C::Local,
       {9},
       false,
       true},
      // Rule 8a: chains with an exit ledger.
      {"loss on the first leg",
       from(flowing,
            [](NetdiagInput& in) {
              // The entry and the exit each got 800 of 1000, so the 20% loss happened before the
              // entry and is blamed on it (row 10).
              in.tx_packets_at_last_ledger = 1000;
              in.peer_packets_received_from_us = 800;
              in.exit_packets_received_from_us = 800;
            }),
       V::Degraded,
       L::Entry,
       C::Corroborated,
       {10}},
      {"entry quiet toward the exit",
       from(flowing,
            [](NetdiagInput& in) {
              // The entry got everything, the exit got half, and the data counts at the two
              // ledgers differ (1000 against 800): rule 8a reports row 17 at the relay.
              in.tx_packets_at_last_ledger = 1000;
              in.peer_packets_received_from_us = 1000;
              in.exit_packets_received_from_us = 500;
              in.tx_data_packets_at_last_ledger = 1000;
              in.tx_data_packets_at_exit_ledger = 800;
            }),
       V::Degraded,
       L::Relay,
       C::Corroborated,
       {17}},
      {"exit received far less than the entry",
       from(flowing,
            [](NetdiagInput& in) {
              // Equal data counts at both ledgers with the exit at 700 against the entry's 1000
              // give the other relay row, 18.
              in.tx_packets_at_last_ledger = 1000;
              in.peer_packets_received_from_us = 1000;
              in.exit_packets_received_from_us = 700;
              in.tx_data_packets_at_last_ledger = 1000;
              in.tx_data_packets_at_exit_ledger = 1000;
            }),
       V::Degraded,
       L::Relay,
       C::Corroborated,
       {18}},
      {"exit loss only slightly above the entry's",
       from(flowing,
            [](NetdiagInput& in) {
              // A 15-point gap between exit and entry loss stays below the threshold; the 20-point
              // gap in the next case crosses it.
              in.tx_packets_at_last_ledger = 1000;
              in.peer_packets_received_from_us = 900;  // 10 % at the entry
              in.exit_packets_received_from_us = 750;  // 25 % at the exit: 15 points more
              in.tx_data_packets_at_last_ledger = 1000;
              in.tx_data_packets_at_exit_ledger = 1000;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"exit loss 20 points above the entry's",
       from(flowing,
            [](NetdiagInput& in) {
              in.tx_packets_at_last_ledger = 1000;
              in.peer_packets_received_from_us = 900;  // 10 %
              in.exit_packets_received_from_us = 700;  // 30 %
              in.tx_data_packets_at_last_ledger = 1000;
              in.tx_data_packets_at_exit_ledger = 1000;
            }),
       V::Degraded,
       L::Relay,
       C::Corroborated,
       {18}},
      {"huge counters on the exit comparison do not wrap",
       from(flowing,
            [](NetdiagInput& in) {
              // Entry at the maximum and exit at 0 must read as total loss at the exit, which
              // shows the difference is taken without wrapping.
              in.tx_packets_at_last_ledger = kMax;
              in.peer_packets_received_from_us = kMax;
              in.exit_packets_received_from_us = 0;
              in.tx_data_packets_at_last_ledger = kMax;
              in.tx_data_packets_at_exit_ledger = kMax;
            }),
       V::Degraded,
       L::Relay,
       C::Corroborated,
       {18}},
      {"chain with too few packets goes to the local check",
       from(flowing,
            [](NetdiagInput& in) {
              // 99 sent at the last ledger is below the 100 that the chain rules need, so rule 9's
              // local gap of 100 of 200 decides (row 20).
              in.tx_packets_at_last_ledger = 99;
              in.peer_packets_received_from_us = 0;
              in.exit_packets_received_from_us = 0;
              in.packets_expected = 200;
              in.packets_received = 100;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      // Rule 8b: single hop uplink loss.
      {"uplink loss 20%",
       from(flowing,
            [](NetdiagInput& in) {
              // 20 of 100 lost on the uplink reaches rule 8b's 20% and gives a corroborated
              // Degraded (row 11).
              in.tx_packets_at_last_ledger = 100;
              in.peer_packets_received_from_us = 80;
            }),
       V::Degraded,
       L::Unknown,
       C::Corroborated,
       {11}},
      {"uplink loss 19%",
       from(flowing,
            [](NetdiagInput& in) {
              // 19% falls one point short.
              in.tx_packets_at_last_ledger = 100;
              in.peer_packets_received_from_us = 81;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"far end reports more than we sent",
       from(flowing,
            [](NetdiagInput& in) {
              // A far-end count above what was sent is treated as no loss, not as a negative gap.
              in.tx_packets_at_last_ledger = 100;
              in.peer_packets_received_from_us = 500;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"chain: entry and exit fine, uplink loss rule still applies",
       from(flowing,
            [](NetdiagInput& in) {
              // 15% lost at both entry and exit: the chain rules find nothing, and rule 8b's 20%
              // is not reached either.
              in.tx_packets_at_last_ledger = 1000;
              in.peer_packets_received_from_us = 850;
              in.exit_packets_received_from_us = 850;
              in.tx_data_packets_at_last_ledger = 50;
              in.tx_data_packets_at_exit_ledger = 50;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      // Rule 9: local counter gaps.
      {"100 expected, 5 missing",
       from(flowing,
            [](NetdiagInput& in) {
              // 5 of 100 missing meets rule 9's 5% (row 20); 4 of 100 in the next case does not.
              in.packets_expected = 100;
              in.packets_received = 95;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      {"100 expected, 4 missing",
       from(flowing,
            [](NetdiagInput& in) {
              in.packets_expected = 100;
              in.packets_received = 96;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"99 expected, all missing",
       from(flowing,
            [](NetdiagInput& in) {
              // Fewer than 100 expected packets is too small a sample, even at total loss.
              in.packets_expected = 99;
              in.packets_received = 0;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"more received than expected",
       from(flowing,
            [](NetdiagInput& in) {
              // More received than expected counts as nothing missing.
              in.packets_expected = 100;
              in.packets_received = 200;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12}},
      {"missing count whose multiple overflows",
       from(flowing,
            [](NetdiagInput& in) {
              // A missing count of the maximum value would overflow if scaled by 100; the case
              // proves the check still reports Degraded.
              in.packets_expected = kMax;
              in.packets_received = 0;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      // Rule 10 and the rows added after the rule.
      {"working", flowing, V::Working, L::Unknown, C::Local, {12}},
      {"working with rescues and home-only",
       from(flowing,
            [](NetdiagInput& in) {
              // On a Working verdict the rescue row 23 and the home-port row 24 are appended after
              // row 12, in that order.
              in.rotation_rescues = 3;
              in.home_only = true;
            }),
       V::Working,
       L::Unknown,
       C::Local,
       {12, 23, 24}},
      {"degraded with rescues reports no rescue row",
       from(flowing,
            [](NetdiagInput& in) {
              // On a Degraded verdict the rescues add no row 23.
              in.rotation_rescues = 3;
              in.packets_expected = 100;
              in.packets_received = 90;
            }),
       V::Degraded,
       L::Unknown,
       C::Local,
       {20}},
      {"nothing known at all", [] { return NetdiagInput{}; }, V::Idle, L::Unknown, C::Local, {9}},
  };
  // Returns the table built on the first call.
  return all;
}

// Names are compared instead of enum values, so a failure prints readable verdicts; SCOPED_TRACE
// tags every failure with the case's name.
TEST(Netdiag, EveryRule) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const NetdiagReport r = diagnose(c.input());
    EXPECT_EQ(verdict_name(r.state), verdict_name(c.state));
    EXPECT_EQ(layer_name(r.layer), layer_name(c.layer));
    EXPECT_EQ(confidence_name(r.confidence), confidence_name(c.confidence));
    std::vector<int> rows;
    // Cursor that `reason_index` advances through `because` on each call until it returns no
    // value.
    size_t pos = 0;
    while (auto i = reason_index(r.because, pos)) rows.push_back(*i);
    EXPECT_EQ(rows, c.rows);
    // `reason_index` skips sentences that are not in the table, so this size check catches any
    // such extra entry that the rows comparison would miss.
    EXPECT_EQ(r.because.size(), c.rows.size());
    EXPECT_EQ(r.mtu_probe_warranted, c.mtu_probe);
    EXPECT_EQ(r.liveness_probe_warranted, c.liveness_probe);
  }
}

// Comparing `data()` pointers shows the report's views point into the reason table's own storage,
// not into copies of its text.
TEST(Netdiag, BecauseViewsTheTableNotCopies) {
  NetdiagInput in = flowing();
  in.home_only = true;
  const NetdiagReport r = diagnose(in);
  ASSERT_EQ(r.because.size(), 2u);
  EXPECT_EQ(r.because[0].data(), kNetdiagReasons[12].data());
  EXPECT_EQ(r.because[1].data(), kNetdiagReasons[24].data());
}

TEST(Netdiag, ReasonIndexSkipsForeignSentences) {
  // Equal text in other storage is still found as row 23, while strings that are not table
  // sentences are skipped; afterwards `pos` sits at the end and a further call yields nothing.
  const std::string copy(kNetdiagReasons[23]);  // equal text, other storage
  const std::vector<std::string_view> list = {"not a reason",      kNetdiagReasons[12], copy, "",
                                              kNetdiagReasons[24], "trailing"};
  size_t pos = 0;
  std::vector<int> got;
  while (auto i = reason_index(list, pos)) got.push_back(*i);
  EXPECT_EQ(got, (std::vector<int>{12, 23, 24}));
  EXPECT_EQ(pos, list.size());
  EXPECT_FALSE(reason_index(list, pos).has_value());
}

// The pairwise loop requires every row to differ from every other, so a sentence's text names
// exactly one index when `reason_index` matches it.
TEST(Netdiag, ReasonTableRows) {
  // Spot checks of exact sentences that other programs match on.
  EXPECT_EQ(kNetdiagReasons[0], "the local network is down; nothing further out is decidable");
  EXPECT_EQ(kNetdiagReasons[12], "data is flowing in both directions");
  EXPECT_EQ(kNetdiagReasons[19], "downlink loss confirmed against the far end's own send count");
  EXPECT_EQ(kNetdiagReasons[24],
            "rotation parked on the home port: several dial ports failed on this network while "
            "one worked");
  for (size_t i = 0; i < kNetdiagReasons.size(); ++i)
    for (size_t j = i + 1; j < kNetdiagReasons.size(); ++j)
      EXPECT_NE(kNetdiagReasons[i], kNetdiagReasons[j]) << i << " " << j;
}

// In these rows a claim needs all three of Confirmed confidence, a known layer and a fault
// verdict; each false row drops one of them.
TEST(Netdiag, MayClaimInterference) {
  struct Row {
    V state;
    L layer;
    C confidence;
    bool want;
  };
  const std::vector<Row> rows = {
      {V::Degraded, L::Exit, C::Confirmed, true},
      {V::MtuBlackhole, L::Isp, C::Confirmed, true},
      {V::UnderlayDown, L::LocalNetwork, C::Confirmed, true},
      {V::Degraded, L::Exit, C::Corroborated, false},
      {V::Degraded, L::Unknown, C::Confirmed, false},
      {V::Idle, L::Exit, C::Confirmed, false},
      {V::Working, L::Entry, C::Confirmed, false},
  };
  for (const auto& r : rows) {
    NetdiagReport rep;
    rep.state = r.state;
    rep.layer = r.layer;
    rep.confidence = r.confidence;
    EXPECT_EQ(may_claim_interference(rep), r.want)
        << verdict_name(r.state) << " " << layer_name(r.layer) << " "
        << confidence_name(r.confidence);
  }
}

// Casting 0, 1, 2 and so on to each enum checks that the names follow the enumerators' declaration
// order.
TEST(Netdiag, Names) {
  const std::vector<std::string> verdicts = {"Working",
                                             "Idle",
                                             "Degraded",
                                             "BlockedAtHandshake",
                                             "BlockedAfterHandshake",
                                             "MtuBlackhole",
                                             "ExitUnreachable",
                                             "UnderlayDown"};
  for (size_t i = 0; i < verdicts.size(); ++i)
    EXPECT_EQ(verdict_name(static_cast<V>(i)), verdicts[i]);
  const std::vector<std::string> layers = {"LocalNetwork", "Isp",  "Entry",
                                           "Relay",        "Exit", "Unknown"};
  for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layer_name(static_cast<L>(i)), layers[i]);
  const std::vector<std::string> confidences = {"Local", "Corroborated", "Confirmed"};
  for (size_t i = 0; i < confidences.size(); ++i)
    EXPECT_EQ(confidence_name(static_cast<C>(i)), confidences[i]);
}

// The interface name gets ".truth" and is joined under the directory; a trailing slash is not
// doubled, and an empty directory yields the bare file name.
TEST(Netdiag, TruthPath) {
  EXPECT_EQ(truth_path("/var/run/quorvelle", "quor0"), "/var/run/quorvelle/quor0.truth");
  EXPECT_EQ(truth_path("/etc/quorvelle/", "wg1"), "/etc/quorvelle/wg1.truth");
  EXPECT_EQ(truth_path("", "wg1"), "wg1.truth");
}

}  // namespace
}  // namespace zq::cli
