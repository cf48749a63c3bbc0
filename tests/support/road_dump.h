// A text picture of a road set's whole state, for tests that must show an operation changed
// nothing at all.
#pragma once

#include <sstream>
#include <string>

#include "device/roads/road_set.h"

namespace zq::device::testing {

namespace road_dump_detail {
// An unset time prints '-' and a set one its count, so an unset time and a zero time differ in the
// dump.
inline void put(std::ostream& o, const std::optional<std::chrono::nanoseconds>& t) {
  if (t) {
    o << t->count();
  } else {
    o << '-';
  }
  o << ' ';
}
inline void put(std::ostream& o, std::chrono::nanoseconds t) { o << t.count() << ' '; }
// Unary plus promotes small integers and bools, so a uint8_t state of 3 prints "3 " rather than
// byte 3.
template <typename T>
inline void put(std::ostream& o, const T& v) {
  o << +v << ' ';
}
}  // namespace road_dump_detail

inline std::string dump_road_set(const roads::RoadSet& s) {
  using road_dump_detail::put;
  std::ostringstream o;
  // Only the first road_count entries are dumped.
  for (size_t i = 0; i < s.road_count; ++i) {
    const roads::Road& r = s.roads[i];
    o << "road" << i << ": ";
    // An unset loss prints as -1.
    put(o, r.loss.value_or(-1.0));
    put(o, uint8_t(r.state));
    put(o, r.state_at);
    // The braced list deduces a single element type, so these fields must share one type, and each
    // prints through the put overload for that type.
    for (const auto& t :
         {r.last_rx, r.last_confirmed, r.last_tx, r.last_traffic, r.marked_at, r.pending_since,
          r.last_challenge, r.rtt_min, r.rtt_last, r.probe_sent, r.answered_send, r.reopened_at,
          r.resend_base, r.drain_challenge_at, r.drain_check_at}) {
      put(o, t);
    }
    put(o, r.sent_count);
    for (bool b : {r.answered, r.opened, r.relay, r.removed, r.tried, r.penalised, r.family_test}) {
      put(o, b);
    }
    put(o, r.backoff);
    put(o, r.switch_failures);
    put(o, r.penalties);
    o << '\n';
  }
  // No current road prints as -1.
  o << "current " << (s.current ? int(*s.current) : -1) << " switched " << s.has_switched << '\n';
  put(o, s.last_step);
  put(o, s.last_activity);
  put(o, s.last_outgoing);
  put(o, s.last_answer);
  o << "\ntrial ";
  // An absent trial leaves only its label, so an absent trial and a present one give different
  // text.
  if (s.trial) {
    put(o, s.trial->started_at);
    put(o, s.trial->last_challenge);
    put(o, s.trial->unanswered_since);
    put(o, s.trial->deadline_base);
    put(o, uint8_t(s.trial->phase));
    put(o, s.trial->phase_at);
    put(o, s.trial->first_answer);
    put(o, s.trial->upgrade);
    put(o, s.trial->road);
  }
  o << "\nfailover ";
  if (s.failover) {
    put(o, s.failover->started_at);
    put(o, s.failover->deadline);
    put(o, s.failover->first_traffic_at);
    put(o, s.failover->confirmed_seen);
  }
  o << "\nsearch ";
  if (s.search) {
    for (auto r : s.search->tried) put(o, r);
    put(o, s.search->started_at);
    put(o, s.search->last_attempt);
    put(o, s.search->waiting_since);
    put(o, s.search->second_deadline.at);
    put(o, s.search->sweep.at);
    put(o, s.search->expect.state);
  }
  o << "\nleft ";
  put(o, s.left.left_at);
  put(o, s.left.road);
  // These collections are shown by their sizes only.
  o << "\nactions " << s.actions.size() << " switch_log " << s.switch_log.size() << " holds "
    << s.hold_reasons.size() << " challenges " << s.challenges.size() << " known "
    << s.known_udp_addresses.size() << '\n';
  put(o, s.retry_at);
  put(o, s.early_count);
  put(o, uint8_t(s.next_trigger));
  put(o, s.rng);
  for (bool b : {s.udp_policed, s.udp_suspect, s.exhausted, s.exhausted_shown, s.gated,
                 s.silence_pending, s.data_challenge, s.loss_check_data, s.handshake_seen}) {
    put(o, b);
  }
  put(o, s.udp_suspect_mask);
  put(o, s.family_pref);
  put(o, s.policed_until);
  put(o, s.loss_check_at);
  put(o, s.hold_base);
  put(o, s.handshake_rtt);
  put(o, s.reeval_pending);
  return o.str();
}

}  // namespace zq::device::testing
