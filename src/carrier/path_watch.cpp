/*
 * At most once a second, driver_tick turns the driver's road snapshot into path-watch edges, logs
 * and stored samples. It maps the snapshot's pq_state to a gate, runs the strategy edge watch and
 * publishes its packed result in pq_flag. Under the watch mutex, step_watch then advances two
 * dead-time counters, emits dead, recovered and pq edges into the edge log and recomputes the path
 * class. step_place keeps the place sample of the road in use. A final call only flushes a sample
 * already held long enough.
 */
#include "carrier/path_watch.h"

#include <algorithm>

#include "base/log.h"
#include "carrier/road_outcomes.h"
#include "service/reason_code.h"

namespace zq::carrier {

namespace {

constexpr const char* kPathWatchLog = "quor_qlink::runtime::driver";
constexpr uint64_t kMaxAddMs = 5000;
constexpr uint64_t kDeadBeforeHealthyMs = 30000;
constexpr uint64_t kDeadAfterHealthyMs = 120000;
constexpr uint64_t kEarlyStartMs = 10000;

const RoadSnapshotRow* current_row(const RoadSnapshot& s) {
  for (const auto& r : s.rows)
    if (r.state == "current") return &r;
  return nullptr;
}

const RoadSnapshotRow* current_row_with_rtt(const RoadSnapshot& s) {
  for (const auto& r : s.rows)
    if (r.state == "current" && r.rtt_tag != 2) return &r;
  return nullptr;
}

bool is_direct(uint64_t id, std::span<const device::roads::HopEndpoint> endpoints,
               std::span<const SocketAddr> relays) {
  // An id past the endpoint list is never direct; only endpoint class 0 counts.
  return id < endpoints.size() && endpoint_class(endpoints[id], relays) == 0;
}

void emit(WatchState& ws, uint8_t edge, bool flag) {
  if (edge == kEdgeRecovered) ws.probe = static_cast<uint16_t>((ws.probe & 0xff) | (2 << 8));
  const auto same = [edge](uint16_t e) {
    const uint8_t k = static_cast<uint8_t>(e);
    // Edges up to kEdgePqUnsupported form one group, so a new pq edge replaces any earlier pq
    // edge, while other edges replace only their own kind. Each entry keeps the edge in its low
    // byte and the flag in bit 8.
    const bool pq = edge <= kEdgePqUnsupported;
    return pq ? k <= kEdgePqUnsupported : k == edge;
  };
  ws.edge_log.erase(std::remove_if(ws.edge_log.begin(), ws.edge_log.end(), same),
                    ws.edge_log.end());
  ws.edge_log.push_back(static_cast<uint16_t>(edge | (flag ? 1 : 0) << 8));
}

uint64_t grow(const std::optional<uint64_t>& counter, bool quiet, uint64_t add) {
  // An absent counter starts at 0, not at add, and a quiet snapshot holds it still. For example,
  // counter 3000 with add 1000 gives 4000, or 3000 when quiet.
  return counter ? *counter + (quiet ? 0 : add) : 0;
}

struct PqEdge {
  bool unsupported = false;
  bool at_handshake = false;
};

struct WatchOutcome {
  std::optional<std::pair<uint8_t, bool>> edge;  // dead or recovered, with its flag
};

// The dead-time counters, the edges and the classification, under the mutex.
WatchOutcome step_watch(WatchState& ws, uint64_t ms, uint8_t gate, const RoadSnapshot& snap,
                        bool has_snapshot, const std::optional<PqEdge>& pq) {
  WatchOutcome out;
  const uint64_t add =
      ws.last_tick_ms ? std::min(ms > *ws.last_tick_ms ? ms - *ws.last_tick_ms : 0, kMaxAddMs) : 0;
  ws.last_tick_ms = ms;
  const bool notopen = gate != kGateNone && gate != 0;
  const bool held = has_snapshot && snap.held;
  const bool alert = has_snapshot && snap.alert;
  const bool quiet = has_snapshot && snap.quiet;
  const bool handshaken = has_snapshot && snap.handshaken;
  const bool has_current = has_snapshot && current_row(snap) != nullptr;
  // Bad means a gate other than open or none, a held snapshot, or no current row, which includes
  // having no snapshot.
  const bool bad = notopen || held || !has_current;
  const bool active = ws.watch_active && !ws.watch_suspended;
  if (!pq) {
    if (!bad && !alert) {
      ws.seen_healthy = true;
      ws.dead_a_ms.reset();
      ws.dead_b_ms.reset();
      // Recovered fires only after a dead or pq edge, and clears both flags so a later failure can
      // fire again.
      if (ws.dead_fired || ws.pq_fired) {
        ws.dead_fired = ws.pq_fired = false;
        emit(ws, kEdgeRecovered, false);
        out.edge = {kEdgeRecovered, false};
      }
    } else {
      bool done = false;
      if (!ws.seen_healthy) {
        // Before the path was ever healthy, dead_b counts only while the watch is active and not
        // suspended. It fires at kDeadBeforeHealthyMs, and when the gate is not open it fires only
        // if the snapshot is also held.
        ws.dead_b_ms = active ? std::optional(grow(ws.dead_b_ms, quiet, add)) : std::nullopt;
        if (ws.dead_b_ms && *ws.dead_b_ms >= kDeadBeforeHealthyMs && !ws.dead_fired &&
            (notopen ? held : true)) {
          ws.dead_fired = true;
          emit(ws, kEdgeDead, !handshaken);
          out.edge = {kEdgeDead, !handshaken};
          done = true;
        }
      }
      if (!done) {
        // Otherwise dead_a counts while held or alerting and fires at kDeadAfterHealthyMs. Its
        // flag can be set only before the path has been healthy.
        if ((!held && !alert) || !active) {
          ws.dead_a_ms.reset();
        } else {
          ws.dead_a_ms = grow(ws.dead_a_ms, quiet, add);
          if (*ws.dead_a_ms >= kDeadAfterHealthyMs && !ws.dead_fired) {
            ws.dead_fired = true;
            const bool flag = !ws.seen_healthy && !handshaken;
            emit(ws, kEdgeDead, flag);
            out.edge = {kEdgeDead, flag};
          }
        }
      }
    }
  } else {
    // A pq edge takes the place of the counter work for this tick. pq_fired, which arms a later
    // recovered edge, is set only when the edge is not at handshake.
    emit(ws, pq->unsupported ? kEdgePqUnsupported : kEdgePqFailed, pq->at_handshake);
    if (!pq->at_handshake) ws.pq_fired = true;
  }
  const uint8_t answer = static_cast<uint8_t>(ws.probe >> 8);
  if (!bad && answer != 2 && (ws.probe & 6) == 4)
    ws.probe = static_cast<uint16_t>((ws.probe & 0xff) | (2 << 8));
  const bool stream_road =
      has_snapshot && (snap.current_kind == 1 || snap.current_kind == 3 || snap.current_kind == 4);
  ws.class_input = {static_cast<uint8_t>(ws.watch_active),
                    static_cast<uint8_t>(!bad),
                    static_cast<uint8_t>(held),
                    static_cast<uint8_t>(notopen),
                    static_cast<uint8_t>(ws.seen_healthy),
                    static_cast<uint8_t>(stream_road),
                    static_cast<uint8_t>(ms < kEarlyStartMs && ws.early_start),
                    ws.spare,
                    static_cast<uint8_t>(ws.probe),
                    static_cast<uint8_t>(ws.probe >> 8)};
  ws.class_result = strategy::classify_path(strategy::path_observation_from_bytes(ws.class_input));
  return out;
}

// The sample of the road in use, handed over after a hold and then at an interval.
void step_place(PathWatch& w, const WatchInputs& in, WatchNanos now, uint8_t gate,
                const std::optional<RoadSnapshot>& snap) {
  if (!in.persist_place_sample || !*in.persist_place_sample) return;
  auto& p = w.place;
  if (!snap || snap->quiet || (gate != kGateNone && gate != 0)) {
    p.since.reset();
    return;
  }
  const RoadSnapshotRow* row = current_row_with_rtt(*snap);
  if (!row || row->road_id >= in.endpoints.size()) {
    p.since.reset();
    return;
  }
  const uint8_t cls = endpoint_class(in.endpoints[row->road_id], in.relays);
  if (!p.since || cls != p.sampled_class) {
    p.since = now;
    p.sampled_class = cls;
    p.last_report.reset();
  }
  // Only rtt_tag 1 produces a sample; other rows keep the hold running without reporting.
  if (row->rtt_tag != 1) return;
  p.sample = place_sample(kPlaceTagSample, cls, row->rtt_ms);
  const bool due =
      p.last_report ? now - *p.last_report >= p.interval : now - *p.since >= p.min_hold;
  if (!due) return;
  p.last_report = now;
  (*in.persist_place_sample)(p.sample);
}

}  // namespace

uint8_t pq_gate(uint8_t pq_state) {
  switch (pq_state) {
    // pq_state 0 and 2 both count as open; unknown states give kGateNone.
    case 0:
    case 2:
      return 0;
    case 1:
      return 1;
    case 3:
      return 3;
    case 4:
      return 2;
    default:
      return kGateNone;
  }
}

std::string_view gate_name(uint8_t gate) {
  switch (gate) {
    case 0:
      return "open";
    case 1:
      return "pending";
    case 2:
      return "failed";
    case 3:
      return "unsupported";
    default:
      return "none";
  }
}

strategy::EdgeSample edge_sample_of(uint64_t ms, uint8_t gate, const RoadSnapshot& snap,
                                    bool direct) {
  strategy::EdgeSample s;
  s.now_ms = ms;
  s.kind = gate;
  s.counting = snap.recent;
  s.hold_a = snap.held;
  s.at_handshake = direct;
  s.hold_b = snap.long_silent;
  return s;
}

bool path_is_direct(const RoadSnapshot& snap, std::span<const device::roads::HopEndpoint> endpoints,
                    std::span<const SocketAddr> relays) {
  if (const RoadSnapshotRow* cur = current_row(snap))
    return is_direct(cur->road_id, endpoints, relays);
  // With no current row, a held snapshot is not direct. Otherwise every opening or candidate row
  // must be direct, and having none is not direct.
  if (snap.held) return false;
  bool any = false;
  for (const auto& r : snap.rows) {
    if (r.state != "opening" && r.state != "candidate") continue;
    any = true;
    if (!is_direct(r.road_id, endpoints, relays)) return false;
  }
  return any;
}

void driver_tick(PathWatch& w, const WatchInputs& in, WatchNanos elapsed, bool final) {
  if (final) {
    // A held sample is persisted if the hold has lasted min_hold and its tag is not kPlaceTagNone;
    // the hold is cleared either way.
    if (w.place.since && elapsed - *w.place.since >= w.place.min_hold &&
        place_sample_tag(w.place.sample) != kPlaceTagNone && in.persist_place_sample &&
        *in.persist_place_sample)
      (*in.persist_place_sample)(w.place.sample);
    w.place.since.reset();
    return;
  }
  // Runs at most once per second of elapsed time; the first call always runs.
  if (w.last_tick && elapsed - *w.last_tick < std::chrono::seconds(1)) return;
  w.last_tick = elapsed;

  const std::optional<RoadSnapshot> snap = in.snapshot ? in.snapshot() : std::nullopt;
  const uint8_t gate = snap ? pq_gate(snap->pq_state) : kGateNone;
  const auto ms_count = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const uint64_t ms = ms_count < 0 ? 0 : static_cast<uint64_t>(ms_count);
  // Without a snapshot an empty RoadSnapshot is passed, with has_snapshot false.
  const RoadSnapshot empty{};
  const RoadSnapshot& view = snap ? *snap : empty;
  strategy::EdgeSample sample = edge_sample_of(ms, gate, view, false);
  if (snap) sample.at_handshake = path_is_direct(*snap, in.endpoints, in.relays);
  const auto r = strategy::edge_watch_step(w.pq_watch, w.config.udp_held, w.config.switch1,
                                           w.config.switch2, sample);
  const auto packed = strategy::pack_edge_result(r);
  // A packed[0] of 2 means no result and publishes flag 0. Otherwise the flag holds packed[1] at
  // bit 3, packed[0] at bit 2 and the low two bits of packed[2].
  const bool none = packed[0] == 2;
  const uint8_t flag =
      none ? 0 : static_cast<uint8_t>(packed[1] << 3 | packed[0] << 2 | (packed[2] & 3));
  w.pq_flag->exchange(flag);

  // Logged only when the gate changes to something other than none. last_gate also records none,
  // so a gate seen again after none is logged again.
  if (gate != kGateNone && gate != w.last_gate)
    log::write(log::Level::Info, kPathWatchLog, fmt::format("qlink: pq gate={}", gate_name(gate)));
  w.last_gate = gate;

  // Fires at most once per PathWatch, when switch2 is set and pq_state is 2.
  if (snap && w.config.switch2 && !w.udp_mark_fired && snap->pq_state == 2) {
    w.udp_mark_fired = true;
    if (in.persist_udp_mark && *in.persist_udp_mark) (*in.persist_udp_mark)(3600, 0);
  }

  std::optional<PqEdge> pq;
  const uint8_t edge = none ? 0 : packed[3];
  // A pq edge exists only with a gate and a nonzero edge; gate 3 marks it unsupported and edge 1
  // at handshake.
  if (gate != kGateNone && edge != 0) pq = PqEdge{gate == 3, edge == 1};

  WatchOutcome out;
  {
    std::lock_guard g(w.watch->mu);
    out = step_watch(w.watch->state, ms, gate, view, snap.has_value(), pq);
  }
  if (out.edge && out.edge->first == kEdgeDead)
    log::write(log::Level::Info, kPathWatchLog,
               fmt::format("qlink: watch edge=dead at_handshake={}", out.edge->second));
  if (out.edge && out.edge->first == kEdgeRecovered)
    log::write(log::Level::Info, kPathWatchLog, "qlink: watch edge=recovered");
  if (pq) {
    const auto code =
        pq->unsupported ? service::ReasonCode::NePqUnsupported : service::ReasonCode::NePqFailed;
    log::write(log::Level::Warn, kPathWatchLog,
               fmt::format("qlink: pq stalled code={} forwarder={}", service::reason_code_str(code),
                           pq->at_handshake));
    if (edge == 2 && in.persist_place_sample && *in.persist_place_sample)
      (*in.persist_place_sample)(place_sample(kPlaceTagPqDead));
  }
  step_place(w, in, elapsed, gate, snap);
}

}  // namespace zq::carrier
