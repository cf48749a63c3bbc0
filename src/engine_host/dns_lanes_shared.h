// The DNS lanes of one engine host, shared by the resolver's threads: the lane settings, the
// counters, the router's socket mark, the in-flight gate of DNS-over-HTTPS exchanges and the ring
// of the last race outcomes. The decisions themselves are the engine's (`engine/dns_lanes.h`),
// which keeps no lock; this is where the threads meet.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dns_lanes.h"

namespace zq::engine_host {

// Counters for status and tests; written by the resolver.
struct LaneCounters {
  std::atomic<uint64_t> races{0};
  std::atomic<uint64_t> lanes_started{0};
  std::atomic<uint64_t> lanes_won{0};
  std::atomic<uint64_t> races_failed{0};
  std::atomic<uint64_t> non_public_dropped{0};
};

inline constexpr uint32_t kMaxLaneExchanges = 4;

// Created once per engine host.
struct DnsLanes {
  explicit DnsLanes(engine::LaneSettings s)
      : settings(std::make_shared<const engine::LaneSettings>(std::move(s))) {}
  DnsLanes(const DnsLanes&) = delete;
  DnsLanes& operator=(const DnsLanes&) = delete;

  const std::shared_ptr<const engine::LaneSettings> settings;
  LaneCounters counters;
  // The router's socket mark (0: none), attached by the host before the resolver starts; every
  // socket the resolver opens carries it.
  std::atomic<uint32_t> mark{0};

  // The in-flight gate: at most kMaxLaneExchanges DNS-over-HTTPS exchanges at a time. The
  // resolver counts under `gate_mu` and waits on `gate_cv`; `gate_high` keeps the highest count.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  uint32_t gate_count = 0;
  uint32_t gate_high = 0;

  mutable std::mutex ring_mu;
  engine::OutcomeRing ring;
};

std::shared_ptr<DnsLanes> new_dns_lanes();
std::shared_ptr<DnsLanes> new_dns_lanes(engine::LaneSettings settings);

void add_outcome_line(DnsLanes& lanes, std::string line);
std::vector<std::string> outcome_lines(const DnsLanes& lanes);

// Ends the race and files its outcome line, if any, in the host's ring.
engine::RaceResult finish_lane_race(DnsLanes& lanes, engine::LaneRace& race, bool record,
                                    engine::EngineTime now);

}  // namespace zq::engine_host
