/*
 * Turns the runtime's hop rows into roads and keeps a road set in step with later lists and
 * reports. build_roads maps rows to roads by position, counting refusals and rows past the cap,
 * and create_road_set_from builds the set and copies in each road's first runtime address.
 * replace_road_list matches the new rows against live roads by kind and address, keeping their
 * state, then kills roads the list lacks and places the rest in free or dead slots. Open reports,
 * failures and removals feed the failover code; the status list and the link-change reset read or
 * clear the set's state.
 */
#include "device/roads/road_list.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_step.h"
#include "device/roads/road_trial.h"

namespace zq::device::roads {

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

void bump(uint16_t& count) {
  // Saturating: at 65535 the count stays put.
  if (count < std::numeric_limits<uint16_t>::max()) ++count;
}

// A udp road through the relay rather than straight to the peer.
struct ViaRelay {
  bool relay = false;
};

// The road's id is the row's position in the list; roads without an address leave the spec's
// address unset.
Road road_of(RoadKind kind, const std::optional<SocketAddr>& address, uint64_t id, ViaRelay via) {
  RoadSpec spec;
  spec.kind = kind;
  if (address) spec.address = *address;
  spec.id = id;
  spec.relay = via.relay;
  return make_road(spec);
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

namespace {

std::string_view source_name(EndpointSource s) {
  switch (s) {
    case EndpointSource::Explicit:
      return "explicit";
    case EndpointSource::Local:
      return "local";
    case EndpointSource::Stun:
      return "stun";
    case EndpointSource::PortMapped:
      return "port_mapped";
    case EndpointSource::Relay:
      return "relay";
  }
  // Reached only by a value outside the enum's named cases.
  return "explicit";
}

std::string optional_text(const std::optional<std::string>& t) {
  return t ? fmt::format("Some({:?})", *t) : std::string("None");
}

}  // namespace

std::string hop_endpoint_debug(const HopEndpoint& row) {
  return std::visit(
      Overload{
          [](const UdpWire& w) {
            return fmt::format("Udp {{ addr: {}, ports: [{}], source: {} }}", w.address.to_string(),
                               fmt::join(w.ports, ", "), source_name(w.source));
          },
          [](const TcpWire& w) {
            return fmt::format("Tcp {{ addr: {}, pin: {:?} }}", w.address.to_string(), w.pin);
          },
          [](const CdnWire& w) { return fmt::format("Cdn {{ url: {:?} }}", w.url); },
          [](const MeetWire& w) {
            return fmt::format(
                "Meet {{ server_box_pub: {:?}, tickets: {}, direct_url: {}, cdn_url: {} }}",
                w.server_box_pub, w.tickets.empty() ? "[]" : "<redacted>",
                optional_text(w.direct_url), optional_text(w.cdn_url));
          },
          [](const TransitWire& w) {
            return fmt::format("Transit {{ addr: {}, ports: [{}], expires_at: {} }}",
                               w.address.to_string(), fmt::join(w.ports, ", "), w.expires_at);
          },
          [](const UnknownWire& w) { return fmt::format("Placeholder {{ kind: {:?} }}", w.kind); },
      },
      row.wire);
}

tl::expected<Road, RefusalReason> road_from_spec(const HopEndpoint& row, uint64_t position) {
  using Result = tl::expected<Road, RefusalReason>;
  return std::visit(
      Overload{
          [&](const UdpWire& w) -> Result {
            // Local, STUN and port-mapped addresses are refused as Source; a relay address makes a
            // relay-marked udp road; only an explicit one makes a plain udp road.
            switch (w.source) {
              case EndpointSource::Local:
              case EndpointSource::Stun:
              case EndpointSource::PortMapped:
                return tl::unexpected(RefusalReason::Source);
              case EndpointSource::Relay:
                return road_of(RoadKind::Udp, w.address, position, {.relay = true});
              case EndpointSource::Explicit:
                break;
            }
            return road_of(RoadKind::Udp, w.address, position, {});
          },
          [&](const TcpWire& w) -> Result {
            // A tcp row needs a pin, a cdn row a url, and a meet row at least one of its two urls;
            // without them the row is Incomplete.
            if (w.pin.empty()) return tl::unexpected(RefusalReason::Incomplete);
            return road_of(RoadKind::Tcp, w.address, position, {});
          },
          [&](const CdnWire& w) -> Result {
            if (w.url.empty()) return tl::unexpected(RefusalReason::Incomplete);
            // Cdn and meet roads carry no address of their own.
            return road_of(RoadKind::Cdn, std::nullopt, position, {});
          },
          [&](const MeetWire& w) -> Result {
            if (!w.direct_url && !w.cdn_url) return tl::unexpected(RefusalReason::Incomplete);
            return road_of(RoadKind::Meet, std::nullopt, position, {});
          },
          [&](const TransitWire& w) -> Result {
            return road_of(RoadKind::Transit, w.address, position, {});
          },
          [&](const UnknownWire&) -> Result { return tl::unexpected(RefusalReason::Unknown); },
      },
      row.wire);
}

// Only udp and transit rows give the runtime an address to start from.
std::optional<SocketAddr> initial_runtime_address(const HopEndpoint& row) {
  if (const auto* u = std::get_if<UdpWire>(&row.wire)) return u->address;
  if (const auto* t = std::get_if<TransitWire>(&row.wire)) return t->address;
  return std::nullopt;
}

bool is_runtime_loopback(const SocketAddr& a) { return a.valid() && a.ip().is_loopback(); }

BuiltRoads build_roads(std::span<const HopEndpoint> rows) {
  BuiltRoads b;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The cap applies to row positions, not to roads made: with 10 rows and a cap of 8, rows 8 and
    // 9 count as over_cap even if rows before them were refused.
    if (i >= kMaxRoads) {
      bump(b.counts.over_cap);
      continue;
    }
    auto road = road_from_spec(rows[i], i);
    if (!road) {
      bump(b.counts.refused[static_cast<size_t>(road.error())]);
      continue;
    }
    // roads and runtime_addresses grow together, so entry i of each describes the same road.
    b.roads.push_back(*road);
    b.runtime_addresses.push_back(initial_runtime_address(rows[i]));
  }
  return b;
}

RoadSet create_road_set_from(const BuiltRoads& built, const RoadSetOptions& options) {
  // A road record is made again from its kind, address, id and relay mark alone.
  std::vector<RoadSpec> specs;
  for (const Road& r : built.roads) specs.push_back(RoadSpec{r.kind, r.address, r.id, r.relay});
  RoadSet s = create_road_set(specs, options);
  // Slot i of the set takes the address from entry i of the built list, pairing them by position.
  for (size_t i = 0; i < s.road_count; ++i) s.runtime_addresses[i] = built.runtime_addresses[i];
  s.row_counts = built.counts;
  return s;
}

void road_io_failed(RoadSet& s, Nanos now, size_t r) {
  // An index outside the set is ignored, with no step.
  if (!s.valid(r)) return;
  on_road_failed(s, now, r);
  road_scheduler_step(s, now);
}

void road_dead(RoadSet& s, Nanos now, size_t ri) {
  // on_road_failed runs for any index, but only a valid one is marked removed and only one below
  // kMaxRoads gets the cleanup that follows.
  if (s.valid(ri)) s.roads[ri].removed = true;
  on_road_failed(s, now, ri);
  if (ri >= kMaxRoads) return;
  const auto r = static_cast<RoadIndex>(ri);
  // A road the set just left, if it is this one, loses its leave time.
  if (s.left.road == r) s.left.left_at.reset();
  if (s.search) {
    SearchExpect& e = s.search->expect;
    // A search expectation that names r as its udp road, or in state 1 as its via road, is moved
    // to state 2.
    if ((e.state != 2 && e.udp_road == r) || (e.state == 1 && e.via == r)) e.state = 2;
    if (s.search->sweep.names(r)) s.search->sweep.at.reset();
  }
  // A loss window built on this road can no longer be read as belonging to one road.
  if (s.window_road && *s.window_road == r) s.window_mixed = true;
  // Clears only r's bit: r = 3 clears 0b1000 from the mask.
  s.udp_suspect_mask = static_cast<uint8_t>(s.udp_suspect_mask & ~(1u << r));
  // Queued actions for r whose kind is numbered at or below Kick are dropped; later kinds stay
  // queued.
  std::erase_if(s.actions, [r](const RoadAction& a) {
    return a.road == r && static_cast<uint8_t>(a.kind) <= static_cast<uint8_t>(ActionKind::Kick);
  });
}

std::optional<RoadIndex> runtime_road_of(const RoadSet& s, const SocketAddr& source) {
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    const RoadKind k = s.roads[i].kind;
    // Udp and transit roads are skipped, as are removed ones, so a source address finds only the
    // other kinds of road.
    if (k == RoadKind::Udp || k == RoadKind::Transit || s.roads[i].removed) continue;
    if (s.runtime_addresses[i] && *s.runtime_addresses[i] == source) return i;
  }
  return std::nullopt;
}

std::optional<RoadIndex> road_by_id(const RoadSet& s, uint64_t id) {
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    // Removed roads never match, so an id taken over by a fresh road finds only that road.
    if (s.roads[i].id == id && !s.roads[i].removed) return i;
  }
  return std::nullopt;
}

void road_outcome(RoadSet& s, Nanos now, size_t r, const std::optional<SocketAddr>& address) {
  if (!s.valid(r)) return;
  // Only the runtime's own loopback ends are taken: nothing beyond this host can become the
  // address a road's datagrams go to through this report.
  if (address && is_runtime_loopback(*address)) {
    s.runtime_addresses[r] = *address;
    on_road_opened(s, now, r);
  } else {
    // The address is cleared before the failure is handled, so a failed road keeps no old loopback
    // end.
    s.runtime_addresses[r].reset();
    road_io_failed(s, now, r);
  }
}

namespace {

bool same_road(const Road& old_road, const Road& fresh) {
  // Ids are row positions and change between lists, so they play no part in the match.
  return old_road.kind == fresh.kind && old_road.address == fresh.address;
}

// A new road outranks the current one when its class is lower; while UDP is policed a plain
// udp road never does (only one through a relay).
bool ranks_above_current(const RoadSet& s, const Road& fresh) {
  // With no valid current road nothing counts as an upgrade; a lower road_class ranks higher.
  if (!s.current || !s.valid(*s.current)) return false;
  if (fresh.road_class >= s.road(*s.current).road_class) return false;
  return !s.udp_policed || !fresh.is_udp() || fresh.relay;
}

void drop_pending_probes(RoadSet& s, RoadIndex r) {
  auto& q = s.pending_probes;
  size_t kept = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    // Compacts the queue in place, keeping the order of the probes that stay.
    if (q.at(i).road != r) q.at(kept++) = q.at(i);
  }
  q.count = static_cast<uint8_t>(kept);
}

}  // namespace

// Example: live roads A (udp, current) and B (tcp), new rows [B, C]. B matches and takes id 0; C
// is fresh with id 1; A is set aside; C goes into slot 2 while there is room, and only then does A
// die.
void replace_road_list(RoadSet& s, Nanos now, std::span<const HopEndpoint> rows) {
  RowCounts counts;
  std::array<bool, kMaxRoads> kept{};
  struct Fresh {
    Road road;
    std::optional<SocketAddr> address;
  };
  std::vector<Fresh> fresh;
  for (size_t pos = 0; pos < rows.size(); ++pos) {
    auto road = road_from_spec(rows[pos], pos);
    if (!road) {
      bump(counts.refused[static_cast<size_t>(road.error())]);
      continue;
    }
    bool matched = false;
    for (RoadIndex i = 0; i < s.road_count && !matched; ++i) {
      Road& old_road = s.roads[i];
      // kept stops one old road from matching two rows: a duplicate row finds no free match and
      // becomes a fresh road.
      if (kept[i] || old_road.removed || !same_road(old_road, *road)) continue;
      old_road.id = pos;
      kept[i] = true;
      matched = true;
    }
    if (!matched) fresh.push_back({*road, initial_runtime_address(rows[pos])});
  }

  // Roads the list lacks die first, except the current and the trial road: those carry on
  // until the new roads are in place, so that the set is never left with nothing to use.
  std::array<bool, kMaxRoads> touched{};
  std::vector<RoadIndex> set_aside;
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    if (kept[i] || s.roads[i].removed) continue;
    if (s.is_current(i) || s.is_trial_road(i)) {
      set_aside.push_back(i);
    } else {
      road_dead(s, now, i);
      touched[i] = true;
    }
  }
  // Holds slots removed before this call and those just killed; the set-aside roads are still
  // alive here.
  std::vector<size_t> dead_slots;
  for (size_t i = 0; i < s.road_count; ++i)
    if (s.roads[i].removed) dead_slots.push_back(i);

  bool upgrade = false;
  for (const Fresh& f : fresh) {
    upgrade = upgrade || ranks_above_current(s, f.road);
    size_t slot = kMaxRoads;
    // Appending is used before a dead slot is reused, and dead slots are reused from the highest
    // index down.
    if (s.road_count < kMaxRoads) {
      slot = s.road_count++;
    } else if (!dead_slots.empty()) {
      slot = dead_slots.back();
      dead_slots.pop_back();
    } else {
      bump(counts.over_cap);
      continue;
    }
    s.roads[slot] = f.road;
    s.runtime_addresses[slot] = f.address;
    touched[slot] = true;
    // The slot's new road is taken off the search's tried set, so the search can try it.
    if (s.search) s.search->tried.remove(static_cast<RoadIndex>(slot));
  }
  // A better road in the list (placed or not) is worth an upgrade attempt soon.
  if (upgrade) s.retry_at = std::min(s.retry_at, now + seconds(5));
  // The counts describe this list only; over_cap here counts fresh roads that found no slot.
  s.row_counts = counts;

  for (const RoadIndex r : set_aside) {
    road_dead(s, now, r);
    touched[r] = true;
  }
  // The scheduler step reads neither the send addresses nor the probe queue, so these are
  // settled here rather than after the caller's step.
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    if (!touched[i]) continue;
    // Both dead and newly placed slots lose their queued probes; only dead ones lose their send
    // address.
    if (s.roads[i].removed) s.runtime_addresses[i].reset();
    drop_pending_probes(s, i);
  }
}

uint32_t status_rtt_ms(Nanos rtt) {
  const uint64_t us = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<microseconds>(rtt).count()));
  // A ceiling in whole ms, at least 1: 1500 us gives (1500 + 999) / 1000 = 2, and 0 or a negative
  // rtt gives 1.
  const uint64_t ms = std::max<uint64_t>(1, (us + 999) / 1000);
  return static_cast<uint32_t>(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

RoadStatus road_status_list(const RoadSet& s, Nanos now) {
  RoadStatus st;
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    const Road& r = s.roads[i];
    if (r.removed) continue;
    RoadStatusRow row;
    // The last rtt is shown, else the minimum; with neither, rtt_ms stays at its default.
    if (const OptTime rtt = r.rtt_last ? r.rtt_last : r.rtt_min) row.rtt_ms = status_rtt_ms(*rtt);
    row.state = road_state_name(r.state);
    row.id = r.id;
    row.kind = r.kind;
    st.rows.push_back(row);
  }
  st.counters = s.counters;
  st.exhausted = s.exhausted;
  st.exhausted_shown = s.exhausted_shown;
  // Shown as repairing only when neither exhausted nor gated, while a failover runs or a search
  // drains the other roads.
  st.repairing =
      !s.exhausted && !s.gated && (s.failover.has_value() || (s.search && s.search->drain_others));
  const Nanos five = seconds(5);
  // A time ahead of now counts as not idle and as recent data.
  st.idle = !s.last_outgoing || (*s.last_outgoing <= now && now - *s.last_outgoing > five);
  st.data_recent = s.last_data_sent && (*s.last_data_sent > now || now - *s.last_data_sent <= five);
  if (s.hold_base) {
    Nanos t = now;
    // Without a usable session the clock stops at the last usable time: hold base 0, last usable
    // 60 s and now 100 s give 60 s, not stale; with a session the 100 s are past 65 s and the hold
    // is stale.
    if (!s.usable_session && s.last_usable <= now) t = s.last_usable;
    st.hold_stale = t >= *s.hold_base && t - *s.hold_base > seconds(65);
  }
  if (s.current && s.valid(*s.current)) st.current_kind = s.roads[*s.current].kind;
  return st;
}

void reset_roads_for_link_change(RoadSet& s, Nanos now) {
  // Anything but a verdict still running is cleared, and policed_until is set to now.
  if (s.udp_policed && s.policed_until && now < *s.policed_until) {
    // A policing verdict still running survives the change.
  } else {
    s.udp_policed = false;
    s.policed_until = now;
  }
  // The repeat window is dropped once it has passed, and kept while it runs.
  if (s.policed_repeat_until && *s.policed_repeat_until <= now) s.policed_repeat_until.reset();
  s.failover_request = false;
  s.udp_suspect = false;
  s.udp_suspect_mask = 0;
  s.early_count = 0;
  s.last_choice.chosen_at.reset();
  for (RoadIndex i = 0; i < s.road_count; ++i) {
    Road& r = s.roads[i];
    // A road in use gets its Close queued before its state is set back to Idle.
    if (r.in_use()) s.queue(ActionKind::Close, i);
    r.state = RoadState::Idle;
    r.loss.reset();
    r.last_rx = r.last_confirmed = r.last_tx = r.last_traffic = r.marked_at = std::nullopt;
    r.pending_since = r.last_challenge = r.rtt_min = r.rtt_last = r.probe_sent = std::nullopt;
    r.answered_send = r.reopened_at = r.resend_base = r.drain_check_at = std::nullopt;
    r.sent_count = 0;
    r.answered = r.opened = r.tried = r.penalised = r.family_test = false;
    r.backoff = r.switch_failures = r.penalties = 0;
  }
  s.window_mixed = true;
  // The current road, search, trial and failover all go, so the set starts again with no choice
  // made.
  s.current.reset();
  s.search.reset();
  s.trial.reset();
  s.failover.reset();
  s.loss_check_at.reset();
  s.left.left_at.reset();
  s.silence_pending = s.data_challenge = s.exhausted = false;
  s.good_after_exhaust = 0;
  s.exhausted_shown = false;
  s.hold_base.reset();
  s.session_blocked_seen = s.gated = false;
  s.known_udp_addresses.clear();
  s.reeval_pending = 0;
  s.probes.probing_active = false;
}

void roam_road_set(RoadSet& s, Nanos now) {
  reset_roads_for_link_change(s, now);
  // An idle set only marks a re-evaluation; a busy one clears probe marks and promotes at once.
  if (is_idle(s, now)) {
    // Nothing to carry: the search waits for the next outgoing data.
    s.reeval_pending = 2;
  } else {
    clear_probe_marks_and_promote(s, now);
  }
  // The step runs in both cases, after the reset.
  road_scheduler_step(s, now);
}

}  // namespace zq::device::roads
