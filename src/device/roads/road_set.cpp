/*
 * Core road-set operations the search, trial and probe code rely on. It covers saturating time
 * arithmetic, kind and state names, building a Road from a spec, and the fixed-capacity RoadList.
 * It also covers creating a set (which starts its first search at time 0), the RTT-based timing
 * formulas and the open, close and reset transitions. Known udp addresses and the 250 ms send
 * buckets are kept here too. Most timers are built from rtt_min or rtt_last with floors and caps,
 * and fall back to fixed values without a sample.
 */
#include "device/roads/road_set.h"

#include <algorithm>

#include "base/saturating.h"
#include "base/splitmix64.h"
#include "device/roads/road_search.h"
#include "device/roads/road_trial.h"

namespace zq::device::roads {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;
}  // namespace

// Clamps at the int64 range instead of wrapping, so adding a long wait to a large time cannot go
// negative.
Nanos sat_add(Nanos a, Nanos b) { return Nanos{zq::sat_add(a.count(), b.count())}; }

// Not the signed saturating difference: the roads only ask how long ago, which is never below
// zero.
Nanos sat_sub(Nanos a, Nanos b) { return a > b ? a - b : Nanos{0}; }

std::string_view road_kind_name(RoadKind kind) {
  switch (kind) {
    case RoadKind::Udp:
      return "udp";
    case RoadKind::Tcp:
      return "tcp";
    case RoadKind::Transit:
      return "transit";
    case RoadKind::Cdn:
      return "cdn";
    case RoadKind::Meet:
      return "meet";
  }
  // Values outside the enum print as "udp".
  return "udp";
}

bool is_stream_kind(RoadKind kind) {
  return kind == RoadKind::Tcp || kind == RoadKind::Cdn || kind == RoadKind::Meet;
}

// Stream kinds report their enum value; udp and transit both report 0.
uint8_t road_kind_code(RoadKind kind) {
  return is_stream_kind(kind) ? static_cast<uint8_t>(kind) : 0;
}

std::string_view road_state_name(RoadState state) {
  switch (state) {
    case RoadState::Idle:
      return "idle";
    case RoadState::Opening:
      return "opening";
    case RoadState::Candidate:
      return "candidate";
    case RoadState::Current:
      return "current";
    case RoadState::Draining:
      return "draining";
    case RoadState::Failed:
      return "failed";
  }
  return "idle";
}

std::string_view exhaust_reason_name(ExhaustReason reason) {
  return reason == ExhaustReason::Budget ? "budget" : "all_failed";
}

std::string_view trigger_name(Trigger trigger) {
  return trigger == Trigger::Early ? "early" : "window";
}

// Rebuilds the address from its IP and port only. An invalid address becomes a default SocketAddr.
SocketAddr plain_road_address(const SocketAddr& address) {
  return address.valid() ? SocketAddr(address.ip(), address.port()) : SocketAddr{};
}

Road make_road(const RoadSpec& spec) {
  Road r;
  r.kind = spec.kind;
  r.address = plain_road_address(spec.address);
  r.id = spec.id;
  r.relay = spec.kind == RoadKind::Udp && spec.relay;
  // A relay udp road ranks as class 2; other roads use their kind's enum value as class.
  r.road_class = r.relay ? 2 : static_cast<uint8_t>(spec.kind);
  if ((spec.kind == RoadKind::Udp || spec.kind == RoadKind::Tcp) && r.address.valid()) {
    const IpAddress ip = r.address.ip();
    r.family = ip.v6 ? kFamilyV6 : kFamilyV4;
    r.peer_ip = ip.bytes;
    // Bytes past the fourth are zeroed for v4, so two equal v4 addresses compare equal in
    // known_udp_address and the tcp shadowing check.
    if (r.family == kFamilyV4) std::fill(r.peer_ip.begin() + 4, r.peer_ip.end(), uint8_t{0});
  }
  return r;
}

bool RoadList::contains(RoadIndex r) const { return std::find(begin(), end(), r) != end(); }

void RoadList::push(RoadIndex r) {
  // Silently ignores duplicates and pushes beyond kMaxRoads.
  if (count < kMaxRoads && !contains(r)) items[count++] = r;
}

void RoadList::remove(RoadIndex r) {
  // Keeps the remaining roads in order.
  auto* e = std::remove(items.data(), items.data() + count, r);
  count = static_cast<uint8_t>(e - items.data());
}

void RoadSet::log_switch(Trigger trigger, std::string_view result) {
  // Only the first 8 switches are kept; later ones are dropped.
  if (switch_log.size() < 8) switch_log.push(SwitchLogEntry{trigger_name(trigger), result});
}

RoadSet create_road_set(std::span<const RoadSpec> specs, const RoadSetOptions& options) {
  RoadSet s;
  s.actions.reserve(64);
  // Specs beyond kMaxRoads are ignored. udp counts as policed exactly when policed_until is set.
  s.road_count = static_cast<uint8_t>(std::min(specs.size(), kMaxRoads));
  for (size_t i = 0; i < s.road_count; ++i) s.roads[i] = make_road(specs[i]);
  s.challenge_capable = options.challenge_capable;
  s.udp_policed = options.policed_until.has_value();
  s.policed_until = options.policed_until;
  s.policed_repeat_until = options.policed_repeat_until;
  s.rng = options.seed;
  s.retry_at = window_retry_delay(s);
  clear_probe_marks_and_promote(s, Nanos{0});
  return s;
}

// Twice rtt_min clamped to [350 ms, 3 s], or 1 s without a sample. For example, 100 ms gives 350
// ms, 400 ms gives 800 ms and 2 s gives 3 s.
Nanos rtt_timeout(const Road& r) {
  if (!r.rtt_min) return seconds(1);
  return std::clamp(sat_add(*r.rtt_min, *r.rtt_min), Nanos(milliseconds(350)), Nanos(seconds(3)));
}

Nanos long_rtt_timeout(const Road& r) {
  if (!r.rtt_min) return seconds(1);
  return std::max(Nanos(seconds(1)), rtt_timeout(r));
}

// A wait with no reply ever is overdue. Otherwise it is overdue when the last reply came at least
// one RTT timeout before the wait began.
bool ack_overdue(const Road& r) {
  if (!r.pending_since) return false;
  if (!r.last_rx) return true;
  // Without a sample the RTT timeout is 1 s, which is also the gap asked for then.
  return *r.pending_since - *r.last_rx >= rtt_timeout(r);
}

OptTime resend_deadline(const Road& r) {
  if (!r.pending_since) return std::nullopt;
  return sat_add(*r.pending_since, ack_overdue(r) ? long_rtt_timeout(r) : rtt_timeout(r));
}

// Needs a heard candidate that is waiting. A challenge sent during this wait restarts the clock
// from the challenge. Otherwise the deadline is pending_since + long timeout, cut to last_rx + 12
// s when challenges are possible, one was sent, and the road is not policed direct udp.
OptTime candidate_deadline(const RoadSet& s, const Road& r) {
  if (r.state != RoadState::Candidate || !r.last_rx || !r.pending_since) return std::nullopt;
  if (r.last_challenge && *r.last_challenge >= *r.pending_since) {
    return sat_add(*r.last_challenge, long_rtt_timeout(r));
  }
  Nanos d = sat_add(*r.pending_since, long_rtt_timeout(r));
  if (s.challenge_capable && r.last_challenge && !(r.is_direct_udp() && s.udp_policed)) {
    d = std::min(d, sat_add(*r.last_rx, seconds(12)));
  }
  return d;
}

Nanos latest_rtt(const Road& r) {
  if (r.rtt_last) return *r.rtt_last;
  if (r.rtt_min) return *r.rtt_min;
  return milliseconds(300);
}

Nanos confirm_wait(const Road& r, Nanos sent) {
  return sat_add(sent, std::max(latest_rtt(r), Nanos(milliseconds(300))));
}

// Without an rtt_last sample, the answer is due at the send time itself.
Nanos answer_wait(const Road& r, Nanos sent) {
  return r.rtt_last ? sat_add(sent, *r.rtt_last) : sent;
}

// Waits max(min(2 × rtt_last, 3 s), rtt_timeout) after the trial went unanswered, then a further
// max(latest RTT, 300 ms). For example, rtt_last 200 ms and rtt_min 150 ms give 400 ms + 300 ms,
// i.e. 700 ms.
OptTime confirm_deadline(const RoadSet& s) {
  if (!s.trial || !s.trial->unanswered_since || !s.valid(s.trial->road)) return std::nullopt;
  const Road& r = s.road(s.trial->road);
  Nanos twice =
      r.rtt_last ? std::min(sat_add(*r.rtt_last, *r.rtt_last), Nanos(seconds(3))) : Nanos{0};
  Nanos wait = std::max(twice, rtt_timeout(r));
  return sat_add(sat_add(*s.trial->unanswered_since, wait),
                 std::max(latest_rtt(r), Nanos(milliseconds(300))));
}

bool confirmed_recently(const Road& r, Nanos now) {
  // A confirmation stamped after `now` also counts as recent.
  return r.last_confirmed && (*r.last_confirmed > now || now - *r.last_confirmed < seconds(12));
}

OptTime check_deadline(const RoadSet& s, const Road& r, Nanos now) {
  if (!r.pending_since) return std::nullopt;
  // Without challenge support and without a confirmation in the last 12 s, the check waits 12 s
  // instead of one RTT timeout.
  if (!s.challenge_capable && !confirmed_recently(r, now)) {
    return sat_add(*r.pending_since, seconds(12));
  }
  return sat_add(*r.pending_since, rtt_timeout(r));
}

// Measured from the later of the set's last answer and the road's last traffic.
Nanos silence_deadline(const RoadSet& s, const Road& r) {
  Nanos base = s.last_answer;
  if (r.last_traffic) base = std::max(base, *r.last_traffic);
  return sat_add(base, seconds(12));
}

// Strictly after 45 s, so at exactly 45 s the set is still active.
bool is_idle(const RoadSet& s, Nanos now) { return now > sat_add(s.last_activity, seconds(45)); }

bool failed_road_eligible(const RoadSet& s, const Road& r, Nanos now) {
  // Failed roads become eligible again after 1 s while gated or exhausted, otherwise after 60 s
  // from the close.
  Nanos wait = (s.gated || s.exhausted) ? Nanos(seconds(1)) : Nanos(seconds(60));
  return now >= sat_add(r.state_at, wait);
}

bool opening_timed_out(const Road& r, Nanos now) { return now >= sat_add(r.state_at, seconds(3)); }

// Three times rtt_min, never under 1 s.
Nanos answer_hold(const Road& r) {
  if (!r.rtt_min) return seconds(1);
  Nanos three = sat_add(sat_add(*r.rtt_min, *r.rtt_min), *r.rtt_min);
  return std::max(Nanos(seconds(1)), three);
}

uint64_t splitmix64_next(uint64_t& state) { return zq::splitmix64_next(state); }

// 1, 2 and 4 for n = 0, 1 and 2, then 8.
uint8_t backoff_for(uint8_t n) { return n >= 3 ? 8 : static_cast<uint8_t>(1u << n); }

namespace {
// Besides leaving tried, any penalty-wait or second-deadline mark naming the road is cleared, so
// the search never acts on a road it no longer holds.
void forget_in_search(RoadSet& s, RoadIndex r) {
  if (!s.search) return;
  s.search->tried.remove(r);
  if (s.search->penalty_wait.names(r)) s.search->penalty_wait = RoadMark{};
  if (s.search->second_deadline.names(r)) s.search->second_deadline = RoadMark{};
}

}  // namespace

// Clears every per-attempt timestamp and count so the previous attempt cannot feed the new
// deadlines; rtt_min and answered are kept. Marking tried keeps search-like picks from choosing
// the road again in this search.
void open_road(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  Road& r = s.roads[ri];
  r.state = RoadState::Opening;
  r.state_at = now;
  r.tried = true;
  r.family_test = false;
  r.last_rx = r.last_confirmed = r.last_tx = r.last_traffic = r.marked_at = std::nullopt;
  r.pending_since = r.last_challenge = r.rtt_last = r.probe_sent = std::nullopt;
  r.answered_send = r.reopened_at = r.resend_base = std::nullopt;
  r.sent_count = 0;
  r.opened = false;
  s.queue(ActionKind::Open, static_cast<RoadIndex>(ri));
}

void close_road(RoadSet& s, Nanos now, size_t ri) {
  if (!s.valid(ri)) return;
  Road& r = s.roads[ri];
  // A Close action is queued only for a road in use. Failed is stamped with `now`, which is where
  // failed_road_eligible's wait starts.
  if (r.in_use()) s.queue(ActionKind::Close, static_cast<RoadIndex>(ri));
  r.state = RoadState::Failed;
  r.state_at = now;
  forget_in_search(s, static_cast<RoadIndex>(ri));
}

void reset_road(RoadSet& s, size_t ri) {
  if (!s.valid(ri)) return;
  Road& r = s.roads[ri];
  if (r.in_use()) s.queue(ActionKind::Close, static_cast<RoadIndex>(ri));
  // Unlike close, the road returns to Idle. A family-test road that heard back queues UdpFamily (1
  // for v6, 0 for v4), and a v6 road also sets family_pref to 0.
  if (r.family_test && r.last_rx) {
    r.state = RoadState::Idle;
    if (r.is_v6()) s.family_pref = 0;
    s.queue(ActionKind::UdpFamily, r.is_v6() ? 1 : 0, 1);
  } else {
    r.state = RoadState::Idle;
  }
  r.family_test = false;
  forget_in_search(s, static_cast<RoadIndex>(ri));
}

bool known_udp_address(const RoadSet& s, uint8_t family, const std::array<uint8_t, 16>& ip) {
  for (size_t i = 0; i < s.known_udp_addresses.size(); ++i) {
    const KnownAddress& k = s.known_udp_addresses.at(i);
    if (k.family == family && k.ip == ip) return true;
  }
  return false;
}

void remember_road_address(RoadSet& s, size_t ri) {
  if (!s.valid(ri)) return;
  const Road& r = s.roads[ri];
  // Only udp roads with a known family are recorded, each address once.
  if (!r.is_udp() || r.family == kFamilyNone) return;
  if (known_udp_address(s, r.family, r.peer_ip)) return;
  s.known_udp_addresses.push(KnownAddress{r.family, r.peer_ip});
}

namespace {
// Sends are counted in 250 ms ticks; times at or below zero fall in tick 0.
constexpr int64_t kTickNs = 250'000'000;
uint64_t tick_of(Nanos t) { return t.count() <= 0 ? 0 : uint64_t(t.count() / kTickNs); }
}  // namespace

// Whole ticks are summed, so the oldest tick counts even if it starts before the window. For
// example, with now = 2.1 s and a 1 s window, ticks 4 onward are summed.
uint64_t sends_in_window(const RoadSet& s, Nanos now, Nanos window) {
  uint64_t from = tick_of(sat_sub(now, window));
  uint64_t sum = 0;
  for (size_t i = 0; i < s.send_buckets.size(); ++i) {
    const SendBucket& b = s.send_buckets.at(i);
    if (b.tick >= from) sum += b.count;
  }
  return sum;
}

void add_sends(RoadSet& s, Nanos now, uint64_t count) {
  uint64_t tick = tick_of(now);
  // Sends in the same tick as the newest bucket are merged into it with a saturating add.
  if (!s.send_buckets.empty() && s.send_buckets.back().tick == tick) {
    SendBucket& b = s.send_buckets.back();
    b.count = zq::sat_add(b.count, count);
    return;
  }
  s.send_buckets.push(SendBucket{tick, count});
}

Nanos probe_window(const Road& r) {
  if (!r.rtt_min) return seconds(1);
  // Four times rtt_min clamped to [1 s, 3 s], or 1 s without a sample.
  Nanos four = sat_add(sat_add(*r.rtt_min, *r.rtt_min), sat_add(*r.rtt_min, *r.rtt_min));
  return std::clamp(four, Nanos(seconds(1)), Nanos(seconds(3)));
}

bool session_held(const RoadSet& s) {
  // Held while blocked, or once a block was seen and no session is usable yet.
  return s.session_blocked || (s.session_blocked_seen && !s.usable_session);
}

}  // namespace zq::device::roads
