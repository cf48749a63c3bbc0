// The carrier runtime's driver ("quor-qlink"): the one thread that owns the road table. It takes
// the road sets' events, the results of its own opens, hop updates and stop from the command
// channel, opens the stream roads the scheduler asks for, follows each road's handle until its
// loopback address can be reported, files failed opens in the road outcome ring, pumps the
// scheduler's probe tick and runs the path watch.
//
// The loop, one turn: wait for a command (20 ms while a road is not carrying, else 250 ms, or
// the probe tick's shorter delay; no wait before the first probe tick), handle it and every
// command already queued, then exactly one tick (a pending hop update, the path watch), the
// road poll and the probe tick. The steps are public so that tests turn the loop by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "carrier/command_channel.h"
#include "carrier/driver_adapter.h"
#include "carrier/host_hooks.h"
#include "carrier/path_watch.h"
#include "carrier/road_event_queue.h"
#include "carrier/road_opener.h"
#include "carrier/road_outcomes.h"

namespace zq::carrier {

using DriverNanos = std::chrono::nanoseconds;

inline constexpr DriverNanos kWaitIdle = std::chrono::milliseconds(250);
inline constexpr DriverNanos kWaitStarting = std::chrono::milliseconds(20);

enum class RoadEntryState : uint8_t { Opening = 0, Starting = 1, Carrying = 2 };

struct RoadEntry {
  RoadEntryState state = RoadEntryState::Opening;
  bool reported_failure = false;
  std::unique_ptr<RoadHandle> handle;  // none while Opening
};

struct CarrierDriverState {
  CommandSender sender;
  std::vector<HopEndpoint> endpoints;  // a road's id is its index here
  std::vector<SocketAddr> relays;
  std::optional<std::vector<HopEndpoint>> pending_update;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::unordered_map<uint64_t, RoadEntry> table;
  std::shared_ptr<DriverAdapter> adapter;
  std::shared_ptr<const RoadDialOptions> dial;
  std::shared_ptr<CdnAddressCache> cdn_cache = std::make_shared<CdnAddressCache>();
  std::shared_ptr<RoadOpener> opener = std::make_shared<RefusingRoadOpener>();
  std::shared_ptr<std::atomic<uint8_t>> current_class = std::make_shared<std::atomic<uint8_t>>(255);
  PathWatch watch;
  SeenOutcomes seen;
  PersistUdpMark persist_udp_mark;
  PersistIpv6Verdict persist_ipv6_verdict;
  PersistPlaceSample persist_place_sample;
  // The road-event codes for the runtime's owner, and the roads' quiet flag as last queued.
  std::shared_ptr<RoadEventQueue> events = std::make_shared<RoadEventQueue>();
  std::optional<bool> quiet;
  // The probe tick's last answer; none until the first probe tick ran.
  bool probed = false;
  std::optional<DriverNanos> probe_delay;
};

// How long the next receive may wait.
DriverNanos driver_wait(const CarrierDriverState& s);
// Every command but Stop (which the loop handles).
void handle_command(CarrierDriverState& s, DriverCommand command);
// Applies the pending hop update unless an open is still under way; true when it was applied.
bool rebuild_table(CarrierDriverState& s);
// The tick after a burst of commands: the pending update, then the path watch.
void driver_step_tick(CarrierDriverState& s, DriverNanos elapsed);
void road_poll(CarrierDriverState& s);
void driver_probe_tick(CarrierDriverState& s);
// The watch's final flush, the roads detached, every handle closed.
void driver_shutdown(CarrierDriverState& s, DriverNanos elapsed);

// Records the failure a road's handle reports, by the failure table.
void record_open_failure(CarrierDriverState& s, uint64_t road_id, const RoadHandle& handle);

// The thread body; returns after Stop, or once every sender is gone.
void run_qlink_driver(CarrierDriverState state, CommandReceiver receiver);

}  // namespace zq::carrier
