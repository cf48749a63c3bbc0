/*
 * Holds the lane settings and the outcome ring shared between resolutions. The ring is touched
 * only under `ring_mu`. `finish_lane_race` adds a finished race's outcome line to the ring, so
 * concurrent resolutions can append and read lines without stepping on each other.
 */
#include "engine_host/dns_lanes_shared.h"

namespace zq::engine_host {

std::shared_ptr<DnsLanes> new_dns_lanes() {
  return new_dns_lanes(engine::built_in_lane_settings());
}

std::shared_ptr<DnsLanes> new_dns_lanes(engine::LaneSettings settings) {
  return std::make_shared<DnsLanes>(std::move(settings));
}

void add_outcome_line(DnsLanes& lanes, std::string line) {
  std::lock_guard lock(lanes.ring_mu);
  engine::add_outcome_line(lanes.ring, std::move(line));
}

std::vector<std::string> outcome_lines(const DnsLanes& lanes) {
  std::lock_guard lock(lanes.ring_mu);
  // The lines are copied while the lock is held, so the caller gets a snapshot that later
  // additions don't change.
  return {lanes.ring.lines.begin(), lanes.ring.lines.end()};
}

engine::RaceResult finish_lane_race(DnsLanes& lanes, engine::LaneRace& race, bool record,
                                    engine::EngineTime now) {
  engine::RaceResult out = engine::finish_race(race, record, now);
  if (out.outcome_line) add_outcome_line(lanes, *out.outcome_line);
  return out;
}

}  // namespace zq::engine_host
