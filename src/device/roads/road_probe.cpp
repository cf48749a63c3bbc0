/*
 * Works out when the road scheduler next needs to run and performs one probe tick. Earliest keeps
 * the soonest time strictly after `now`. next_road_deadline feeds it the per-road opening and
 * draining timers, then the search, trial, failover, hold and current-road timers; the helpers in
 * the anonymous namespace supply the search, trial and current-road groups. These timers mirror
 * the checks the step makes, so that a tick arrives when a check can first turn true. probe_tick
 * syncs the set with the tunnel and steps it. It then sends at most one liveness probe, drains the
 * queued actions and returns the wait until the next deadline.
 */
#include "device/roads/road_probe.h"

#include <fmt/format.h>

#include "base/ip_address.h"
#include "base/log.h"
#include "device/log_targets.h"
#include "device/net/ip_packet.h"
#include "device/roads/road_search.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"

namespace zq::device::roads {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// Passed to send_on_road as the class of the self probe's datagram.
constexpr uint8_t kClassBatch = 3;

// Keeps the smallest time added that lies strictly after `now`. Unset times and times already
// reached are ignored, so the tick never gets a zero or negative wait. For example, with now = 5
// s, adding 4 s, 7 s and 6 s leaves 6 s.
class Earliest {
 public:
  explicit Earliest(Nanos now) : now_(now) {}
  void add(const OptTime& t) {
    if (t && *t > now_ && (!found_ || *t < best_)) {
      best_ = *t;
      found_ = true;
    }
  }
  OptTime best() const { return found_ ? OptTime(best_) : std::nullopt; }

 private:
  Nanos now_;
  Nanos best_{0};
  bool found_ = false;
};

// False when either family is unknown, so roads without a parsed address never get the faster 250
// ms pacing.
bool families_known_and_differ(const Road& a, const Road& b) {
  return a.family != kFamilyNone && b.family != kFamilyNone && a.family != b.family;
}

// Mirrors the timers search_clock acts on: the 10 s wait unless exhausted, the second deadline,
// attempt pacing, the 45 s idle boundary, sweep retries, candidate deadlines, resend and overdue
// points, and the strict 700 ms mark.
void search_deadlines(const RoadSet& s, Nanos now, Earliest& e) {
  const Search& se = *s.search;
  if (!s.exhausted && se.waiting_since) e.add(sat_add(*se.waiting_since, seconds(10)));
  e.add(se.second_deadline.at);
  // Same spacing rule as search_clock. The 250 ms pace applies only while one road is tried and
  // both it and the next pick are udp roads of different known families.
  Nanos pace = milliseconds(700);
  if (se.tried.size() == 1) {
    const auto next = pick_candidate_road(s, now, PickMode::Search);
    const RoadIndex first = se.tried.items[0];
    if (next && s.valid(first) && s.road(first).is_udp() && s.road(*next).is_udp() &&
        families_known_and_differ(s.road(first), s.road(*next)))
      pace = milliseconds(250);
  }
  e.add(sat_add(se.last_attempt, pace));
  // One tried stream road that has not sent yet is enough to make the 45 s idle boundary a
  // wake-up, because is_idle then changes what the search does.
  for (RoadIndex r : se.tried) {
    if (s.valid(r) && s.road(r).is_stream() && !s.road(r).last_tx) {
      e.add(sat_add(s.last_activity, seconds(45)));
      break;
    }
  }
  bool stream_candidate = false;
  bool any_rx = false;
  for (RoadIndex r : se.tried) {
    if (!s.valid(r)) continue;
    const Road& road = s.road(r);
    stream_candidate = stream_candidate ||
                       (road.is_stream() && road.state == RoadState::Candidate && !road.penalised);
    any_rx = any_rx || road.last_rx.has_value();
  }
  // While no sweep is marked and an unpenalised stream candidate exists, each answered,
  // unconfirmed udp road wakes at pending_since + rtt_timeout. That is the moment road_retry_due
  // turns true for search_sweep.
  if (!se.sweep.at && stream_candidate) {
    for (RoadIndex r : se.tried) {
      if (!s.valid(r)) continue;
      const Road& road = s.road(r);
      if (road.is_udp() && road.answered && road.last_tx && road.pending_since &&
          !road.last_confirmed)
        e.add(sat_add(*road.pending_since, rtt_timeout(road)));
    }
  }
  for (RoadIndex r : se.tried) {
    if (!s.valid(r)) continue;
    const Road& road = s.road(r);
    e.add(candidate_deadline(s, road));
    if (!road.last_rx) {
      const OptTime resend = resend_deadline(road);
      e.add(resend);
      // Two seconds past the resend deadline is when road_probe_overdue reports an unheard
      // candidate. The 700 ms after marked_at below is its strict case, used before any handshake
      // or reply.
      if (resend) e.add(sat_add(*resend, seconds(2)));
      if (!s.handshake_seen && !any_rx && road.marked_at)
        e.add(sat_add(*road.marked_at, milliseconds(700)));
    }
  }
}

// An opening trial has no timers. Otherwise phase_at always counts. In the Deadline phase with a
// valid road, the confirm or resend deadline counts once the first answer arrived. The unanswered
// wait counts only when it falls before phase_at.
void trial_deadlines(const RoadSet& s, Earliest& e) {
  const Trial& t = *s.trial;
  if (t.phase == TrialPhase::Opening) return;
  e.add(t.phase_at);
  if (t.phase != TrialPhase::Deadline || !s.valid(t.road)) return;
  const Road& road = s.road(t.road);
  if (t.first_answer) {
    e.add(t.upgrade && s.challenge_capable ? confirm_deadline(s) : resend_deadline(road));
  }
  if (t.upgrade && s.challenge_capable && t.unanswered_since) {
    const Nanos at =
        sat_add(*t.unanswered_since, std::max(latest_rtt(road), Nanos(milliseconds(300))));
    if (at < t.phase_at) e.add(at);
  }
}

void current_deadlines(const RoadSet& s, Nanos now, Earliest& e) {
  const Road& c = s.road(*s.current);
  if (s.left.left_at && c.pending_since) e.add(sat_add(*c.pending_since, answer_hold(c)));
  if (s.stall_since) e.add(sat_add(*s.stall_since, seconds(10)));
  e.add(check_deadline(s, c, now));
  if (s.silence_pending) e.add(silence_deadline(s, c));
  // With six challenges logged, the oldest leaves the 60 s window at front + 60 s, which is when
  // prune_challenges frees budget.
  if (s.challenges.size() >= 6) e.add(sat_add(s.challenges.front(), seconds(60)));
  e.add(s.retry_at);
}
}  // namespace

OptTime next_road_deadline(const RoadSet& s, Nanos now) {
  Earliest e(now);
  for (const Road& r : s.road_span()) {
    if (r.state == RoadState::Opening) e.add(sat_add(r.state_at, seconds(3)));
    if (r.state == RoadState::Draining) {
      e.add(r.state_at);
      e.add(r.drain_check_at);
      if (r.is_udp() && (r.answered || r.last_confirmed) && r.challenged_since_pending() &&
          r.last_challenge == r.drain_challenge_at)
        e.add(sat_add(*r.last_challenge, rtt_timeout(r)));
    }
  }
  if (s.search) search_deadlines(s, now, e);
  e.add(s.loss_check_at);
  if (s.trial) trial_deadlines(s, e);
  if (s.failover) {
    e.add(sat_add(s.failover->started_at, seconds(10)));
    e.add(s.failover->deadline);
  }
  if (s.gated && s.hold_base) e.add(sat_add(*s.hold_base, seconds(120)));
  if (s.current && s.valid(*s.current)) current_deadlines(s, now, e);
  if (!e.best()) return std::nullopt;
  return *e.best() - now;
}

// Addresses the runtime set win. Otherwise the tunnel's own IPv4 becomes the source, with the
// default destination. With neither, there is no self probe.
std::optional<ProbeAddresses> self_probe_addresses(
    const RoadSet& s, const std::optional<std::array<uint8_t, 4>>& own) {
  if (s.probe_addresses) return s.probe_addresses;
  if (!own) return std::nullopt;
  return ProbeAddresses{*own, kDefaultProbeDestination};
}

std::array<uint8_t, 45> self_probe_packet(const ProbeAddresses& a, uint32_t random) {
  return liveness_datagram(IpAddress::v4_from_bytes(a.source.data()),
                           IpAddress::v4_from_bytes(a.destination.data()), 53, random);
}

// A null set yields no deadline. The sync runs before the step so the step sees the tunnel's
// current state; the step then uses the time read after the sync.
std::optional<Nanos> probe_tick(RoadSet* sp, RoadProbeIo& io) {
  if (!sp) return std::nullopt;
  RoadSet& s = *sp;
  sync_roads_with_tunnel(s, io.tunnel_view(), io.now());
  const Nanos now = io.now();
  road_scheduler_step(s, now);

  bool probed = false;
  // Entering this branch skips the self probe for this tick, even when no road is found. An
  // initiation road is asked for first and a data road second. A resend is queued only when a
  // current road exists or probing is active.
  if (!s.initiation_pending && !s.tunnel_deadline_open && liveness_probe_due(s, now, {})) {
    probed = true;
    PollResult p = road_scheduler_poll(s, now, PollMode::Initiation, now, 1);
    if (!p.use_road)
      p = road_scheduler_poll(s, now, PollMode::Data, now, 1, {.keep_outgoing = true});
    if (p.use_road && (s.current || s.probes.probing_active)) s.queue(ActionKind::Resend, p.road);
  }
  if (!probed) {
    const auto addresses = self_probe_addresses(s, io.own_ipv4());
    std::optional<uint32_t> n;
    // liveness_probe_due returns a count here, which only appears in the log line.
    if (addresses) n = liveness_probe_due(s, now, {.with_session = true});
    if (n) {
      const PollResult p =
          road_scheduler_poll(s, now, PollMode::Data, now, 1, {.keep_outgoing = true});
      if (p.use_road) {
        const auto packet = self_probe_packet(*addresses, io.random_u32());
        std::array<uint8_t, kProbeBuffer> out{};
        const size_t len = io.seal_probe(packet, out);
        // A length of 0 means the tunnel held the packet back; a length beyond the buffer is also
        // refused. Only a sealed probe arms the probe state and records the tunnel's reply count
        // at send time.
        if (len > 0 && len <= out.size()) {
          s.probes.probe_armed = true;
          s.probes.probe_reply_mark = io.rx_probes();
          ZQ_LOG(Info, kDiscoLog,
                 fmt::format("{} - qlink: self probe n={} kind=dns", io.label(), *n));
          io.send_on_road(p.road, kClassBatch, std::span<const uint8_t>(out.data(), len));
        }
      }
    }
  }
  // Runs on every tick, so actions queued by the sync and the step go out even when no probe was
  // sent. The deadline is then measured from a fresh clock read.
  drain_road_actions(s, io);
  return next_road_deadline(s, io.now());
}

}  // namespace zq::device::roads
