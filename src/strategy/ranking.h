// Two rankings of the service's places for the current network, both pure.
//
// rank_places (for the decider): each usable place gets a round-trip estimate, from a fresh
// sample in the memory line or else from the distance between the router's country and the
// place, then a coarse step relative to the best estimate, and the rows are sorted by a total
// order that ends in catalog position.
//
// rank_alternatives (for the session engine's switch step and the agent): at most three other
// place ids, ordered by recent failure, a preferred place, recent use, closeness and load, by a
// stable sort.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/location_view.h"
#include "service/tier.h"
#include "strategy/book_line.h"
#include "strategy/improve_doc.h"

namespace zq::strategy {

struct SampleHit {
  uint32_t rtt_ms = 0;  // the sample's rtt times 10, saturating
  uint8_t class_ = 0;
  bool failed = false;
};

// The line's sample for the place when it is fresh: not dated after today, and less than 7 days
// old (2 for a failed one).
std::optional<SampleHit> sample_for(const BookLine& line, std::string_view id, uint32_t today);
// 1 when the router's country is in the place's unreach list, plus 1 when its load is 0.85 or
// more.
uint8_t place_base(const Place& place, std::string_view placement_cc);
// base, base + 1 or base + 2 by how far the estimate lies above the best; at most 2.
uint8_t rtt_step(uint8_t base, double estimate, double best);
// The distance estimate in ms from a point to a place, 150 without coordinates.
double distance_estimate(std::optional<std::pair<double, double>> origin, std::optional<double> lat,
                         std::optional<double> lon);

struct RankedPlace {
  std::string id;
  uint32_t load_bucket = 0;
  bool has_sample = false;
  bool avoided = false;
  bool far = false;
  uint8_t step = 0;   // 0..3, 3 = failed recently
  uint8_t level = 0;  // the sample's class, or the budget class without a fresh sample
  uint8_t base = 0;
  double estimate = 0;  // ms
};

struct PlaceRanking {
  double best = 0;  // infinity when no row counts
  std::vector<RankedPlace> rows;
};

struct RankInput {
  service::Tier tier = service::Tier::Free;
  uint32_t today = 0;
  uint64_t now = 0;
  std::string_view placement_cc;
  bool censored = false;
  const BookLine* line = nullptr;  // none: the empty line
  std::span<const std::string> avoid_cc;
};

PlaceRanking rank_places(std::span<const Place> places, const RankInput& in);

std::vector<std::string> rank_alternatives(std::span<const service::LocationView> rows,
                                           std::string_view current, service::Tier tier,
                                           const BookLine& line, uint32_t today,
                                           std::optional<std::string_view> preferred,
                                           std::span<const std::string> avoid_cc);

}  // namespace zq::strategy
