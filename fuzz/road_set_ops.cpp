// zq-fuzz: device
// A road set of up to 8 roads driven by an arbitrary sequence of steps, signals, open and failed
// reports, session changes, sends and time advances (road indexes may lie beyond the list).
// After every operation the set must hold together: at most one current road and it is in
// state current, at most two roads draining, every index in the tried list, the trial and the
// left record names a road, and every queued road action names an existing road.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device/roads/road_failover.h"
#include "device/roads/road_search.h"
#include "device/roads/road_set.h"
#include "device/roads/road_signals.h"
#include "device/roads/road_step.h"

namespace {

using namespace zq::device::roads;
using std::chrono::milliseconds;
using std::chrono::seconds;
using zq::IpAddress;
using zq::SocketAddr;

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | byte();
    return v;
  }
};

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "road set invariant broken: %s\n", what);
  std::abort();
}

void check(const RoadSet& s) {
  size_t current = 0, draining = 0;
  for (size_t i = 0; i < s.road_count; ++i) {
    const Road& r = s.roads[i];
    if (r.state == RoadState::Current) {
      ++current;
      if (!s.current || *s.current != i) broken("a road in state current is not the current road");
    }
    if (r.state == RoadState::Draining) ++draining;
  }
  if (current > 1) broken("two current roads");
  if (s.current) {
    if (!s.valid(*s.current)) broken("current names no road");
    if (s.road(*s.current).state != RoadState::Current) broken("current road not in state current");
  }
  if (draining > 2) broken("more than two roads draining");
  if (s.search) {
    for (RoadIndex r : s.search->tried) {
      if (!s.valid(r)) broken("tried list names no road");
    }
  }
  if (s.trial && !s.valid(s.trial->road)) broken("trial names no road");
  if (s.left.left_at && !s.valid(s.left.road)) broken("left names no road");
  for (const RoadAction& a : s.actions) {
    const bool names_road = a.kind != ActionKind::Exhausted && a.kind != ActionKind::UdpPoliced &&
                            a.kind != ActionKind::UdpFamily;
    if (names_road && !s.valid(a.road)) broken("action names no road");
  }
}

RoadSpec spec_from(uint8_t b, uint8_t i) {
  RoadSpec s;
  s.kind = static_cast<RoadKind>(b % 5);
  s.relay = (b & 0x08) != 0;
  s.id = i;
  const bool v6 = (b & 0x10) != 0;
  // Two peer IPs, so that udp and tcp roads sometimes share one.
  uint8_t ip[16] = {static_cast<uint8_t>(v6 ? 0x20 : 198), 0, 0,
                    static_cast<uint8_t>((b & 0x20) ? 1 : 2)};
  const auto port = static_cast<uint16_t>(1000 + i);
  s.address = v6 ? SocketAddr::v6(IpAddress::v6_from_bytes(ip), port)
                 : SocketAddr::v4(IpAddress::v4_from_bytes(ip), port);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t head = in.byte();
  const uint8_t n = head % 9;
  RoadSpec specs[kMaxRoads];
  for (uint8_t i = 0; i < n; ++i) specs[i] = spec_from(in.byte(), i);
  RoadSetOptions o;
  o.challenge_capable = (head & 0x10) != 0;
  if (head & 0x20) {
    o.policed_until = seconds(in.byte());
    o.policed_repeat_until = seconds(in.byte()) * 400;
  }
  o.seed = in.u64();
  RoadSet s = create_road_set(std::span<const RoadSpec>(specs, n), o);
  check(s);

  Nanos now{0};
  for (int ops = 0; in.left > 0 && ops < 4096; ++ops) {
    const uint8_t op = in.byte();
    const uint8_t arg = in.byte();
    const size_t road = arg % 11;  // beyond the list now and then
    switch (op % 16) {
      case 0:
        now = sat_add(now, milliseconds(arg) * 10);
        break;
      case 1:
        now = sat_add(now, seconds(arg) * 4);
        break;
      case 2:
        road_scheduler_step(s, now);
        break;
      case 3:
        if (arg & 0x80) s.handshake_rtt = milliseconds(arg & 0x7F);
        on_road_signal(s, now, road, static_cast<RoadSignal>(in.byte() % 5));
        break;
      case 4:
        on_road_opened(s, now, road);
        break;
      case 5:
        on_road_failed(s, now, road);
        road_scheduler_step(s, now);
        break;
      case 6:
        current_road_failing(s, now, road);
        break;
      case 7:
        // What the sync with the tunnel writes.
        s.usable_session = arg & 1;
        s.initiation_pending = arg & 2;
        s.session_blocked = arg & 4;
        if (arg & 4) s.session_blocked_seen = true;
        if ((arg & 5) == 1) s.session_blocked_seen = false;
        s.blocked_at_send = arg & 8;
        s.challenge_capable = arg & 16;
        s.strict_liveness = arg & 32;
        if (arg & 64) s.failover_request = true;
        break;
      case 8:
        // A send routed through a road, as the send path records it.
        s.last_activity = now;
        s.last_outgoing = now;
        if (s.valid(road)) {
          Road& r = s.road(static_cast<RoadIndex>(road));
          r.last_tx = now;
          if (!r.pending_since) r.pending_since = now;
          ++r.sent_count;
        }
        add_sends(s, now, 1 + arg % 4);
        if (s.search && !s.exhausted && !s.search->waiting_since) s.search->waiting_since = now;
        road_scheduler_step(s, now);
        break;
      case 9:
        s.actions.clear();
        s.switch_log.clear();
        s.hold_reasons.clear();
        break;
      case 10:
        (void)liveness_probe_due(s, now, ProbeKind{.with_session = (arg & 1) != 0});
        break;
      case 11:
        if (arg & 1) {
          clear_exhaustion(s);
        } else {
          cancel_repair(s);
        }
        break;
      case 12:
        if (s.valid(road)) {
          s.road(static_cast<RoadIndex>(road)).probe_sent =
              sat_sub(now, milliseconds(in.byte()) * 4);
        }
        on_road_signal(s, now, road, RoadSignal::ProbeReply);
        break;
      case 13:
        if (s.valid(road)) s.road(static_cast<RoadIndex>(road)).loss = (arg & 0x0F) / 15.0;
        break;
      case 14:
        s.reeval_pending = arg % 3;
        if (arg & 0x80) clear_probe_marks_and_promote(s, now);
        break;
      case 15:
        (void)sends_in_window(s, now, milliseconds(arg) * 20);
        (void)best_open_candidate(s);
        (void)pick_candidate_road(s, now, static_cast<PickMode>(arg % 4), arg >> 4);
        break;
    }
    check(s);
  }
  return 0;
}
