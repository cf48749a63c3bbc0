/*
 * Turns authenticated datagrams and probe replies into per-road signals, and measures uplink loss
 * from the peer's ledgers. account_road_datagram matches a datagram to a road: the runtime road
 * first, then exact address, then IP alone for udp and transit roads. It lets handshakes update
 * challenge capability and the liveness-probing state, and lets answered liveness probes report
 * Confirmed once enough probes are answered, before passing the signal to on_road_signal. Each new
 * ledger runs loss_window, which compares packets sent since the window start with the peer's
 * received count. From that it restarts the window, penalises or clears the window's road, lifts
 * exhaustion once answers are significant, and steps the scheduler.
 */
#include "device/roads/road_accounting.h"

#include <fmt/format.h>

#include "base/log.h"
#include "device/log_targets.h"
#include "device/roads/road_failover.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"
#include "tunnel/trailer.h"

namespace zq::device::roads {

namespace {
using std::chrono::seconds;

// A peer that says it is rotation-ready answers path challenges.
constexpr uint32_t kChallengeCapable = tunnel::caps::kRotationReady;

// Invalid addresses never match, not even two invalid ones.
bool same_ip(const SocketAddr& a, const SocketAddr& b) {
  return a.valid() && b.valid() && a.ip() == b.ip();
}

// A measurement of the liveness probes starts over.
void start_measurement(RoadSet& s) {
  // Does nothing while probing is active, so a measurement in progress keeps its counts;
  // probing_since takes the time of the last ledger step, not of the handshake.
  LivenessProbes& p = s.probes;
  if (p.probing_active) return;
  p.first_answered.reset();
  p.burst_mark.reset();
  p.last_probe_at.reset();
  p.probe_count = 0;
  p.answers = 0;
  p.restarted = false;
  p.probing_since = s.last_step;
}

void on_handshake(RoadSet& s, Nanos now, const DatagramFacts& f) {
  const bool capable = (f.peer_capabilities & kChallengeCapable) != 0;
  // Only a change of capability resets the loss check and steps the scheduler.
  if (capable != s.challenge_capable) {
    s.challenge_capable = capable;
    s.loss_check_at.reset();
    road_scheduler_step(s, now);
  }
  s.handshake_rtt = f.handshake_rtt;
  LivenessProbes& p = s.probes;
  // While exhausted the probing state is left alone; only a missing burst mark is set.
  if (s.exhausted) {
    if (!p.burst_mark) p.burst_mark = p.probe_count;
    return;
  }
  // Strict liveness decides: without it probing stops; with a current road outside failover it
  // runs only while a re-evaluation is pending; with no current road or during failover it runs.
  if (!s.strict_liveness) {
    p.probing_active = false;
  } else if (s.current && !s.failover) {
    if (s.reeval_pending == 0) {
      p.probing_active = false;
    } else {
      start_measurement(s);
      p.probing_active = true;
    }
  } else {
    start_measurement(s);
    p.probing_active = true;
  }
  if (p.probing_active && !p.burst_mark) p.burst_mark = p.probe_count;
}

RoadSignal on_probe_answer(RoadSet& s, Road& r) {
  LivenessProbes& p = s.probes;
  if (!p.restarted) {
    if (!p.burst_mark) {
      p.burst_mark = p.probe_count;
    } else if (p.probe_count >= *p.burst_mark && p.probe_count - *p.burst_mark >= 24) {
      p.first_answered.reset();
      p.answers = 0;
      p.restarted = true;
      p.burst_mark = p.probe_count;
    }
  } else if (!p.burst_mark) {
    p.burst_mark = p.probe_count;
  }
  // The first answer counts from the probe before it: one answer at probe count 8 gives
  // first_answered 7 and span 1.
  if (!p.first_answered) p.first_answered = p.probe_count > 0 ? p.probe_count - 1 : 0;
  if (p.answers != UINT32_MAX) ++p.answers;
  const uint32_t span = p.probe_count > *p.first_answered ? p.probe_count - *p.first_answered : 0;
  // Confirmed needs a span above 5 and significant answers: span 20 with 15 answers gives (30-20)²
  // = 100 ≥ 80 and loss 0.25, while 13 answers give 36 < 80.
  if (span > 5 && answers_significant(uint64_t{2} * p.answers, span)) {
    r.loss = 1.0 - double(p.answers) / double(span);
    return RoadSignal::Confirmed;
  }
  // Otherwise strict liveness confirms while not exhausted and with no current road, a failover or
  // a pending re-evaluation; anything else stays a Packet.
  if (s.strict_liveness && !s.exhausted && (!s.current || s.failover || s.reeval_pending != 0))
    return RoadSignal::Confirmed;
  return RoadSignal::Packet;
}

void restart_window(RoadSet& s, const LedgerMark& at) {
  s.window = at;
  s.window_road.reset();
  s.window_mixed = false;
}

void log_ledger(std::string_view label, std::string_view kind, double loss, uint64_t sent,
                bool lossy) {
  if (lossy) {
    ZQ_LOG(Info, kDiscoLog,
           fmt::format("{} - qlink: ledger kind={} uplink_loss={:.2f} sent={} lossy", label, kind,
                       loss, sent));
  } else {
    ZQ_LOG(Debug, kDiscoLog,
           fmt::format("{} - qlink: ledger kind={} uplink_loss={:.2f} sent={}", label, kind, loss,
                       sent));
  }
}

void loss_window(RoadSet& s, Nanos now, const LedgerMark& l, RoadSignal signal,
                 std::string_view label) {
  s.seen_ledger = l;
  // More than 5 s since the last ledger step discards every road's loss figure.
  if (now - s.last_step > seconds(5)) {
    for (Road& r : s.road_span()) r.loss.reset();
  }
  s.last_step = now;
  const std::optional<LedgerMark> w = s.window;
  // A missing window, counters that went backwards, or a peer reporting more received than sent
  // restarts the window without judging it.
  if (!w || l.sent_total < w->sent_total || l.peer_received < w->peer_received ||
      l.peer_first < w->peer_first ||
      l.peer_received - w->peer_received > l.sent_total - w->sent_total) {
    restart_window(s, l);
    return;
  }
  // n counts data packets sent since the window start; outside the exhaustion case, judging waits
  // for 20 of them.
  const uint64_t n = l.sent_data >= w->sent_data ? l.sent_data - w->sent_data : 0;
  const uint64_t sent = l.sent_total - w->sent_total;
  const uint64_t got = l.peer_received - w->peer_received;
  const uint64_t lost = sent > got ? sent - got : 0;
  const double loss = double(lost) / double(std::max<uint64_t>(sent, 1));
  const bool single = s.window_road && !s.window_mixed && s.valid(*s.window_road);

  // Right after exhaustion, a short window (at most 19 data sends) is restarted once, then judged
  // with up to `lost` of the window road's probe sends taken out of `sent`.
  if (s.exhaust_note && s.exhausted && *s.exhaust_note == s.exhausted_at && n <= 19) {
    if (!s.exhaust_window_restarted) {
      restart_window(s, l);
      s.exhaust_window_restarted = true;
      return;
    }
    uint64_t e = 0;
    if (single) {
      const Road& road = s.road(*s.window_road);
      e = std::min(lost, sends_in_window(s, now, probe_window(road)));
    }
    if (n >= 6 && sent - e >= 6 && answers_significant(2 * got, sent - e)) {
      if (single) s.road(*s.window_road).loss = loss;
      restart_window(s, l);
      clear_exhaustion(s);
    }
    return;
  }
  if (n < 20) return;

  // A window spread over several roads judges only exhaustion, at 30% loss or less, and then
  // restarts.
  if (!single) {
    if (s.exhausted && double(lost) <= 0.3 * double(sent) && sent >= 6 &&
        answers_significant(2 * got, sent))
      clear_exhaustion(s);
    restart_window(s, l);
    return;
  }

  const RoadIndex wi = *s.window_road;
  Road& road = s.road(wi);
  const double limit = 0.3 * double(sent);
  const uint64_t probes = sends_in_window(s, now, probe_window(road));
  const bool over = double(lost) > limit;
  // A road is lossy only when losses beyond its probe sends still exceed 30%: sent 100, lost 40
  // and probes 15 leave 25, so over but not lossy, and the window keeps growing.
  const bool lossy = over && double(lost > probes ? lost - probes : 0) > limit;
  if (over && !lossy) return;
  restart_window(s, l);
  road.loss = loss;
  if (s.exhausted) {
    s.probes.first_answered.reset();
    s.probes.answers = 0;
    s.exhaust_note.reset();
    s.exhaust_window_restarted = false;
  }
  if (lossy) {
    const bool was_penalised = road.penalised;
    road.penalised = true;
    road.backoff = backoff_for(road.penalties);
    // A udp road penalised again while already penalised marks udp as suspect, with its bit set in
    // the mask.
    if (road.is_udp() && was_penalised) {
      s.udp_suspect = true;
      s.udp_suspect_mask |= uint8_t(1u << wi);
    }
    current_road_failing(s, now, wi);
  } else {
    road.penalised = false;
    road.backoff = 0;
    road.penalties = 0;
    if (s.exhausted && sent >= 6 && answers_significant(2 * got, sent)) clear_exhaustion(s);
    if (s.is_current(wi) && s.failover && failover_resolved(s, now, wi, signal)) cancel_repair(s);
  }
  road_scheduler_step(s, now);
  log_ledger(label, road_kind_name(road.kind), loss, sent, lossy);
}
}  // namespace

// True when answers exceed half the span by at least its square root, (2a - span)² ≥ 4·span: span
// 16 needs a ≥ 12 (8² = 64 ≥ 64), and 11 gives 36.
bool answers_significant(uint64_t twice_answers, uint64_t span) {
  const double d = twice_answers > span ? double(twice_answers - span) : 0.0;
  return d * d >= 4.0 * double(span);
}

bool take_probe_reply(RoadSet& s, Nanos now, uint32_t token) {
  auto& q = s.pending_probes;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q.at(i).token != token) continue;
    const PendingProbe found = q.at(i);
    // Close the gap: the entries behind it keep their order.
    for (size_t j = i; j + 1 < q.size(); ++j) q.at(j) = q.at(j + 1);
    q.count = uint8_t(q.count - 1);
    // The token is consumed even when its road is no longer valid.
    if (s.valid(found.road)) {
      // probe_sent is set only for the on_road_signal call, so the signal can read the send time,
      // then it is cleared.
      s.road(found.road).probe_sent = found.sent;
      on_road_signal(s, now, found.road, RoadSignal::ProbeReply);
      s.road(found.road).probe_sent.reset();
    }
    return true;
  }
  return false;
}

std::optional<RoadIndex> match_road(const RoadSet& s, const SocketAddr& source) {
  // An exact IP and port match wins; only then does an IP-only match count, and just for udp and
  // transit roads.
  for (size_t i = 0; i < s.road_count; ++i) {
    const SocketAddr& a = s.roads[i].address;
    if (same_ip(a, source) && a.port() == source.port()) return static_cast<RoadIndex>(i);
  }
  for (size_t i = 0; i < s.road_count; ++i) {
    const Road& r = s.roads[i];
    if ((r.kind == RoadKind::Udp || r.kind == RoadKind::Transit) && same_ip(r.address, source))
      return static_cast<RoadIndex>(i);
  }
  return std::nullopt;
}

void account_road_datagram(RoadSet& s, Nanos now, const DatagramFacts& f, std::string_view label) {
  RoadSignal signal = f.signal;
  const bool new_ledger = f.ledger && (!s.seen_ledger || *s.seen_ledger != *f.ledger);
  // A Packet that carries a new ledger becomes NewLedger, which also keeps it from counting as a
  // probe answer.
  if (signal == RoadSignal::Packet && new_ledger) signal = RoadSignal::NewLedger;
  LivenessProbes& p = s.probes;
  const bool probe_answer =
      signal == RoadSignal::Packet && p.probe_armed && f.rx_probes > p.probe_reply_mark;
  if (probe_answer) p.probe_armed = false;

  const auto matched =
      f.runtime_road && s.valid(*f.runtime_road) ? f.runtime_road : match_road(s, f.source);
  if (const auto r = matched) {
    if (signal == RoadSignal::Handshake) on_handshake(s, now, f);
    if (probe_answer) signal = on_probe_answer(s, s.road(*r));
    on_road_signal(s, now, *r, signal);
  }
  // The ledger feeds the loss window even when no road matched.
  if (new_ledger) loss_window(s, now, *f.ledger, signal, label);
}

}  // namespace zq::device::roads
