/*
 * Picks, opens, challenges and fails roads while a search runs. rtt_rank_ms and candidate_better
 * rank roads. pick_candidate_road sorts eligible roads into three preference buckets, and
 * promote_candidate opens the pick, first closing an overdue tried road once two are tried.
 * on_road_opened turns an opened search road into a candidate. search_clock, run by the scheduler
 * step, does its work in a fixed order. It prunes the one-minute challenge log and fails expired
 * candidates. It then applies the 10 s wait rule, paces new attempts, sweeps answered roads with
 * data challenges and sets the second deadline.
 */
#include "device/roads/road_search.h"

#include <cmath>

#include "device/roads/road_failover.h"
#include "device/roads/road_step.h"
#include "device/roads/road_trial.h"

namespace zq::device::roads {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

// The log holds challenge send times. Dropping entries 60 s old or older leaves its size as the
// count for the last minute, which the budgets of 6 (deadlines) and 5 (sweep) read.
void prune_challenges(RoadSet& s, Nanos now) {
  while (!s.challenges.empty() && now - s.challenges.front() >= seconds(60)) {
    s.challenges.pop_front();
  }
}

// Keeps the first road of a bucket until a later one is better, or, without measurements, of
// the family the set has learned to prefer.
bool replaces(const RoadSet& s, const Road& later, const Road& kept) {
  if (candidate_better(later, kept)) return true;
  // When family_pref is above 1, only candidate_better decides.
  if (s.family_pref > 1) return false;
  if (!later.is_udp() || !kept.is_udp()) return false;
  if (later.family == kFamilyNone || kept.family == kFamilyNone) return false;
  // Without RTT samples on either road, a later udp road of a different known family replaces the
  // kept one only when the kept one's family is not the preferred one.
  if (later.family == kept.family || later.rtt_min || kept.rtt_min) return false;
  return later.family != s.family_pref;
}

// Holds one road per preference class. The first road offered stays unless replaces prefers a
// later one, so ties keep road order.
struct Bucket {
  std::optional<RoadIndex> road;
  void offer(const RoadSet& s, RoadIndex r) {
    if (!road || replaces(s, s.road(r), s.road(*road))) road = r;
  }
};
}  // namespace

// Negative durations count as 0, partial milliseconds round up, and the result is clamped to [1,
// UINT32_MAX]. For example, 1.2 ms gives 2, 0 gives 1 and 3,000,000 ns gives 3.
std::optional<uint32_t> rtt_rank_ms(const std::optional<Nanos>& rtt) {
  if (!rtt) return std::nullopt;
  int64_t ns = std::max<int64_t>(rtt->count(), 0);
  int64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
  if (ms < 1) ms = 1;
  if (ms > int64_t{UINT32_MAX}) ms = UINT32_MAX;
  return static_cast<uint32_t>(ms);
}

// Class decides first. A road without an RTT never beats one of its class, and one with an RTT
// beats one without. For example, 8 ms beats 10 ms (8 ≤ 8) but 9 ms does not. Two roads within 20
// % of each other therefore beat neither.
bool candidate_better(const Road& a, const Road& b) {
  if (a.road_class != b.road_class) return a.road_class < b.road_class;
  auto ra = rtt_rank_ms(a.rtt_min);
  if (!ra) return false;
  auto rb = rtt_rank_ms(b.rtt_min);
  return !rb || double(*ra) <= 0.8 * double(*rb);
}

// The first pass sets two flags. non_direct means some other usable road is not direct (in Search
// mode: any non-udp road not failed, or any non-udp road once exhausted). unpenalised means some
// other road is usable, unpenalised and, while udp is policed, not direct.
std::optional<RoadIndex> pick_candidate_road(const RoadSet& s, Nanos now, PickMode mode,
                                             uint8_t max_class) {
  if (s.road_count == 0) return std::nullopt;
  const bool upgrade = mode == PickMode::WindowUpgrade || mode == PickMode::EarlyUpgrade;
  const bool search_like = mode == PickMode::Search || mode == PickMode::Failover;
  bool non_direct = false;
  bool unpenalised = false;
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    const Road& r = s.road(i);
    const bool failed = r.state == RoadState::Failed;
    if (mode == PickMode::Search) {
      if (!r.is_udp() && (s.exhausted || !failed)) non_direct = true;
    } else if (!s.is_current(i) && !failed && !r.removed && r.non_direct()) {
      non_direct = true;
    }
    if (!s.is_current(i) && !r.penalised && !failed && !r.removed &&
        (!s.udp_policed || r.non_direct())) {
      unpenalised = true;
    }
  }
  const bool current_stream =
      mode == PickMode::Failover && s.current && s.road(*s.current).is_stream();
  const bool skip_direct = upgrade || non_direct || current_stream;
  const bool avoid_penalised = unpenalised || current_stream;

  // Bucket a takes ordinary roads, b takes penalised roads in search and failover modes, and c
  // takes direct udp roads while udp is policed. They are returned in that order. The flags above
  // can keep b or c empty.
  Bucket a, b, c;
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    const Road& r = s.road(i);
    if (s.is_current(i) || r.removed) continue;
    // Idle roads always qualify. Failed roads qualify once their retry wait is over, and draining
    // roads only in Failover.
    bool eligible = r.state == RoadState::Idle ||
                    (r.state == RoadState::Failed && failed_road_eligible(s, r, now)) ||
                    (r.state == RoadState::Draining && mode == PickMode::Failover);
    if (!eligible) continue;
    // A tcp road is skipped when its IP is already known to answer over udp. During a search it is
    // also skipped when a tried udp road to the same IP has answered.
    if (r.kind == RoadKind::Tcp && r.family != kFamilyNone) {
      if (known_udp_address(s, r.family, r.peer_ip)) continue;
      if (mode == PickMode::Search && s.search) {
        bool shadowed = false;
        for (RoadIndex t : s.search->tried) {
          const Road& u = s.road(t);
          if (u.is_udp() && u.answered && u.family == r.family && u.peer_ip == r.peer_ip) {
            shadowed = true;
          }
        }
        if (shadowed) continue;
      }
    }
    // Roads already opened in this search are skipped until clear_probe_marks_and_promote clears
    // the marks.
    if (search_like && r.tried) continue;
    if (upgrade) {
      // Upgrades consider only roads of a class strictly below max_class with no backoff.
      if (r.road_class >= max_class || r.backoff != 0) continue;
      if (mode == PickMode::EarlyUpgrade && r.penalised) continue;
    }
    if (r.is_direct_udp() && s.udp_policed) {
      if (!skip_direct) c.offer(s, i);
    } else if (search_like && r.penalised) {
      if (!avoid_penalised) b.offer(s, i);
    } else {
      a.offer(s, i);
    }
  }
  if (a.road) return a.road;
  if (b.road) return b.road;
  return c.road;
}

// True only for an unconfirmed udp road that sent and is waiting, once pending_since + rtt_timeout
// has passed. A challenge sent before the current wait began makes it false. For example, rtt_min
// 100 ms gives a 350 ms timeout.
bool road_retry_due(const RoadSet& s, size_t ri, Nanos now) {
  if (!s.valid(ri)) return false;
  const Road& r = s.roads[ri];
  if (!r.is_udp() || r.last_confirmed || !r.last_tx || !r.pending_since) return false;
  if (r.last_challenge && *r.last_challenge < *r.pending_since) return false;
  return now >= sat_add(*r.pending_since, rtt_timeout(r));
}

// Judges at s.last_step. Candidates are dropped when penalised while unpenalised ones exist, or
// when direct udp while udp is policed and a non-direct road exists. While an unpenalised stream
// candidate exists, a road whose retry is due stays only if challenges are possible and its last
// challenge has not timed out.
std::optional<RoadIndex> best_open_candidate(const RoadSet& s) {
  if (!s.search) return std::nullopt;
  const RoadList& tried = s.search->tried;
  bool some_unpenalised = false, some_non_direct = false, some_stream = false;
  for (RoadIndex i : tried) {
    const Road& r = s.road(i);
    if (r.state != RoadState::Candidate) continue;
    if (!r.penalised) some_unpenalised = true;
    if (r.non_direct()) some_non_direct = true;
    if (r.is_stream() && !r.penalised) some_stream = true;
  }
  const Nanos now = s.last_step;
  RoadList accepted;
  for (RoadIndex i : tried) {
    const Road& r = s.road(i);
    if (r.state != RoadState::Candidate) continue;
    if (some_unpenalised && r.penalised) continue;
    if (s.udp_policed && some_non_direct && r.is_direct_udp()) continue;
    if (some_stream && road_retry_due(s, i, now)) {
      if (!s.challenge_capable || (r.is_direct_udp() && s.udp_policed)) continue;
      if (r.last_challenge && now >= sat_add(*r.last_challenge, rtt_timeout(r))) continue;
    }
    accepted.push(i);
  }
  if (accepted.empty()) return std::nullopt;
  RoadList heard;
  for (RoadIndex i : accepted) {
    if (s.road(i).last_rx) heard.push(i);
  }
  // With no accepted road heard from, the most recently tried one is returned.
  if (heard.empty()) return accepted.items[accepted.count - 1];
  // Returns the first heard road that no later heard road beats. For example, with [10 ms, 7 ms, 9
  // ms] in one class, 10 ms is beaten by 7 ms, and 7 ms is not beaten by 9 ms, so 7 ms wins.
  for (size_t k = 0; k < heard.size(); ++k) {
    bool beaten = false;
    for (size_t j = k + 1; j < heard.size(); ++j) {
      if (candidate_better(s.road(heard.items[j]), s.road(heard.items[k]))) beaten = true;
    }
    if (!beaten) return heard.items[k];
  }
  return heard.items[heard.count - 1];
}

// Only an unheard candidate can be overdue: 2 s after its resend deadline, or in strict mode 700
// ms after it was marked.
bool road_probe_overdue(const RoadSet& s, size_t ri, Nanos now, bool strict) {
  if (!s.valid(ri)) return false;
  const Road& r = s.roads[ri];
  if (r.state != RoadState::Candidate || r.last_rx) return false;
  OptTime d = resend_deadline(r);
  if (d && now >= sat_add(*d, seconds(2))) return true;
  return strict && r.marked_at && now >= sat_add(*r.marked_at, milliseconds(700));
}

// Returns false with nothing to open. With two or more roads tried, a road must be closed first to
// make room. Strict mode applies before any handshake while no tried road has been heard. `force`
// closes the oldest tried road when none is overdue; without it the promotion fails.
bool promote_candidate(RoadSet& s, Nanos now, Promotion how) {
  if (!s.search) return false;
  auto pick = pick_candidate_road(s, now, PickMode::Search);
  if (!pick) return false;
  RoadList& tried = s.search->tried;
  if (tried.size() >= 2) {
    bool strict = !s.handshake_seen;
    for (RoadIndex i : tried) {
      if (s.road(i).last_rx) strict = false;
    }
    std::optional<RoadIndex> overdue;
    for (RoadIndex i : tried) {
      if (road_probe_overdue(s, i, now, strict)) {
        overdue = i;
        break;
      }
    }
    if (!overdue && how.force) overdue = tried.items[0];
    if (!overdue) return false;
    close_road(s, now, *overdue);
  }
  // Recording the attempt time here is what the 700 ms and 250 ms pacing in search_clock measure
  // from.
  s.search->tried.push(*pick);
  s.search->last_attempt = now;
  open_road(s, now, *pick);
  return true;
}

void clear_probe_marks_and_promote(RoadSet& s, Nanos now) {
  // Clearing every tried mark lets the search and failover picks consider all roads again.
  for (Road& r : s.road_span()) r.tried = false;
  Search fresh;
  fresh.started_at = fresh.last_attempt = now;
  fresh.drain_others = s.has_switched;
  s.search = fresh;
  promote_candidate(s, now, {});
}

// Starts the road's wait unless one is running and counts the challenge against the one-minute
// budget. A Challenge action is queued with 1 as its extra argument.
void send_data_challenge(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  Road& r = s.roads[ri];
  r.last_challenge = now;
  if (!r.pending_since) r.pending_since = now;
  s.challenges.push(now);
  s.queue(ActionKind::Challenge, static_cast<RoadIndex>(ri), 1);
}

void on_road_opened(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  const auto r8 = static_cast<RoadIndex>(ri);
  Road& r = s.roads[ri];
  const RoadState st = r.state;
  if (st == RoadState::Opening || st == RoadState::Candidate || st == RoadState::Current ||
      st == RoadState::Draining) {
    r.opened = true;
  }
  // Only a road opened for the search becomes a candidate and gets a resend queued. The
  // expectation is updated only while no session is usable or an initiation is pending. An
  // unheard, unpoliced udp road becomes expect's udp road with state 0. A stream road arriving in
  // state 0 moves it to state 1. Anything else sets state 2.
  if (st == RoadState::Opening && s.in_tried(r8)) {
    r.state = RoadState::Candidate;
    r.marked_at = now;
    s.queue(ActionKind::Resend, r8);
    if (!s.usable_session || s.initiation_pending) {
      SearchExpect& e = s.search->expect;
      if (r.is_udp() && !r.last_rx && !s.udp_policed) {
        e = SearchExpect{r8, 0, r8};
      } else if (!r.is_udp() && e.state == 0) {
        e = SearchExpect{e.udp_road, 1, r8};
      } else {
        e.state = 2;
      }
    }
  } else if (st == RoadState::Opening && s.is_trial_road(r8)) {
    begin_road_trial(s, now, ri);
  } else if (st == RoadState::Draining) {
    r.reopened_at = now;
  }
  // The step runs after every open report, so the new candidate is acted on at once.
  road_scheduler_step(s, now);
}

namespace {
// An answered road's address is remembered, which later lets pick_candidate_road skip tcp roads to
// that IP. An answered udp road also sets udp_suspect and its index bit in the mask.
void fail_search_road(RoadSet& s, Nanos now, RoadIndex i) {
  Road& r = s.road(i);
  if (r.answered) {
    remember_road_address(s, i);
    if (r.is_udp()) {
      s.udp_suspect = true;
      s.udp_suspect_mask |= uint8_t(1u << i);
    }
  }
  close_road(s, now, i);
}

void search_deadlines(RoadSet& s, Nanos now) {
  // Iterates over a copy because failing a road removes it from tried through close_road.
  const RoadList copy = s.search->tried;
  for (RoadIndex i : copy) {
    if (!s.search) return;
    const Road& r = s.road(i);
    OptTime d = candidate_deadline(s, r);
    if (!d || now < *d) continue;
    // With budget left, challenges possible and no challenge yet for this wait, a policed direct
    // udp road fails outright. Other roads get a data challenge unless the set is idle. Either way
    // the road survives this pass.
    if (s.challenges.size() < 6 && s.challenge_capable && !r.challenged_since_pending()) {
      if (r.is_direct_udp() && s.udp_policed) {
        fail_search_road(s, now, i);
      } else if (!is_idle(s, now)) {
        send_data_challenge(s, now, i);
      }
      continue;
    }
    // A single-road set never fails its road here.
    if (s.road_count == 1) continue;
    const bool alone = s.search->tried.size() == 1 && s.search->tried.items[0] == i;
    // A lone tried road is kept while the session is held, within 120 s of hold_base and not
    // exhausted.
    if (alone && session_held(s) && s.hold_base && now < sat_add(*s.hold_base, seconds(120)) &&
        !s.exhausted) {
      continue;
    }
    fail_search_road(s, now, i);
  }
}

// Needs both an answered road whose retry is due and an unpenalised, unconfirmed, unchallenged
// stream candidate. Then it marks the sweep and challenges the due roads while fewer than 5
// challenges are logged, and always challenges the stream road. For example, with 4 logged and two
// udp roads due: one is challenged (5), the loop stops, and the stream challenge makes 6.
void search_sweep(RoadSet& s, Nanos now) {
  Search& se = *s.search;
  RoadList udp;
  for (RoadIndex i : se.tried) {
    const Road& r = s.road(i);
    if (!r.answered) continue;
    if (udp.empty()) {
      if (road_retry_due(s, i, now)) udp.push(i);
    } else if (r.is_udp() && road_retry_due(s, i, now)) {
      udp.push(i);
    }
  }
  std::optional<RoadIndex> stream;
  for (RoadIndex i : se.tried) {
    const Road& r = s.road(i);
    if (r.is_stream() && r.state == RoadState::Candidate && !r.penalised && !r.last_confirmed &&
        !r.challenged_since_pending()) {
      stream = i;
      break;
    }
  }
  if (udp.empty() || !stream) return;
  se.sweep = RoadMark{*stream, now};
  for (RoadIndex i : udp) {
    const Road& r = s.road(i);
    if (r.challenged_since_pending()) continue;
    if (s.challenges.size() >= 5) break;
    if (r.is_direct_udp() && s.udp_policed) continue;
    send_data_challenge(s, now, i);
  }
  send_data_challenge(s, now, *stream);
}

// Waits for any earlier mark to expire. Acts only once the best candidate has been challenged or
// its resend deadline has passed. It then gives the first other candidate whose retry is not due a
// 2 s mark and a Duplicate action carrying that time. At most one road is marked per call.
void second_deadline(RoadSet& s, Nanos now) {
  Search& se = *s.search;
  if (se.second_deadline.at && now < *se.second_deadline.at) return;
  auto best = best_open_candidate(s);
  if (!best) return;
  const Road& b = s.road(*best);
  OptTime rd = resend_deadline(b);
  if (!b.challenged_since_pending() && !(rd && now >= *rd)) return;
  for (RoadIndex i : se.tried) {
    if (i == *best || s.road(i).state != RoadState::Candidate || road_retry_due(s, i, now)) {
      continue;
    }
    const Nanos until = sat_add(now, seconds(2));
    se.second_deadline = RoadMark{i, until};
    s.road(i).marked_at = now;
    s.queue(ActionKind::Duplicate, i, 0, 0, until);
    return;
  }
}
}  // namespace

// The order matters: expired candidates fail before the wait rule and pacing look at tried. The
// search can end during these steps, hence the repeated checks.
void search_clock(RoadSet& s, Nanos now) {
  if (!s.search) return;
  prune_challenges(s, now);
  search_deadlines(s, now);
  if (!s.search) return;
  const bool idle = is_idle(s, now);

  Search& se = *s.search;
  // After 10 s of waiting, the unconfirmed answered udp addresses are remembered. A forced
  // promotion restarts the wait. When idle, or when nothing can be opened, the set is gated with
  // the Budget reason.
  if (se.waiting_since && now >= sat_add(*se.waiting_since, seconds(10)) && !s.exhausted) {
    for (RoadIndex i : se.tried) {
      const Road& r = s.road(i);
      if (r.is_udp() && r.answered && !r.last_confirmed) remember_road_address(s, i);
    }
    if (!idle && promote_candidate(s, now, {.force = true})) {
      s.search->waiting_since = now;
    } else {
      gate_hold(s, now, ExhaustReason::Budget);
    }
    return;
  }

  if (!se.tried.empty()) {
    // For example, with a v4 udp road tried at 1.0 s and a v6 udp road next, the second opens at
    // 1.25 s instead of 1.7 s.
    Nanos spacing = milliseconds(700);
    if (se.tried.size() == 1) {
      auto next = pick_candidate_road(s, now, PickMode::Search);
      const Road& first = s.road(se.tried.items[0]);
      if (next && *next != se.tried.items[0]) {
        const Road& other = s.road(*next);
        if (first.is_udp() && other.is_udp() && first.family != kFamilyNone &&
            other.family != kFamilyNone && first.family != other.family) {
          spacing = milliseconds(250);
        }
      }
    }
    if (now >= sat_add(se.last_attempt, spacing) && !idle) promote_candidate(s, now, {});
  } else if (!idle) {
    // Empty tried with nothing left to open gates the set with AllFailed, unless it is already
    // exhausted.
    if (!promote_candidate(s, now, {}) && !s.exhausted) {
      gate_hold(s, now, ExhaustReason::AllFailed);
      return;
    }
  }
  if (!s.search) return;

  if (!s.exhausted && s.usable_session && s.challenge_capable && s.challenges.size() < 6 &&
      !s.search->sweep.road) {
    search_sweep(s, now);
  }
  second_deadline(s, now);
}

}  // namespace zq::device::roads
