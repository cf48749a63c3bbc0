// The carrier driver's look at the exit path as a whole, at most once a second: the post-quantum
// gate and its watch, how long the path has been dead (the dead and recovered edges the agent
// reads from the shared WatchState), the path classification, and the place samples and the
// one-time UDP mark handed to the host's strategy memory.
//
// I/O contract: `driver_tick` takes the time (the driver's elapsed time) and the road snapshot
// from its caller through `WatchInputs`; it reads no clock. It writes the shared post-quantum
// byte and the WatchState (under its mutex, held only for the watch and classification), logs
// its four events and calls the hooks it is given on the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/socket_address.h"
#include "carrier/host_hooks.h"
#include "carrier/road_snapshot.h"
#include "device/roads/road_list.h"
#include "strategy/edge_watch.h"
#include "strategy/path_class.h"

namespace zq::carrier {

using WatchNanos = std::chrono::nanoseconds;

// bits 0..31 the round-trip ms of the road in use, 32..39 its endpoint class, 40..47 the tag.
inline constexpr uint8_t kPlaceTagSample = 0;
inline constexpr uint8_t kPlaceTagPqDead = 1;
inline constexpr uint8_t kPlaceTagNone = 2;
inline constexpr uint64_t place_sample(uint8_t tag, uint8_t cls = 0, uint32_t rtt_ms = 0) {
  return uint64_t{tag} << 40 | uint64_t{cls} << 32 | rtt_ms;
}
inline constexpr uint8_t place_sample_tag(uint64_t s) { return static_cast<uint8_t>(s >> 40); }

// Edge kinds in the edge log (low byte; the high byte is the at-handshake flag).
inline constexpr uint8_t kEdgePqFailed = 0;
inline constexpr uint8_t kEdgePqUnsupported = 1;
inline constexpr uint8_t kEdgeDead = 2;
inline constexpr uint8_t kEdgeRecovered = 4;

inline constexpr uint8_t kGateNone = 255;

struct WatchState {
  std::optional<uint64_t> last_tick_ms;
  std::optional<uint64_t> dead_a_ms;  // dead time after the path was healthy once
  std::optional<uint64_t> dead_b_ms;  // dead time before it ever was
  bool seen_healthy = false;
  bool dead_fired = false;
  bool pq_fired = false;
  std::deque<uint16_t> edge_log;
  std::array<uint8_t, 10> class_input{};
  strategy::PathClass class_result{};
  uint16_t probe = 0x0200;  // low byte state bits, high byte answer (2 = none)
  bool early_start = false;
  bool watch_active = true;
  bool watch_suspended = false;
  uint8_t spare = 0;
};

struct SharedWatch {
  std::mutex mu;
  WatchState state;
};

struct WatchConfig {
  bool udp_held = false;
  bool switch1 = false;
  bool switch2 = false;  // also arms the one-time UDP mark
};

struct PlaceSampleState {
  uint64_t sample = place_sample(kPlaceTagNone);
  std::optional<WatchNanos> since;
  uint8_t sampled_class = 0;
  std::optional<WatchNanos> last_report;
  WatchNanos min_hold = std::chrono::seconds(60);
  WatchNanos interval = std::chrono::seconds(600);
};

// The watch's part of the driver's state.
struct PathWatch {
  std::shared_ptr<std::atomic<uint8_t>> pq_flag = std::make_shared<std::atomic<uint8_t>>(0);
  std::shared_ptr<SharedWatch> watch = std::make_shared<SharedWatch>();
  strategy::EdgeWatch pq_watch;
  WatchConfig config;
  PlaceSampleState place;
  std::optional<WatchNanos> last_tick;
  uint8_t last_gate = kGateNone;
  bool udp_mark_fired = false;
};

struct WatchInputs {
  std::function<std::optional<RoadSnapshot>()> snapshot;
  std::span<const device::roads::HopEndpoint> endpoints;
  std::span<const SocketAddr> relays;
  const PersistUdpMark* persist_udp_mark = nullptr;
  const PersistPlaceSample* persist_place_sample = nullptr;
};

// The gate of a snapshot's post-quantum byte: off and on 0 open, pending 1, failed 2,
// unsupported 3; 255 for none.
uint8_t pq_gate(uint8_t pq_state);
std::string_view gate_name(uint8_t gate);

// The watch's words mapped onto the shared edge watch's sample.
strategy::EdgeSample edge_sample_of(uint64_t ms, uint8_t gate, const RoadSnapshot& snap,
                                    bool direct);

// Whether the roads in play are direct UDP: the current road's, or (unless held) every opening
// or candidate road's when there is at least one.
bool path_is_direct(const RoadSnapshot& snap, std::span<const device::roads::HopEndpoint> endpoints,
                    std::span<const SocketAddr> relays);

// Called after the driver's commands with final false (it runs at most once per whole second),
// and once at shutdown with final true (only the place sample's flush).
void driver_tick(PathWatch& w, const WatchInputs& in, WatchNanos elapsed, bool final);

}  // namespace zq::carrier
