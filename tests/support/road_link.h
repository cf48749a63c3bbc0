// A simulated link for one peer's road set, in simulated time: minutes of road scheduling run in
// milliseconds of test time.
//
// Each road has a path to a simulated peer, declared as a `RoadPath` (one-way delay, loss each
// way, a blackhole switch, a policer that passes only handshakes, and for stream roads an
// opening delay or a failing open). The link
// stands in for the road I/O layer: it drains the set's actions and turns them into what the
// real layer reports back:
// - open: a udp or transit road opens at once; a stream road reports open (or failed) after its
//   opening delay, as the carrier runtime would;
// - resend: a handshake initiation goes out on the road; when the path carries both ways the
//   peer answers and a `handshake` signal with the handshake's round trip arrives;
// - challenge: a path challenge; its answer arrives as a `probe_reply` carrying the send time;
// - duplicate: the application's data is also copied onto that road until the window ends;
// - close: everything still in flight on that road is dropped.
// The peer answers every data datagram it receives with data, which arrives as `confirmed`.
//
// The application sends data at a fixed interval while `data_interval` is set; the link routes it
// the way the device's send path does (current road, else the trial road, else the best open
// candidate) and runs the little of the tunnel coupling the scheduler relies on: the idle gate's
// activity clock, the deferred re-evaluation (at most once a second while exhausted or gated),
// and the search's waiting clock. A 250 ms tick runs the step and asks whether a liveness probe
// is due, as the device tick does. The session is taken as usable throughout.
//
// A road's path is the device-wide link's description (LinkConfig of sim_link.h: its delay, loss
// and blackhole) with what only roads have, and losses are drawn the way that link draws them,
// so the two links cannot drift apart.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"
#include "support/sim_link.h"

namespace zq::device::testing {

namespace sim_roads = zq::device::roads;

// delay: one way; loss: each way, per datagram; blackhole: nothing crosses either way.
struct RoadPath : LinkConfig {
  RoadPath() { delay = std::chrono::milliseconds(20); }
  std::chrono::nanoseconds open_delay{std::chrono::milliseconds(150)};  // stream roads only
  bool open_fails = false;  // the runtime cannot open the road (stream roads)
  // A policer: handshakes cross, data and challenges are dropped.
  bool data_blocked = false;
};

class RoadLink {
 public:
  using Nanos = std::chrono::nanoseconds;

  struct Logged {
    Nanos at;
    sim_roads::RoadAction action;
  };
  struct Switch {
    Nanos at;
    std::string trigger;
    std::string result;
  };

  RoadLink(sim_roads::RoadSet& set, uint64_t seed) : set_(set), random_(seed) {
    paths_.resize(set.road_count);
    drain();
  }

  RoadPath& path(size_t road) { return paths_.at(road); }
  Nanos now() const { return now_; }
  // Application data every `interval`; none stops it.
  void set_data_interval(std::optional<Nanos> interval) {
    data_interval_ = interval;
    if (interval) next_data_ = now_;
  }

  void run_until(Nanos end) {
    while (true) {
      Nanos next = next_tick_;
      if (data_interval_) next = std::min(next, next_data_);
      if (!events_.empty()) next = std::min(next, events_.begin()->first.at);
      if (next > end) break;
      now_ = next;
      if (!events_.empty() && events_.begin()->first.at == now_) {
        Event e = events_.begin()->second;
        events_.erase(events_.begin());
        deliver(e);
      } else if (data_interval_ && next_data_ == now_) {
        send_data();
        next_data_ = now_ + *data_interval_;
      } else {
        tick();
        next_tick_ = now_ + std::chrono::milliseconds(250);
      }
      drain();
    }
    now_ = end;
  }
  void run_for(Nanos d) { run_until(now_ + d); }

  // The runtime reports road r failed (its connection broke).
  void fail_road(size_t r) {
    sim_roads::on_road_failed(set_, now_, r);
    sim_roads::road_scheduler_step(set_, now_);
    drain();
  }

  std::optional<size_t> current() const {
    if (!set_.current) return std::nullopt;
    return *set_.current;
  }
  const std::vector<Logged>& actions() const { return log_; }
  const std::vector<Switch>& switches() const { return switches_; }
  const std::vector<Nanos>& probes() const { return probes_; }
  std::vector<Logged> actions_of(sim_roads::ActionKind kind) const {
    std::vector<Logged> out;
    for (const Logged& l : log_) {
      if (l.action.kind == kind) out.push_back(l);
    }
    return out;
  }
  // When road r last became current, if it did.
  std::optional<Nanos> became_current(size_t r) const {
    std::optional<Nanos> at;
    for (const Logged& l : log_) {
      if (l.action.kind == sim_roads::ActionKind::Current && l.action.road == r) at = l.at;
    }
    return at;
  }

 private:
  enum class What : uint8_t { Opened, OpenFailed, Signal, ArrivesAtPeer };
  struct Key {
    Nanos at;
    uint64_t seq;
    bool operator<(const Key& o) const { return std::tie(at, seq) < std::tie(o.at, o.seq); }
  };
  struct Event {
    What what;
    size_t road;
    uint64_t generation;
    sim_roads::RoadSignal signal = sim_roads::RoadSignal::Packet;
    std::optional<Nanos> sent;  // probe send time or the handshake's start
  };

  void schedule(Nanos at, Event e) { events_.emplace(Key{at, seq_++}, e); }

  bool crosses(size_t r, bool data) {
    const RoadPath& p = paths_[r];
    if (!p.blackhole && data && p.data_blocked) return false;
    return !random_loss(p, random_);
  }

  // A datagram leaves on road r; if it crosses, the peer answers with `answer` over the road.
  void send_on(size_t r, sim_roads::RoadSignal answer, std::optional<Nanos> sent) {
    if (!crosses(r, answer != sim_roads::RoadSignal::Handshake)) return;
    schedule(now_ + paths_[r].delay, Event{What::ArrivesAtPeer, r, generation_[r], answer, sent});
  }

  void deliver(const Event& e) {
    if (e.generation != generation_[e.road]) return;  // the road was closed meanwhile
    switch (e.what) {
      case What::Opened:
        sim_roads::on_road_opened(set_, now_, e.road);
        return;
      case What::OpenFailed:
        sim_roads::on_road_failed(set_, now_, e.road);
        sim_roads::road_scheduler_step(set_, now_);
        return;
      case What::ArrivesAtPeer:
        if (!crosses(e.road, e.signal != sim_roads::RoadSignal::Handshake)) return;
        schedule(now_ + paths_[e.road].delay,
                 Event{What::Signal, e.road, e.generation, e.signal, e.sent});
        return;
      case What::Signal:
        if (e.signal == sim_roads::RoadSignal::Handshake && e.sent) {
          set_.handshake_rtt = now_ - *e.sent;
        }
        if (e.signal == sim_roads::RoadSignal::ProbeReply && e.road < set_.road_count) {
          set_.road(static_cast<sim_roads::RoadIndex>(e.road)).probe_sent = e.sent;
        }
        sim_roads::on_road_signal(set_, now_, e.road, e.signal);
        return;
    }
  }

  void drain() {
    while (!set_.actions.empty()) {
      std::vector<sim_roads::RoadAction> batch;
      batch.swap(set_.actions);
      for (const sim_roads::RoadAction& a : batch) {
        log_.push_back(Logged{now_, a});
        act(a);
      }
    }
    while (!set_.switch_log.empty()) {
      const auto& s = set_.switch_log.front();
      switches_.push_back(Switch{now_, std::string(s.trigger), std::string(s.result)});
      set_.switch_log.pop_front();
    }
  }

  void act(const sim_roads::RoadAction& a) {
    using sim_roads::ActionKind;
    const size_t r = a.road;
    const bool road_action = a.kind != ActionKind::Exhausted && a.kind != ActionKind::UdpPoliced &&
                             a.kind != ActionKind::UdpFamily;
    if (road_action && r >= set_.road_count) return;
    switch (a.kind) {
      case ActionKind::Open: {
        ++generation_[r];
        const sim_roads::Road& road = set_.road(static_cast<sim_roads::RoadIndex>(r));
        if (!road.is_stream()) {
          sim_roads::on_road_opened(set_, now_, r);
        } else {
          schedule(now_ + paths_[r].open_delay,
                   Event{paths_[r].open_fails ? What::OpenFailed : What::Opened, r, generation_[r],
                         sim_roads::RoadSignal::Packet, std::nullopt});
        }
        return;
      }
      case ActionKind::Close:
        ++generation_[r];
        duplicate_until_.erase(r);
        return;
      case ActionKind::Resend:
        initiation_on(r);
        return;
      case ActionKind::Challenge:
        sim_roads::add_sends(set_, now_, 1);
        send_on(r, sim_roads::RoadSignal::ProbeReply, now_);
        return;
      case ActionKind::Kick:
        sim_roads::add_sends(set_, now_, 1);
        return;
      case ActionKind::Duplicate:
        duplicate_until_[r] = a.time;
        return;
      default:
        return;
    }
  }

  void initiation_on(size_t r) {
    sim_roads::Road& road = set_.road(static_cast<sim_roads::RoadIndex>(r));
    if (!set_.current || !set_.usable_session) {
      if (!road.pending_since) road.pending_since = now_;
    }
    sim_roads::add_sends(set_, now_, 1);
    send_on(r, sim_roads::RoadSignal::Handshake, now_);
  }

  // The send path's road: current, else the trial road once a candidate, else the best open
  // candidate of the search.
  std::optional<size_t> primary() const {
    if (set_.current) return *set_.current;
    if (set_.trial) {
      if (set_.road(set_.trial->road).state == sim_roads::RoadState::Candidate) {
        return set_.trial->road;
      }
      return std::nullopt;
    }
    auto best = sim_roads::best_open_candidate(set_);
    if (best) return *best;
    return std::nullopt;
  }

  void outgoing_data() {
    set_.last_activity = now_;
    set_.last_outgoing = now_;
    const uint8_t deferred = set_.reeval_pending;
    set_.reeval_pending = 0;
    if (deferred == 1) sim_roads::start_failover(set_, now_, {.forced = true});
    if (deferred == 2) sim_roads::clear_probe_marks_and_promote(set_, now_);
    if (!(set_.gated || set_.exhausted)) return;
    if (now_ < set_.last_reeval + std::chrono::seconds(1)) return;
    set_.last_reeval = now_;
    if (set_.search) {
      if (!sim_roads::pick_candidate_road(set_, now_, sim_roads::PickMode::Search)) {
        clear_idle_tried_marks();
      }
      if (!set_.current) sim_roads::promote_candidate(set_, now_, {});
      return;
    }
    if (!set_.failover) clear_idle_tried_marks();
    if (!set_.current && !set_.failover) sim_roads::clear_probe_marks_and_promote(set_, now_);
  }

  void clear_idle_tried_marks() {
    for (sim_roads::Road& r : set_.road_span()) {
      if (!r.in_use()) r.tried = false;
    }
  }

  void send_data() {
    outgoing_data();
    if (set_.search && !set_.exhausted && !set_.search->waiting_since) {
      set_.search->waiting_since = now_;
    }
    sim_roads::road_scheduler_step(set_, now_);
    auto h = primary();
    std::vector<size_t> roads;
    if (h) roads.push_back(*h);
    for (auto it = duplicate_until_.begin(); it != duplicate_until_.end();) {
      if (now_ >= it->second) {
        it = duplicate_until_.erase(it);
        continue;
      }
      if (!h || it->first != *h) roads.push_back(it->first);
      ++it;
    }
    sim_roads::add_sends(set_, now_, roads.empty() ? 0 : roads.size());
    for (size_t r : roads) {
      sim_roads::Road& road = set_.road(static_cast<sim_roads::RoadIndex>(r));
      road.last_tx = now_;
      if (!road.pending_since) road.pending_since = now_;
      ++road.sent_count;
      send_on(r, sim_roads::RoadSignal::Confirmed, std::nullopt);
    }
  }

  void tick() {
    sim_roads::road_scheduler_step(set_, now_);
    if (sim_roads::liveness_probe_due(set_, now_, {.with_session = set_.usable_session}))
      probes_.push_back(now_);
  }

  sim_roads::RoadSet& set_;
  SimRandom random_;
  std::vector<RoadPath> paths_;
  std::map<Key, Event> events_;
  std::map<size_t, Nanos> duplicate_until_;
  std::array<uint64_t, sim_roads::kMaxRoads> generation_{};
  uint64_t seq_ = 0;
  Nanos now_{0};
  Nanos next_tick_{0};
  std::optional<Nanos> data_interval_;
  Nanos next_data_{0};
  std::vector<Logged> log_;
  std::vector<Switch> switches_;
  std::vector<Nanos> probes_;
};

}  // namespace zq::device::testing
