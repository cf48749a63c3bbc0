/*
 * Holds the arithmetic behind both place rankings. Each rank_places row gets an estimate from
 * sample_for or distance_estimate, a base from place_base and a step from rtt_step measured
 * against the best estimate. The rows are then sorted on a key tuple whose last field is catalog
 * position, so equal rows keep catalog order. rank_alternatives builds one key per candidate from
 * freshness of failure, preference, recent tags, closeness and load, then keeps the first three
 * ids.
 */
#include "strategy/ranking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <tuple>

#include "strategy/country_centroid.h"

namespace zq::strategy {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded, so country codes compare case-blind byte for byte.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool in_list(std::string_view cc, std::span<const std::string> list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return eq_ignore_case(cc, e); });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// load × 5 in f32, truncated; negative counts as 0, too large saturates.
uint32_t load_bucket(float load) {
  // For example, load 0.9 gives 4.5, truncated to 4. A NaN load comes through std::max as NaN and
  // fails the test below, giving 0.
  float v = std::max(load, 0.0f) * 5.0f;
  if (!(v >= 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t rounded_tens(double estimate) {
  // For example, 123.4 ms gives 12 and 125 ms gives 13, since std::round rounds halves away from
  // zero.
  double r = std::round(estimate / 10.0);
  if (!(r >= 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// The order of f32 by bit pattern, so that every value (NaN too) has one place.
int32_t total_order_key(float f) {
  int32_t bits;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  // For a set sign bit, the shift yields 0x7FFFFFFF, which flips every other bit. Negatives thus
  // order in reverse magnitude below positives: -0.0 maps to -1, +0.0 to 0, and -1.0 falls below
  // both.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

}  // namespace

std::optional<SampleHit> sample_for(const BookLine& line, std::string_view id, uint32_t today) {
  for (const PlaceSample& s : line.samples) {
    if (s.name != id) continue;
    // Only the first sample with a matching name is looked at, even when it is stale.
    if (s.day > today) return std::nullopt;
    uint32_t age = today - s.day;
    // A failed sample counts on day 0 or 1 of its age, any other sample on days 0 to 6.
    if (age >= (s.failed ? 2u : 7u)) return std::nullopt;
    // The multiplication is done in 64 bits so that it cannot wrap before clamp_u32 sees it.
    uint64_t ms = uint64_t{s.rtt} * 10;
    return SampleHit{clamp_u32(ms), s.class_, s.failed};
  }
  return std::nullopt;
}

uint8_t place_base(const Place& place, std::string_view placement_cc) {
  uint8_t base = in_list(placement_cc, place.unreach_cc) ? 1 : 0;
  if (place.load >= 0.85f) ++base;
  return base;
}

uint8_t rtt_step(uint8_t base, double estimate, double best) {
  unsigned step = base;
  // For example, with best 40: 70 or less keeps the base, up to 130 adds 1, and more adds 2. When
  // best is infinity, every finite estimate keeps its base. A NaN estimate adds 2.
  if (!(estimate <= 1.25 * best + 20)) step += estimate <= 2 * best + 50 ? 1 : 2;
  return static_cast<uint8_t>(std::min(step, 2u));
}

double distance_estimate(std::optional<std::pair<double, double>> origin, std::optional<double> lat,
                         std::optional<double> lon) {
  if (!origin || !lat || !lon) return 150;
  constexpr double kRad = std::numbers::pi / 180.0;
  double phi1 = origin->first * kRad;
  double phi2 = *lat * kRad;
  double dphi = (*lat - origin->first) * kRad;
  double dlambda = (*lon - origin->second) * kRad;
  double s1 = std::sin(dphi / 2);
  double s2 = std::sin(dlambda / 2);
  double h = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;
  // Coordinates outside their ranges can make h negative or NaN; such a place counts as being
  // as far away as anything can be, never as a NaN in the comparisons that follow.
  double root = std::sqrt(h);
  double a = std::isnan(root) ? 1.0 : std::min(1.0, root);
  // The haversine great-circle distance over diameter 12742, divided by 70 plus 25. The same point
  // gives 25, and the far side of the globe about 311.
  return 12742.0 * std::asin(a) / 70.0 + 25.0;
}

PlaceRanking rank_places(std::span<const Place> places, const RankInput& in) {
  // A null line ranks as if the book had nothing for this network.
  static const BookLine kEmpty;
  const BookLine& line = in.line ? *in.line : kEmpty;
  const uint8_t budget_class = budget_open(line, in.now) ? 2 : 0;
  std::optional<std::pair<double, double>> origin;
  // The code is upper-cased for the centroid lookup. When no centroid is found, every unsampled
  // place estimates at 150.
  if (auto c = find_centroid(upper(in.placement_cc))) origin = std::pair{c->lat, c->lon};

  struct Row {
    RankedPlace r;
    bool failed = false;
    size_t pos = 0;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < places.size(); ++i) {
    const Place& p = places[i];
    // Places that are not live, that need a higher tier, or that sit in the router's own country
    // while censored are never ranked.
    if (p.status != "live" || p.min_tier > in.tier) continue;
    if (in.censored && eq_ignore_case(p.country, in.placement_cc)) continue;
    Row row;
    row.pos = i;
    row.r.id = p.id;
    row.r.load_bucket = load_bucket(p.load);
    row.r.base = place_base(p, in.placement_cc);
    auto s = sample_for(line, p.id, in.today);
    // A failed fresh sample is treated like no sample for the estimate, but it marks the row
    // failed, which forces step 3 below.
    if (s && !s->failed) {
      row.r.estimate = static_cast<double>(s->rtt_ms);
      row.r.has_sample = true;
      row.r.level = s->class_;
    } else {
      row.r.estimate = distance_estimate(origin, p.lat, p.lon);
      row.failed = s && s->failed;
      row.r.level = budget_class;
    }
    row.r.avoided = in_list(p.country, in.avoid_cc);
    rows.push_back(std::move(row));
  }
  // When every row is avoided, avoidance is dropped so the ranking still prefers by step. On an
  // empty list this changes nothing.
  if (std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.r.avoided; })) {
    for (Row& r : rows) r.r.avoided = false;
  }
  double best = kInf;
  for (const Row& r : rows) {
    // best ignores avoided and failed rows, so it stays infinity when no row qualifies.
    if (!r.r.avoided && !r.failed) best = std::min(best, r.r.estimate);
  }
  uint8_t best_step = 3;
  for (Row& r : rows) {
    r.r.step = r.failed ? 3 : rtt_step(r.r.base, r.r.estimate, best);
    // best_step is the lowest step among usable rows, and 3 when there are none.
    if (!r.r.avoided && r.r.step < 3) best_step = std::min(best_step, r.r.step);
  }
  // For example, with best_step 0, a step-2 row is far while a step-1 row is not.
  for (Row& r : rows) r.r.far = r.r.step > best_step + 1;
  // Avoided rows sort last, then failed ones, then far ones. Among the rest, level comes before
  // step and load, and the estimate counts only to 10 ms. pos makes every key distinct.
  auto key = [](const Row& r) {
    return std::tuple(r.r.avoided, r.r.step == 3, r.r.far, r.r.level, r.r.step, r.r.load_bucket,
                      rounded_tens(r.r.estimate), std::string_view(r.r.id), r.pos);
  };
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return key(a) < key(b); });
  PlaceRanking out;
  out.best = best;
  out.rows.reserve(rows.size());
  for (Row& r : rows) out.rows.push_back(std::move(r.r));
  return out;
}

std::vector<std::string> rank_alternatives(std::span<const service::LocationView> rows,
                                           std::string_view current, service::Tier tier,
                                           const BookLine& line, uint32_t today,
                                           std::optional<std::string_view> preferred,
                                           std::span<const std::string> avoid_cc) {
  std::string_view ref_country, ref_area;
  for (const auto& r : rows) {
    if (r.id == current) {
      ref_country = r.country;
      ref_area = r.continent;
      break;
    }
  }
  std::vector<std::string_view> recent;
  for (const BookTag& t : line.tags) {
    // A tag dated after today is left out, and so is one 7 or more days old. The order of recent
    // is the line's tag order.
    if (t.day <= today && today - t.day < 7) recent.push_back(t.name);
  }
  std::vector<const service::LocationView*> cands;
  for (const auto& r : rows) {
    if (r.status == "live" && r.id != current && r.min_tier <= tier) cands.push_back(&r);
  }
  std::vector<const service::LocationView*> kept;
  for (const auto* r : cands) {
    if (!in_list(r->country, avoid_cc)) kept.push_back(r);
  }
  // As in rank_places, avoidance applies only while it leaves some candidate.
  if (!kept.empty()) cands = std::move(kept);

  // On the Free tier a preferred id gets no advantage.
  const bool use_preferred = tier != service::Tier::Free && preferred.has_value();
  auto key = [&](const service::LocationView* r) {
    auto s = sample_for(line, r->id, today);
    bool failed = s && s->failed;
    bool not_preferred = !(use_preferred && r->id == *preferred);
    // A place with no recent tag gets recent.size(), placing it after every tagged place.
    size_t recent_index = std::find(recent.begin(), recent.end(), r->id) - recent.begin();
    // 0 for the current place's country, 1 for its continent, 2 otherwise. When current is not
    // among the rows, the references stay empty and the non-empty checks give every candidate 2.
    int closeness = !r->country.empty() && r->country == ref_country    ? 0
                    : !r->continent.empty() && r->continent == ref_area ? 1
                                                                        : 2;
    return std::tuple(failed, not_preferred, recent_index, closeness, total_order_key(r->load),
                      std::string_view(r->id));
  };
  // Each key is computed once per candidate rather than on every comparison, because it calls
  // sample_for.
  std::vector<std::pair<decltype(key(nullptr)), const service::LocationView*>> keyed;
  keyed.reserve(cands.size());
  for (const auto* r : cands) keyed.emplace_back(key(r), r);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (size_t i = 0; i < keyed.size() && i < 3; ++i) out.push_back(keyed[i].second->id);
  return out;
}

}  // namespace zq::strategy
