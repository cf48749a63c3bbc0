/*
 * Runs the carrier road driver: one thread owns a `CarrierDriverState` holding the endpoint list,
 * a table of road entries keyed by road id (an index into that list) and an adapter to the device.
 * Commands from the channel open and close roads, deliver road handles and queue new hop lists.
 * After each command burst or time-out, a pass rebuilds the table if a list waits, runs the watch
 * tick, polls each road and reports outcomes, then runs the device's probe tick. An entry goes
 * Opening (asked for, no handle), Starting (handle started), then Carrying (connected and
 * reported); a failure is reported as an outcome with no address.
 */
#include "carrier/driver.h"

#include <algorithm>
#include <variant>

#include "base/clock.h"
#include "base/log.h"

namespace zq::carrier {

namespace {

namespace rd = device::roads;
constexpr const char* kTarget = "quor_qlink::runtime::driver";

// An outcome with no address tells the device the road failed.
void report_failed(CarrierDriverState& s, uint64_t id) {
  const device::RoadOutcome o{id, std::nullopt};
  s.adapter->report_road_outcomes(std::span(&o, 1));
}

void close_entry(RoadEntry& e) {
  if (e.handle) e.handle->close();
  e.handle.reset();
}

std::string_view row_kind_name(const HopEndpoint& row) {
  if (const auto k = endpoint_kind(row)) return rd::road_kind_name(*k);
  return std::get<rd::UnknownWire>(row.wire).kind;
}

void log_did_not_open(IoErrorKind kind) {
  log::write(log::Level::Info, kTarget, "qlink runtime: road did not open",
             {{"error", io_error_kind_name(kind)}});
}

void open_road(CarrierDriverState& s, uint64_t n) {
  // Reopening an id first closes whatever entry that id held, so a road never has two handles.
  if (auto it = s.table.find(n); it != s.table.end()) {
    close_entry(it->second);
    s.table.erase(it);
  }
  if (n >= s.endpoints.size()) {
    report_failed(s, n);
    return;
  }
  const OpenContext ctx{s.dial, s.cdn_cache, s.adapter->device_loopback_addr(), s.sender};
  auto started = s.opener->open(s.endpoints[n], n, ctx);
  // The entry stays Opening without a handle until the opener's RoadOpened command for this id
  // arrives.
  if (started) {
    s.table[n] = RoadEntry{RoadEntryState::Opening, false, nullptr};
    return;
  }
  log::write(log::Level::Info, kTarget, "qlink runtime: road cannot open",
             {{"error", io_error_kind_name(started.error().kind)},
              {"kind", row_kind_name(s.endpoints[n])}});
  report_failed(s, n);
}

void close_road(CarrierDriverState& s, uint64_t n) {
  auto it = s.table.find(n);
  if (it == s.table.end()) return;
  RoadEntry e = std::move(it->second);
  s.table.erase(it);
  // A road closed while still Starting has its open failure recorded first; an Opening entry has
  // no handle to ask.
  if (e.state == RoadEntryState::Starting && e.handle) record_open_failure(s, n, *e.handle);
  close_entry(e);
}

// The owner's code of a road event: the kind, and the one argument the owner reads.
uint16_t owner_code(const rd::RoadEvent& e) {
  const auto what = static_cast<RoadCode>(e.kind);
  switch (e.kind) {
    case static_cast<uint8_t>(rd::RoadEventKind::Current):
      return road_code(what, e.info);
    case static_cast<uint8_t>(rd::RoadEventKind::UdpFamily):
      // Example: IPv6 flag set and carried flag clear give argument 1; both set give 3.
      return road_code(what, static_cast<uint8_t>((e.info != 0 ? 1 : 0) | (e.flag != 0 ? 2 : 0)));
    case static_cast<uint8_t>(rd::RoadEventKind::Exhausted):
    case static_cast<uint8_t>(rd::RoadEventKind::UdpPoliced):
      return road_code(what);
    default:  // open, close, judged, check
      return road_code(what, road_code_id(e.value));
  }
}

void handle_road_event(CarrierDriverState& s, const rd::RoadEvent& e) {
  // A kind the device does not define would read as the end code or as one of the driver's own.
  if (e.kind <= static_cast<uint8_t>(rd::RoadEventKind::Check)) s.events->push(owner_code(e));
  switch (e.kind) {
    case static_cast<uint8_t>(rd::RoadEventKind::Open):
      open_road(s, e.value);
      break;
    case static_cast<uint8_t>(rd::RoadEventKind::Close):
      close_road(s, e.value);
      break;
    case static_cast<uint8_t>(rd::RoadEventKind::Current):
      // 255 when the id is past the endpoint list.
      s.current_class->exchange(
          e.value < s.endpoints.size() ? endpoint_class(s.endpoints[e.value], s.relays) : 255);
      break;
    case static_cast<uint8_t>(rd::RoadEventKind::UdpPoliced):
      if (s.persist_udp_mark) s.persist_udp_mark(e.value, e.extra);
      break;
    case static_cast<uint8_t>(rd::RoadEventKind::UdpFamily):
      if (e.info != 0 && s.persist_ipv6_verdict) s.persist_ipv6_verdict(e.flag);
      break;
    case kRoadEventJudged: {
      // Family 2 (none) when the road is not in the table or has no handle.
      uint8_t family = 2;
      if (auto it = s.table.find(e.value); it != s.table.end() && it->second.handle)
        family = it->second.handle->peer_family();
      note_road_outcome(s.seen, s.endpoints, driver_network_key(), e.value, e.extra, family,
                        unix_now_ms());
      break;
    }
    default:  // Exhausted, Check
      break;
  }
}

void road_opened(CarrierDriverState& s, RoadOpened& opened) {
  const uint64_t n = opened.road_id;
  auto it = s.table.find(n);
  // A handle or error is used only while its entry is still Opening; one for a road since closed
  // or reopened is closed or dropped. An empty handle changes nothing.
  const bool awaited = it != s.table.end() && it->second.state == RoadEntryState::Opening;
  if (auto* handle = std::get_if<std::unique_ptr<RoadHandle>>(&opened.result)) {
    if (!*handle) return;
    if (!awaited) {
      (*handle)->close();
      return;
    }
    const auto tunnel = (*handle)->tunnel_addr();
    // A road with no tunnel address yet is accepted.
    if (tunnel && *tunnel != s.adapter->device_loopback_addr()) {
      // A road that would deliver elsewhere than the device is failed, not kept Opening: the
      // scheduler learns of it and a later update is not held back by it.
      (*handle)->close();
      s.table.erase(it);
      log_did_not_open(IoErrorKind::InvalidData);
      report_failed(s, n);
      return;
    }
    (*handle)->start();
    // The handle is started first and then stored, making the entry Starting; `road_poll` moves it
    // on from there.
    it->second = RoadEntry{RoadEntryState::Starting, false, std::move(*handle)};
    return;
  }
  if (!awaited) return;
  log_did_not_open(std::get<IoError>(opened.result).kind);
  s.table.erase(it);
  report_failed(s, n);
}

// Two endpoints name the same road when their kinds match and so do their addresses (cdn and
// meet rows have none, so any two of a kind match). A placeholder matches nothing.
bool same_road(const HopEndpoint& a, const HopEndpoint& b) {
  // Both rows must have a kind, which is why a placeholder matches nothing, itself included.
  const auto ka = endpoint_kind(a), kb = endpoint_kind(b);
  return ka && kb && *ka == *kb && endpoint_address(a) == endpoint_address(b);
}

}  // namespace

DriverNanos driver_wait(const CarrierDriverState& s) {
  // Zero until the first probe tick, so the first pass runs at once.
  if (!s.probed) return DriverNanos::zero();
  const bool starting = std::any_of(s.table.begin(), s.table.end(), [](const auto& kv) {
    return kv.second.state != RoadEntryState::Carrying;
  });
  // Example: a road still Opening or Starting picks kWaitStarting; a shorter probe delay wins, and
  // a negative one becomes zero.
  const DriverNanos base = starting ? kWaitStarting : kWaitIdle;
  if (s.probe_delay && *s.probe_delay <= base) return std::max(*s.probe_delay, DriverNanos::zero());
  return base;
}

// Stop never reaches here; the run loop ends on it first.
void handle_command(CarrierDriverState& s, DriverCommand command) {
  if (auto* e = std::get_if<RoadEventCommand>(&command)) {
    handle_road_event(s, e->event);
  } else if (auto* o = std::get_if<RoadOpened>(&command)) {
    road_opened(s, *o);
  } else if (auto* r = std::get_if<RoadReady>(&command)) {
    auto it = s.table.find(r->road_id);
    // Readiness is passed on only for a Carrying road; for any other state the command is dropped.
    if (it != s.table.end() && it->second.state == RoadEntryState::Carrying)
      s.adapter->road_opened_or_failed(r->road_id, false);
  } else if (auto* h = std::get_if<HopUpdate>(&command)) {
    s.pending_update = std::move(h->rows);
    (void)rebuild_table(s);
  }
}

bool rebuild_table(CarrierDriverState& s) {
  if (!s.pending_update) return false;
  // A RoadOpened command finds its entry by road id, and a rebuild renumbers ids, so the rebuild
  // waits until no road is Opening; the update stays pending and a later tick retries.
  if (std::any_of(s.table.begin(), s.table.end(),
                  [](const auto& kv) { return kv.second.state == RoadEntryState::Opening; }))
    return false;
  std::vector<HopEndpoint> update = std::move(*s.pending_update);
  s.pending_update.reset();

  std::optional<uint64_t> current;
  // The first row with state "current" whose rtt_tag is not 2 ends the search, and it counts only
  // if its id is inside the current list.
  if (auto snap = s.adapter->road_snapshot()) {
    for (const auto& r : snap->rows) {
      if (r.state != "current" || r.rtt_tag == 2) continue;
      if (r.road_id < s.endpoints.size()) current = r.road_id;
      break;
    }
  }
  // The current road goes first, taking id 0, then each update row not naming a road already
  // listed. Example: current is old row 3 (udp A) and the update is [tcp B, udp A, tcp B]; the new
  // list is [udp A, tcp B].
  std::vector<HopEndpoint> rows;
  if (current) rows.push_back(s.endpoints[*current]);
  for (auto& e : update) {
    const bool dup = std::any_of(rows.begin(), rows.end(),
                                 [&](const HopEndpoint& r) { return same_road(r, e); });
    if (!dup) rows.push_back(std::move(e));
  }
  std::vector<bool> taken(rows.size(), false);
  std::unordered_map<uint64_t, RoadEntry> table;
  // Each old index moves its entry to the first new row not yet taken that names the same road,
  // and entries with no match are closed. In the example above, old entry 3 becomes entry 0.
  for (uint64_t old = 0; old < s.endpoints.size(); ++old) {
    std::optional<uint64_t> to;
    for (uint64_t j = 0; j < rows.size() && !to; ++j)
      if (!taken[j] && same_road(s.endpoints[old], rows[j])) to = j;
    if (to) taken[*to] = true;
    auto it = s.table.find(old);
    if (it == s.table.end()) continue;
    if (to)
      table[*to] = std::move(it->second);
    else
      close_entry(it->second);
  }
  // Moved and closed entries hold no handle any more, so only entries whose id lay past the old
  // list are closed here.
  for (auto& [id, e] : s.table)
    if (e.handle) close_entry(e);  // entries past the old list's end
  s.table = std::move(table);
  s.endpoints = std::move(rows);
  s.adapter->replace_road_list(s.endpoints);
  return true;
}

void driver_step_tick(CarrierDriverState& s, DriverNanos elapsed) {
  (void)rebuild_table(s);
  WatchInputs in;
  // The snapshot step also posts a Quiet code whenever the device's quiet flag changes from what
  // was last seen.
  in.snapshot = [&s] {
    auto snap = s.adapter->road_snapshot();
    const bool quiet = snap && snap->quiet != 0;
    if (snap && s.quiet != quiet) {
      s.quiet = quiet;
      s.events->push(road_code(RoadCode::Quiet, quiet ? 1 : 0));
    }
    return snap;
  };
  in.endpoints = s.endpoints;
  in.relays = s.relays;
  in.persist_udp_mark = &s.persist_udp_mark;
  in.persist_place_sample = &s.persist_place_sample;
  driver_tick(s.watch, in, elapsed, false);
}

void road_poll(CarrierDriverState& s) {
  // Ids are copied first because a failed Starting road is erased while the loop runs.
  std::vector<uint64_t> ids;
  ids.reserve(s.table.size());
  for (const auto& kv : s.table) ids.push_back(kv.first);
  std::vector<device::RoadOutcome> outcomes;
  for (uint64_t id : ids) {
    auto it = s.table.find(id);
    RoadEntry& e = it->second;
    if (e.state == RoadEntryState::Opening) continue;
    const uint8_t status = e.handle->status();
    // Starting: a status below 2 waits, 2 is reported with the loopback address and becomes
    // Carrying, 3 records and reports the failure and removes the entry.
    if (e.state == RoadEntryState::Starting) {
      if (status < 2) continue;
      if (status == 2) {
        outcomes.push_back({id, e.handle->loopback_addr()});
        e.state = RoadEntryState::Carrying;
        e.reported_failure = false;
        continue;
      }
      record_open_failure(s, id, *e.handle);
      outcomes.push_back({id, std::nullopt});
      close_entry(e);
      s.table.erase(it);
      continue;
    }
    // A Carrying road's failure is told to the adapter only once, through `reported_failure`.
    if (status == 3 && !e.reported_failure) {
      s.adapter->road_opened_or_failed(id, true);
      e.reported_failure = true;
    }
  }
  // The outcomes of one pass go to the device in a single call.
  if (!outcomes.empty()) s.adapter->report_road_outcomes(outcomes);
}

void driver_probe_tick(CarrierDriverState& s) {
  s.probe_delay = s.adapter->probe_tick();
  s.probed = true;
}

void driver_shutdown(CarrierDriverState& s, DriverNanos elapsed) {
  WatchInputs in;
  in.endpoints = s.endpoints;
  in.relays = s.relays;
  in.persist_place_sample = &s.persist_place_sample;
  // A last watch tick, marked final, runs before the roads are detached and every handle is
  // closed.
  driver_tick(s.watch, in, elapsed, true);
  s.adapter->detach_roads();
  for (auto& kv : s.table) close_entry(kv.second);
  s.table.clear();
}

void record_open_failure(CarrierDriverState& s, uint64_t road_id, const RoadHandle& handle) {
  const auto failure = handle.failure();
  // Nothing is recorded when the handle holds no failure or the failure maps to no outcome.
  if (!failure) return;
  const auto outcome = open_failure_outcome(failure->first, failure->second);
  if (!outcome) return;
  note_road_outcome(s.seen, s.endpoints, driver_network_key(), road_id,
                    outcome_code(*outcome, failure->first), handle.peer_family(), unix_now_ms());
}

void run_qlink_driver(CarrierDriverState state, CommandReceiver receiver) {
  CarrierDriverState& s = state;
  const auto elapsed = [&s] { return std::chrono::steady_clock::now() - s.start; };
  for (;;) {
    const DriverNanos wait = driver_wait(s);
    // Each pass waits for at most one command, then takes all that are already queued without
    // waiting, so a burst is handled before one tick. A Stop ends the loop and leaves the commands
    // after it unhandled.
    Received r = receiver.recv_until(std::chrono::steady_clock::now() + wait);
    if (r.status == RecvStatus::Disconnected) break;
    if (r.status == RecvStatus::Command) {
      if (std::holds_alternative<Stop>(*r.command)) break;
      handle_command(s, std::move(*r.command));
      bool stop = false;
      for (;;) {
        Received more = receiver.try_recv();
        if (more.status != RecvStatus::Command) break;
        if (std::holds_alternative<Stop>(*more.command)) {
          stop = true;
          break;
        }
        handle_command(s, std::move(*more.command));
      }
      if (stop) break;
    }
    // These steps run on every pass, including one whose wait timed out without a command.
    driver_step_tick(s, elapsed());
    road_poll(s);
    driver_probe_tick(s);
  }
  // A Stop and the loss of every sender both end in the same shutdown.
  driver_shutdown(s, elapsed());
  // The state (and with it the driver's own sender) goes before the receiver.
  { CarrierDriverState gone = std::move(state); }
}

}  // namespace zq::carrier
