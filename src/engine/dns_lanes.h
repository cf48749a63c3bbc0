// The decisions behind resolving the service's host names on a network whose resolver may be
// missing, slow, filtered or lying: which answered addresses to trust, when to ask public
// DNS-over-HTTPS resolvers ("lanes") beside the system resolver, which addresses to dial, the
// cache of trusted answers and the ring of the last race outcomes.
//
// I/O contract: nothing here reads a clock, opens a socket, starts a thread or touches a file.
// Every operation that depends on time takes `now` (engine milliseconds). The host resolver
// carries the decisions out:
// - it holds one `LaneSettings` and `OutcomeRing` per engine host and creates a `LaneRace` per
//   resolution;
// - it feeds the race the system lane's answer (`system_answer`), each lane's answer
//   (`lane_answer`) and each lane that ended without one (`reset_lane`), and calls `lane_step`
//   after every event and whenever the time a `WaitUntil` named has come;
// - `lane_step` answers Dial (dial these addresses; none is non-public, none is handed out
//   twice), StartLane (run the exchange of target i), WaitUntil or Failed;
// - when `lane_answer` reports that a lane decided the race, the resolver caches the records it
//   hands back, publishes the answer to the host's followers and, when asked to, makes the
//   current network remember the lane;
// - `finish_race` ends the resolution and hands back the outcome line for the ring.
// Everything here is a plain value: its owner serialises access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip_address.h"
#include "engine/engine_types.h"
#include "service/dns_keys.h"

namespace zq::engine {

// How a lane target is known: a built-in one reached by address only, a built-in one with a TLS
// name, or a resolver row of the catalog.
enum class LaneKind : uint8_t { DohIp = 0, DohSni = 1, DohCat = 2 };
std::string_view lane_kind_name(LaneKind kind);  // "doh_ip", "doh_sni", "doh_cat"

struct LaneTarget {
  std::string path = "/dns-query";
  std::optional<std::string> tls_name;  // none: verified against the address itself
  uint16_t port = 443;
  IpAddress address;
  LaneKind lane = LaneKind::DohIp;
  bool operator==(const LaneTarget&) const = default;
};

// Why the DNS-over-HTTPS race started.
enum class RaceTrigger : uint8_t {
  Empty = 0,
  Poison = 1,
  Unvouched = 2,
  Hedge = 3,
  Exhausted = 4,
  Memo = 5,
  None = 255,
};
std::string_view trigger_name(RaceTrigger trigger);  // "empty" ... "memo", "none"

enum class Verdict : uint8_t { NonPublic = 0, Vouched = 1, Plausible = 2, Unvouched = 3 };

// The values the lanes judge by. Production takes the build's (`built_in_lane_settings`); tests
// give their own targets, names and ranges.
struct LaneSettings {
  std::vector<LaneTarget> targets;     // the built-in targets, in order
  std::string service_domain;          // without a leading "."
  std::string fronting_worker_suffix;  // with its leading "."
  std::array<std::string, 3> fronting_domains;
  std::vector<IpPrefix> cdn_prefixes;
};

// The nine built-in targets with the three given TLS names (for 1.0.0.1, 8.8.4.4 and
// 149.112.112.112).
std::vector<LaneTarget> built_in_lane_targets(std::span<const std::string_view, 3> tls_names);
// The built-in targets and this build's service domain, fronting domains and CDN ranges.
LaneSettings built_in_lane_settings();

inline constexpr size_t kOutcomeRingLines = 16;

// The last race outcomes, oldest first, at most kOutcomeRingLines.
struct OutcomeRing {
  std::deque<std::string> lines;
};
void add_outcome_line(OutcomeRing& ring, std::string line);

// The lane targets of one resolution: the built-in ones, then the catalog's resolver rows of the
// device's market (a row naming no market serves every market), at most max(12, built-ins)
// targets and no address twice; the target at the preferred address (the lane the current
// network remembers) goes first.
std::vector<LaneTarget> lane_targets(const LaneSettings& settings,
                                     std::span<const service::ResolverRow> rows,
                                     std::string_view market, std::optional<IpAddress> preferred);

// Whether resolving this host races DNS-over-HTTPS lanes beside the system resolver: the
// service's own domain, the storage host, the fronting domains, and the extra names (the access
// edges of the directory). Every other host is left to the system resolver alone.
bool host_uses_lanes(const LaneSettings& settings, std::string_view host,
                     std::span<const std::string> extra_hosts);

// The text without trailing "." characters, ASCII letters in lower case.
std::string normalize_host(std::string_view host);
// The normalized host ends with "." and the service's domain, or with the CDN-worker suffix.
bool in_service_domain(const LaneSettings& settings, std::string_view host);

// Outside the public Internet: never dialled, whatever vouches for it.
bool is_non_public(const IpAddress& address);
// The IPv4 address inside ::ffff:0:0/96 or 64:ff9b::/96.
std::optional<IpAddress> embedded_ipv4(const IpAddress& address);

struct RaceFlags {
  bool memo = false;    // the current network remembers a lane, and it is the first target
  bool strict = false;  // the host is distrusted here: plausible system answers are held
  bool single_lane = false;
  bool refuse_loopback = false;
};

// One resolution's state. Fields are read by the resolver and by tests; change them only
// through the functions below.
struct LaneRace {
  std::shared_ptr<const LaneSettings> settings;
  std::string host;  // normalized
  bool service_host = false;
  std::vector<IpAddress> known;  // K: the catalog's address hints for the host
  std::vector<LaneTarget> targets;
  std::vector<uint8_t> target_state;  // 0 not started, 1 in flight, 2 done
  std::vector<uint32_t> target_starts;
  std::vector<EngineTime> target_last_start;
  EngineTime t0 = 0;
  EngineTime next_lane_time = 0;
  std::optional<EngineTime> lane_deadline;
  RaceFlags flags;

  bool system_answered = false;
  bool system_unvouched = false;
  bool vouched = false;
  bool race_on = false;
  bool done = false;
  bool failed = false;
  bool handed = false;  // something was handed out since the race (re)opened

  std::vector<IpAddress> early;
  std::vector<IpAddress> candidates;
  std::vector<IpAddress> held;
  std::vector<IpAddress> handed_out;

  RaceTrigger trigger = RaceTrigger::None;
  RaceTrigger trigger_candidate = RaceTrigger::None;  // from the system answer
  std::optional<size_t> winner;                       // the lane that decided the race
  uint32_t non_public_dropped = 0;
};

LaneRace new_lane_race(std::shared_ptr<const LaneSettings> settings, std::string_view host,
                       std::span<const IpAddress> known, std::span<const IpAddress> cached,
                       std::vector<LaneTarget> targets, RaceFlags flags, EngineTime now);

namespace lane {
struct Dial {
  std::vector<IpAddress> addresses;
  bool operator==(const Dial&) const = default;
};
struct StartLane {
  size_t target = 0;
  bool operator==(const StartLane&) const = default;
};
// Step again at this time, or at the next event; kNoWait when only an event can move the race.
struct WaitUntil {
  EngineTime at = 0;
  bool operator==(const WaitUntil&) const = default;
};
struct Failed {
  bool operator==(const Failed&) const = default;
};
}  // namespace lane
using LaneStep = std::variant<lane::Dial, lane::StartLane, lane::WaitUntil, lane::Failed>;
inline constexpr EngineTime kNoWait = INT64_MAX;

LaneStep lane_step(LaneRace& race, EngineTime now);

// The system lane's answer; none when it timed out (taken as an empty answer). Only the first
// call counts.
void system_answer(LaneRace& race, const std::optional<std::vector<IpAddress>>& addresses,
                   EngineTime now);

// One record of a DNS answer.
struct AnswerRecord {
  IpAddress address;
  uint32_t ttl = 0;
  bool operator==(const AnswerRecord&) const = default;
};

struct LaneAnswerResult {
  bool taken = false;    // the lane was in flight and within the deadline
  bool decided = false;  // this lane decided the race: cache `records`, publish to followers
  // Only with `decided`: the current network must remember this lane (memo on, its address).
  bool remember = false;
  std::vector<AnswerRecord> records;  // the usable records of a deciding answer
};
LaneAnswerResult lane_answer(LaneRace& race, size_t target, std::span<const AnswerRecord> records,
                             EngineTime now);

// A lane that ended without an answer may start again.
void reset_lane(LaneRace& race, size_t target, EngineTime now);

// Reopens a race whose dials all failed while lanes still run: the held-back answers may be
// handed out and the lanes' answers dialled.
void reopen_race(LaneRace& race);

Verdict judge_address(const LaneRace& race, const IpAddress& address);

// What the resolver publishes to the host's follow slot: the addresses handed out, or none when
// the race failed.
struct RaceResult {
  std::string host;
  std::optional<std::vector<IpAddress>> addresses;
  // For the host's outcome ring: "dns_race trigger=.. lane=.. p=.. ms=.. outcome=won|failed",
  // when `record` was set and the race had a trigger.
  std::optional<std::string> outcome_line;
};
// Ends the race.
RaceResult finish_race(LaneRace& race, bool record, EngineTime now);

// ---- The answer cache ----
inline constexpr size_t kAnswerCacheEntries = 64;
inline constexpr uint32_t kCacheTtlMin = 60;
inline constexpr uint32_t kCacheTtlMax = 3600;

struct CacheEntry {
  std::string host;  // normalized
  std::vector<IpAddress> addresses;
  EngineTime expiry = 0;
};
// Held by the resolver under its own mutex.
struct AnswerCache {
  std::vector<CacheEntry> entries;  // insertion order
  uint64_t generation = 0;
};

// The addresses of the first unexpired entry of the host key. Another generation empties the
// cache first.
std::optional<std::vector<IpAddress>> cache_lookup(AnswerCache& cache, std::string_view host_key,
                                                   uint64_t generation, EngineTime now);
void cache_insert(AnswerCache& cache, std::string_view host, std::span<const AnswerRecord> records,
                  uint64_t generation, EngineTime now);

}  // namespace zq::engine
