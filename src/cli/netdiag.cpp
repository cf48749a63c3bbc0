/*
 * Diagnoses one peer's path from its counters. diagnose derives a few shared terms from the input,
 * then runs an ordered rule chain in which the first matching rule sets state, layer, confidence
 * and one reason row; afterwards it appends rows for rotation facts. The Builder is the only
 * writer of the report, and every reason it records is a view into kNetdiagReasons, which is how
 * reason_index can map printed sentences back to table indices by text. The name functions, the
 * interference gate and the truth-file path helper are small pure helpers beside it.
 */
#include "cli/netdiag.h"

#include <algorithm>
#include <limits>

namespace zq::cli {

// Each rule in decide names its row by index, so the row order is fixed. String literals on
// adjacent lines join into one sentence, which keeps the table at exactly kNetdiagReasonCount
// rows.
const std::array<std::string_view, kNetdiagReasonCount> kNetdiagReasons{
    "the local network is down; nothing further out is decidable",
    "we are initiating and the far end received zero initiations",
    "initiating with no reply and no ledger to say where it stops",
    "only small packets arrive; large ones are being dropped silently",
    "an MTU ladder found a hard size ceiling on this path",
    "the chain reaches the exit, but the exit cannot reach the internet",
    "the far end received none of what we sent: the uplink is blocked",
    "the far end reports its own egress is down",
    "we are sending and nothing is coming back",
    "no data either way: the application is quiet, which is not a fault",
    "loss on the first leg: the entry received far less than we sent",
    "the far end received materially less than we sent: uplink loss",
    "data is flowing in both directions",
    "the application is idle and a liveness probe got no answer: the path is not carrying "
    "anything, not merely quiet",
    "a liveness probe answered while the application is idle: confirmed quiet, not broken",
    "full-size packets pass the MTU ladder, so the loss is rate-driven: a shaper or policer, not "
    "an MTU blackhole",
    "small packets arrive while a large fraction is lost: an MTU blackhole or a rate limiter, and "
    "passive evidence cannot say which",
    "the entry is still reporting and the exit has gone quiet: the loss is between them",
    "the entry received what we sent but the exit did not: the loss is between them",
    "downlink loss confirmed against the far end's own send count",
    "loss inferred from counter gaps at this end only",
    "no handshake completed inside the rekey deadline while we keep initiating",
    "we are sending and nothing is coming back, and nothing corroborates that as a fault: only a "
    "liveness probe can separate a quiet application from a path that has stopped carrying",
    "a port change restored traffic: this network interferes with specific ports",
    "rotation parked on the home port: several dial ports failed on this network while one "
    "worked",
};

std::string_view verdict_name(NetdiagVerdict v) {
  switch (v) {
    case NetdiagVerdict::Working:
      return "Working";
    case NetdiagVerdict::Idle:
      return "Idle";
    case NetdiagVerdict::Degraded:
      return "Degraded";
    case NetdiagVerdict::BlockedAtHandshake:
      return "BlockedAtHandshake";
    case NetdiagVerdict::BlockedAfterHandshake:
      return "BlockedAfterHandshake";
    case NetdiagVerdict::MtuBlackhole:
      return "MtuBlackhole";
    case NetdiagVerdict::ExitUnreachable:
      return "ExitUnreachable";
    case NetdiagVerdict::UnderlayDown:
      return "UnderlayDown";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stored byte; it
  // falls back to the first name.
  return "Working";
}

std::string_view layer_name(NetdiagLayer l) {
  switch (l) {
    case NetdiagLayer::LocalNetwork:
      return "LocalNetwork";
    case NetdiagLayer::Isp:
      return "Isp";
    case NetdiagLayer::Entry:
      return "Entry";
    case NetdiagLayer::Relay:
      return "Relay";
    case NetdiagLayer::Exit:
      return "Exit";
    case NetdiagLayer::Unknown:
      return "Unknown";
  }
  // Same fallback for an out-of-range layer byte.
  return "Unknown";
}

std::string_view confidence_name(NetdiagConfidence c) {
  switch (c) {
    case NetdiagConfidence::Local:
      return "Local";
    case NetdiagConfidence::Corroborated:
      return "Corroborated";
    case NetdiagConfidence::Confirmed:
      return "Confirmed";
  }
  // Same fallback for an out-of-range confidence byte.
  return "Local";
}

namespace {

// The relay rule needs this type because it multiplies two 64-bit counters, and those products
// must not wrap.
__extension__ typedef unsigned __int128 u128;

// Saturating subtraction: a counter that went backwards yields 0 instead of wrapping. For example,
// sub0(3, 7) is 0.
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// m is at least 1/k of b, checked as m * k >= b; a product past 64 bits meets the test.
bool at_least_fraction(uint64_t m, uint64_t b, uint64_t k) {
  if (m != 0 && m > std::numeric_limits<uint64_t>::max() / k) return true;
  return m * k >= b;
}
// With k = 20, m = 5 of b = 100 gives 100 >= 100, which is true. m = 4 gives 80, which is false.
bool at_least_5pct(uint64_t m, uint64_t b) { return at_least_fraction(m, b, 20); }
bool at_least_20pct(uint64_t m, uint64_t b) { return at_least_fraction(m, b, 5); }

// Computed once by terms_of so that every rule in decide sees the same values.
struct Terms {
  bool rx_quiet = false;
  bool silent = false;
  bool ledger = false;
  bool strong = false;
  uint64_t missing = 0;  // expected - received
};

Terms terms_of(const NetdiagInput& in) {
  Terms t;
  // Quiet means either no receive time is reported or more than 5000 ms have passed since the last
  // receive. At exactly 5000 ms the path still counts as active.
  t.rx_quiet = !in.rx_idle_ms || *in.rx_idle_ms >= 5'001;
  // Silent needs a quiet receive side and a send within the last 120000 ms. That send must also be
  // within 5000 ms, or at least 5001 ms newer than the last receive. For example, rx 60000 with tx
  // 10000 leaves a gap of 50000, so it counts; rx 12000 with tx 10000 leaves 2000, so it does not.
  t.silent =
      t.rx_quiet && in.tx_idle_ms && *in.tx_idle_ms <= 120'000 &&
      (*in.tx_idle_ms <= 5'000 || !in.rx_idle_ms || sub0(*in.rx_idle_ms, *in.tx_idle_ms) >= 5'001);
  t.ledger = in.peer_packets_received_from_us.has_value();
  // Silence is strong when nothing was ever received, or when a ledger exists and over 99 packets
  // went out since it last reported. Otherwise any initiation sent since the last handshake makes
  // it strong.
  if (t.silent) {
    if (!in.rx_idle_ms || (t.ledger && sub0(in.tx_packets, in.tx_packets_at_last_ledger) > 99)) {
      t.strong = true;
    } else {
      t.strong = in.handshake_inits_sent != 0;
    }
  }
  // The small-packet rule and the final loss rule compare this against packets_expected as a loss
  // fraction.
  t.missing = sub0(in.packets_expected, in.packets_received);
  return t;
}

// set replaces state, layer and confidence and appends a reason. add only appends, so rows added
// after decide keep the verdict chosen by the rule chain.
class Builder {
 public:
  NetdiagReport report;
  void set(NetdiagVerdict v, NetdiagLayer l, NetdiagConfidence c, size_t row) {
    report.state = v;
    report.layer = l;
    report.confidence = c;
    add(row);
  }
  void add(size_t row) { report.because.push_back(kNetdiagReasons[row]); }
};

using V = NetdiagVerdict;
using L = NetdiagLayer;
using C = NetdiagConfidence;

// False when there is no ladder result, so an absent ladder never matches either kind.
bool ladder_is(const NetdiagInput& in, MtuLadderFinding::Kind k) {
  return in.mtu_ladder && in.mtu_ladder->kind == k;
}

// Rules 8a and 8b: the far end's (and on a chain the exit's) ledger against what we sent.
// Returns true when a rule decided.
bool ledger_rules(const NetdiagInput& in, Builder& b) {
  // T is what we had sent when the far end's ledger was last read, and P is what that ledger says
  // arrived. lost saturates at 0 when P exceeds T.
  const uint64_t T = in.tx_packets_at_last_ledger;
  const uint64_t P = *in.peer_packets_received_from_us;
  const uint64_t lost = sub0(T, P);
  if (in.exit_packets_received_from_us) {
    if (T <= 99) return false;  // too little to judge: straight to the local loss check
    // Row 10: at least a fifth of T never reached the entry. For example, T = 1000 and P = 790
    // give lost = 210, and 210 * 5 = 1050 >= 1000.
    if (at_least_20pct(lost, T)) {
      b.set(V::Degraded, L::Entry, C::Corroborated, 10);
      return true;
    }
    // D and E are our data-packet send counts at the entry's and the exit's last ledger reads. A
    // gap of at least a fifth of D between the two snapshots picks row 17.
    const uint64_t D = in.tx_data_packets_at_last_ledger;
    const uint64_t E = in.tx_data_packets_at_exit_ledger;
    if (D > 99 && at_least_20pct(sub0(D, E), D)) {
      b.set(V::Degraded, L::Relay, C::Corroborated, 17);
      return true;
    }
    if (E > 99) {
      // R is capped at E, so the exit never counts as having received more than was sent toward
      // it.
      const uint64_t R = std::min(*in.exit_packets_received_from_us, E);
      // The exit's loss fraction (E-R)/E exceeds the entry's lost/T by at least 20 points.
      const u128 exit_side = static_cast<u128>(E - R) * T;
      const u128 entry_side = static_cast<u128>(E) * lost;
      // Saturates at 0 when the entry's loss fraction is the larger one, so that case never
      // reaches row 18.
      const u128 diff = exit_side > entry_side ? exit_side - entry_side : 0;
      const u128 base = static_cast<u128>(E) * T;
      const u128 max = ~static_cast<u128>(0);
      // Cross-multiplying by E*T avoids division. For example, T = 1000, lost = 50, E = 1000 and R
      // = 700 give diff = 300000 - 50000 = 250000, and 250000 * 5 >= 1000000, so row 18 applies.
      // When a diff is too large to multiply by 5 without overflow, it counts as passing.
      if (diff > max / 5 || diff * 5 >= base) {
        b.set(V::Degraded, L::Relay, C::Corroborated, 18);
        return true;
      }
    }
  }
  // Row 11 applies when there is no exit ledger, or when the chain rules above found nothing. It
  // needs at least 100 packets sent and at least a fifth of them lost.
  if (T >= 100 && T > P && at_least_20pct(lost, T)) {
    b.set(V::Degraded, L::Unknown, C::Corroborated, 11);
    return true;
  }
  return false;
}

// Rules are tried in a fixed order and the first match returns. Moving a block therefore changes
// which verdict wins when several apply.
void decide(const NetdiagInput& in, const Terms& t, Builder& b) {
  // Nothing further out can be judged while our own uplink is down.
  if (!in.underlay_up) return b.set(V::UnderlayDown, L::LocalNetwork, C::Local, 0);

  // Handshakes that never complete.
  if (in.handshake_inits_sent != 0 && in.peer_handshake_inits_received &&
      *in.peer_handshake_inits_received == 0)
    return b.set(V::BlockedAtHandshake, L::Isp, C::Corroborated, 1);
  // Row 21: more than 15 initiations with no completed handshake, or with the last handshake at
  // least 180001 ms old.
  if (in.handshake_inits_sent > 15 && (!in.handshake_age_ms || *in.handshake_age_ms >= 180'001))
    return b.set(V::BlockedAtHandshake, L::Unknown, C::Local, 21);
  // Row 2 needs only 2 initiations when no handshake has ever completed, but 16 once one has.
  if (t.rx_quiet && !in.peer_handshake_inits_received &&
      in.handshake_inits_sent >= (in.handshake_age_ms ? 16u : 2u))
    return b.set(V::BlockedAtHandshake, L::Unknown, C::Local, 2);

  // Only small packets arrive.
  if (in.mean_rx_size_valid && in.mean_rx_size >= 1 && in.mean_rx_size <= 499 &&
      in.rx_data_packets >= 20) {
    // Under strong silence the verdict is MtuBlackhole unless a path MTU of at most 1280 is known
    // and the ladder did not report a limit. For example, path_mtu 1280 with no ladder gives
    // BlockedAfterHandshake.
    if (t.strong) {
      const bool blackhole =
          !in.path_mtu || *in.path_mtu >= 1'281 || ladder_is(in, MtuLadderFinding::Kind::Limited);
      return b.set(blackhole ? V::MtuBlackhole : V::BlockedAfterHandshake, L::Unknown, C::Local, 3);
    }
    // A loss of at least 5% out of more than 99 expected packets splits three ways. With no ladder
    // result the report asks for one (row 16). NoLimit rules out packet size (row 15). Limited
    // confirms the blackhole (row 4).
    if (in.packets_expected > 99 && at_least_5pct(t.missing, in.packets_expected)) {
      if (!in.mtu_ladder) {
        b.report.mtu_probe_warranted = true;
        return b.set(V::Degraded, L::Unknown, C::Local, 16);
      }
      if (in.mtu_ladder->kind == MtuLadderFinding::Kind::NoLimit)
        return b.set(V::Degraded, L::Unknown, C::Confirmed, 15);
      return b.set(V::MtuBlackhole, L::Unknown, C::Confirmed, 4);
    }
  }

  // The exit says it cannot reach the internet.
  if (in.exit_egress_ok == false) return b.set(V::ExitUnreachable, L::Exit, C::Corroborated, 5);

  // Nothing arrives.
  if (t.rx_quiet) {
    // Row 6 needs both something sent and a ledger reporting zero received; with no ledger the
    // rule is skipped.
    if (in.tx_packets != 0 && t.ledger && *in.peer_packets_received_from_us == 0)
      return b.set(V::BlockedAfterHandshake, L::Isp, C::Corroborated, 6);
    if (in.peer_egress_ok == false) return b.set(V::ExitUnreachable, L::Exit, C::Corroborated, 7);
    if (t.strong) return b.set(V::BlockedAfterHandshake, L::Unknown, C::Local, 8);
    const bool have_handshake = in.handshake_age_ms.has_value();
    // A finished liveness probe overrides the inference below.
    switch (in.liveness) {
      case Liveness::Answered:
        // After an answer, a further probe is flagged only while the peer is silent and a
        // handshake has completed.
        b.report.liveness_probe_warranted = t.silent && have_handshake;
        return b.set(V::Idle, L::Unknown, C::Confirmed, 14);
      case Liveness::NoAnswer:
        b.report.liveness_probe_warranted = have_handshake;
        return b.set(V::BlockedAfterHandshake, L::Unknown, C::Confirmed, 13);
      case Liveness::NotProbed:
        break;
    }
    // With no probe result, a probe is suggested only after a completed handshake. Within 120000
    // ms of the last receive it is suggested only when silent. Otherwise it is also suggested when
    // no send time is known or the last send is over 120000 ms old.
    bool warranted = false;
    if (have_handshake) {
      if (in.rx_idle_ms && *in.rx_idle_ms <= 120'000)
        warranted = t.silent;
      else
        warranted = t.silent || !in.tx_idle_ms || *in.tx_idle_ms >= 120'001;
    }
    b.report.liveness_probe_warranted = warranted;
    // Row 22 marks sending without replies as uncorroborated, while row 9 is plain quiet.
    return b.set(V::Idle, L::Unknown, C::Local, t.silent ? 22 : 9);
  }

  // Data arrives and the far end keeps a ledger.
  if (t.ledger && ledger_rules(in, b)) return;

  // This end's own sequence accounting.
  if (in.packets_expected > 99 && at_least_5pct(t.missing, in.packets_expected))
    return b.set(V::Degraded, L::Unknown, C::Local, 20);
  // Row 12 is the fallback when no rule above matched.
  b.set(V::Working, L::Unknown, C::Local, 12);
}

}  // namespace

NetdiagReport diagnose(const NetdiagInput& input) {
  Builder b;
  decide(input, terms_of(input), b);
  // Row 23 is added only to a Working report and row 24 to any report. Both follow the rule's own
  // reason and never change the verdict.
  if (input.rotation_rescues != 0 && b.report.state == NetdiagVerdict::Working) b.add(23);
  if (input.home_only) b.add(24);
  return std::move(b.report);
}

std::optional<uint8_t> reason_index(std::span<const std::string_view> sentences, size_t& pos) {
  // pos advances past every sentence examined, matched or not, so repeated calls walk the list
  // once. Each sentence is compared by text against all table rows.
  while (pos < sentences.size()) {
    const std::string_view s = sentences[pos++];
    for (size_t i = 0; i < kNetdiagReasons.size(); ++i)
      if (kNetdiagReasons[i] == s) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

bool may_claim_interference(const NetdiagReport& report) {
  // Relies on the enum's declared order: Degraded and every verdict after it pass the first test,
  // while Working and Idle never do.
  return static_cast<uint8_t>(report.state) >= static_cast<uint8_t>(NetdiagVerdict::Degraded) &&
         report.layer != NetdiagLayer::Unknown && report.confidence == NetdiagConfidence::Confirmed;
}

std::string truth_path(std::string_view dir, std::string_view iface) {
  std::string path(dir);
  // A slash is added only when missing, so "run" and "run/" both give "run/<iface>.truth". An
  // empty dir gives just "<iface>.truth".
  if (!path.empty() && path.back() != '/') path += '/';
  path += iface;
  path += ".truth";
  return path;
}

}  // namespace zq::cli
