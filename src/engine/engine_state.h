// The control-plane engine's record: everything it knows, as one value that a single thread
// steps at a time. Each group below is filled by the part of the engine that owns it; what is
// declared here is what the step and the next-deadline computation read.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/record_ring.h"
#include "base/secret.h"
#include "engine/engine_clock.h"
#include "engine/engine_types.h"
#include "service/access_edge.h"
#include "service/api_route.h"
#include "service/catalog.h"
#include "service/catalog_policies.h"
#include "service/catalog_records.h"
#include "service/device_key.h"
#include "service/dns_keys.h"
#include "service/token.h"

namespace zq::engine {

// ---- The network ----
struct PendingLabel {
  std::optional<std::string> label;
  std::optional<uint64_t> key;  // fnv1a64 of the label
  EngineTime hold_until = 0;
  uint8_t flag = 0;
  bool changed = false;
  bool usable = false;
};

// ---- The race of candidate roads ----
enum class RaceState : uint8_t { Work = 0, Periodic = 1, Idle = 2 };
struct RaceCandidate {
  bool started = false;
  EngineTime start = 0;  // when a waiting candidate may start
  EngineTime deadline = std::numeric_limits<EngineTime>::max();  // of a started candidate
  bool country_wanted = false;                                   // the session road's country probe
  uint64_t stream_id = 0;                                        // once started
  RoadChoice choice{};        // the road and its plan for the host it probes
  EngineTime started_at = 0;  // when added; the launch time once started
  bool outlive = false;       // a direct probe that keeps running after the race is decided
};
// A stream operation of the race, carried out by the tick in queue order.
struct ProbeClose {
  uint64_t stream_id = 0;
};
struct ProbeOpen {
  ConnectPlan plan;
  std::string host;
  uint64_t stream_id = 0;
  uint32_t timeout_ms = 0;
};
using ProbeCommand = std::variant<ProbeClose, ProbeOpen>;
// The periodic race budget of one network.
struct RaceRecord {
  std::optional<EngineTime> last_periodic;
  EngineTime window_start = 0;  // of the one-hour counting window
  EngineTime not_before = std::numeric_limits<EngineTime>::min();
  uint32_t races_in_window = 0;
  uint32_t failed_periodic = 0;
  bool operator==(const RaceRecord&) const = default;
};
inline constexpr size_t kMaxRaceRecords = 16;
struct SessionRoad {
  uint64_t generation = 0;             // the network generation it was found on
  std::optional<std::string> country;  // two capital letters, when known
  EngineRoad road;
  EngineTime since = 0;  // when it became the session road
  std::string host{};    // the service host it was won against
};

// ---- Requests and their roads ----
// A failed attempt: its plan is not tried again for a while.
struct AttemptMark {
  ConnectPlan plan;
  EngineTime failed_at = 0;
};
// What the failed attempts of one request add up to, for its final reason.
struct FailureTally {
  uint32_t attempts_failed = 0;  // saturating
  uint32_t name_failures = 0;    // saturating
  uint8_t kind_mask = 0;         // bit per RoadKind
  bool blocked = false;          // some attempt failed with code 2 or 3
};
// Why the engine closes a dispatched request's stream itself.
enum class ClosingReason : uint8_t { AttemptTimedOut = 0, NetworkChanged = 1 };
struct PendingRequest {
  uint64_t id = 0;
  service::ApiRequest request;
  uint8_t route = 0;
  EngineTime deadline = 0;
  service::HostRole role = service::HostRole::Api;
  bool catalog_route = false;  // one of the four routes served from the catalog hosts
  bool direct_only = false;    // storage fetches: no relay or edge carries them
  bool dispatched = false;     // also while closing
  std::optional<ClosingReason> closing;
  uint64_t stream_id = 0;            // while dispatched
  std::optional<RoadChoice> choice;  // the road of the current or last attempt
  uint64_t dispatch_generation = 0;  // the network generation it was dispatched on
  EngineTime dispatch_time = 0;
  bool raced = false;               // link up at the last dispatch: only these retry
  EngineTime attempt_deadline = 0;  // while dispatched
  std::vector<AttemptMark> failed_attempts;
  std::vector<EngineRoad> tried_roads;  // where a connect stalled
  FailureTally tally;
};
// A road whose attempt to one service host failed in the current network generation.
struct FailedRoad {
  EngineRoad road;
  std::string host;  // canonical service host name
};
struct DeferredPlan {
  uint64_t id = 0;
  EngineTime due = 0;
};
struct DeferredCountry {
  std::string text;
  uint64_t id = 0;
  EngineTime due = 0;
};
// The plans handed to the host under one key, for its outcome reports.
struct PlanCacheEntry {
  uint64_t generation = 0;  // the network generation they were made for
  std::vector<RoadChoice> plans;
  std::vector<bool> used;
};
// One source of a fetch job: the catalog host, or the storage host's mirror of it.
enum class FetchPhase : uint8_t { NotStarted, Collecting, Failed, WaitingRetry };
struct FetchSource {
  FetchPhase phase = FetchPhase::NotStarted;
  bool answered = false;  // some sub-request of the current attempt came back
  uint8_t reason = 0;     // once failed
  std::optional<std::string> document, signature;
  std::array<std::optional<uint64_t>, 2> ids;  // sub-requests in flight: document, signature
};
inline constexpr size_t kFetchFromCatalog = 0;
inline constexpr size_t kFetchFromStorage = 1;
struct FetchJob {
  std::optional<uint64_t> held_version;  // generated_at of what the caller holds
  std::optional<EngineTime> retry_at;    // the whole job starts again
  std::optional<EngineTime> storage_retry_at;
  std::array<FetchSource, 2> sources;  // kFetchFromCatalog, kFetchFromStorage
  std::array<bool, 2> start_wanted{};  // sources fetch_step is to start
  int64_t id = 0;
  EngineTime deadline = 0;
  EngineTime start = 0;  // of the current attempt
  uint8_t kind = 0;      // 0 the catalog, 1 the token-epoch list
  bool storage_retried = false;
  bool finished = false;
  uint8_t last_catalog_reason = 255;  // 255: none
  uint8_t attempts = 0;
};

// ---- Road knowledge and capabilities ----
// What road knowledge sees of a road: relays all count as one road, so a relay's id is not
// part of its key.
struct RoadKey {
  RoadKind kind = RoadKind::Direct;
  std::string id;  // fronts and cdn relays only
  bool operator==(const RoadKey&) const = default;
};
struct TimedRoad {
  RoadKey key;
  EngineTime time = 0;
  bool operator==(const TimedRoad&) const = default;
};
struct BlockedRoad {
  RoadKey key;
  EngineTime until = 0;
  uint32_t count = 0;
  bool operator==(const BlockedRoad&) const = default;
};
// What one network taught about the engine's roads.
struct NetworkKnowledge {
  std::optional<EngineTime> direct_probe;   // the last direct probe or direct catalog request
  std::optional<TimedRoad> good;            // the road that last worked
  std::vector<TimedRoad> slow;              // one per key, in the order last recorded
  std::vector<BlockedRoad> blocked;         // one per key
  int64_t day = 0;                          // UTC day it was last used
  json::Json other = json::Json::object();  // stored members this version does not know
  bool operator==(const NetworkKnowledge&) const = default;
};
inline constexpr size_t kMaxKnownNetworks = 8;
inline constexpr size_t kMaxOutcomeList = 32;
// One of the engine's own road outcomes, waiting for the route-report intake.
struct OwnOutcome {
  RoadOutcomeRecord record;
  bool class_changed = false;
};
struct RoadKnowledge {
  std::map<uint64_t, NetworkKnowledge> networks;  // by network key, at most 8
  bool changed = false;                           // the reach document must be written again
};
// What the engine keeps of one network's capabilities: its ECH gate and the country it was seen
// in. At most kMaxNetCapabilities, oldest inserted first.
struct NetCapability {
  std::string key_text;   // the network key as 16 lowercase hex digits
  int64_t ech_until = 0;  // seconds since 1970 until which ECH is not tried; 0: no gate
  uint8_t ech_failures = 0;
  uint8_t country_known = 0;
  std::array<char, 2> country{};  // two ASCII letters when known
  bool operator==(const NetCapability&) const = default;
};
inline constexpr size_t kMaxNetCapabilities = 8;
// Counts of road outcome records by road code (udp 0 .. cdn_relay 9) and outcome (0 .. 6),
// read from a RecordRing cursor of their own.
struct CapCounters {
  uint64_t cursor = 0;
  std::array<std::array<uint32_t, 7>, 10> counts{};
  uint32_t missed = 0;  // records dropped from the ring before they were read
};
enum class SlicesMode : uint8_t { Off, Shadow, On };
// The route hint held for a network: the slice of the answer the driver's status reads.
struct HintSlice {
  bool udp_policed = false;
  std::vector<std::string> t0;           // road names, first preferred
  std::optional<std::string> fam_first;  // "v4", "v6" or none
  uint32_t d = 0;                        // the UTC day it is for
  bool operator==(const HintSlice&) const = default;
};
struct HintState {
  std::optional<HintSlice> slice;
  uint64_t network_key = 0;  // the network it was fetched for
};
struct RouteHints {
  bool ech_first = false;
  uint8_t road_bits = 0;
  bool use_relay = false;
  bool switch_on = true;  // the RouteHints input
  // What the last catalog offered, applied while the switch is on.
  bool catalog_ech_first = false;
  uint8_t catalog_road_bits = 0;
};

// ---- Reports ----
struct OutboxItem {
  std::optional<uint64_t> id;  // the Queue input's id; none for an item restored from the slot
  std::string report_code;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  EngineTime expiry = 0;
  bool in_flight = false;
  std::optional<uint64_t> request_id;  // of the attempt in flight
  EngineTime next_attempt = 0;
  std::optional<EngineTime> last_attempt;  // none: not tried in this run
  uint32_t attempts = 0;
};
// The retry state of one host role: only the report role's not-before time gates anything (the
// outbox); the others are kept all the same.
struct RoleRetry {
  uint32_t attempts = 0;
  EngineTime not_before = 0;
  bool operator==(const RoleRetry&) const = default;
};
// The route hint request in flight and the network it asks about.
struct HintRequest {
  uint64_t id = 0;
  uint64_t network_key = 0;
};
using ReportPolicy = service::ReportPolicy;
// One route-report record; the members keep the report's names.
struct Record {
  uint32_t d = 0;    // UTC day number
  uint8_t road = 0;  // ReachRoad: 0 direct .. 9 peer
  std::optional<std::string> id;
  uint8_t fam = 0;  // 0 v4, 1 v6
  uint8_t ech = 0;  // 1 accepted, 2 rejected, 3 unsupported, else na
  uint8_t out = 0;  // ReachOutcome: 0 works .. 6 slow
  uint8_t bsb = 0;  // at most 7
  uint8_t dir = 0;  // 1 up, 2 down, 3 both, else unknown
  bool operator==(const Record&) const = default;
};
struct ReportEntry {
  Record record;
  uint64_t seq = 0;
  uint64_t network_key = 0;
  EngineTime time = 0;
  bool operator==(const ReportEntry&) const = default;
};
inline constexpr size_t kReportRingCapacity = 256;
// A network's country and AS number, as a batch for it names them.
struct NetLabel {
  uint64_t network_key = 0;
  std::string cc;
  uint32_t asn = 0;
  bool operator==(const NetLabel&) const = default;
};
struct DaySum {
  uint64_t network_key = 0;
  uint32_t day = 0;
  bool operator==(const DaySum&) const = default;
};
struct DailyCount {
  uint32_t day = 0;
  uint8_t count = 0;  // batches accepted that day
  bool operator==(const DailyCount&) const = default;
};
// An Authorization token the host fetched for route batches.
struct ReportAuthToken {
  SecretBytes token;  // wiped when dropped; never printed
  uint64_t network_key = 0;
  EngineTime time = 0;
  int64_t day = 0;  // the UTC day it was taken on
};
// Route-report tokens of one UTC day, each a whole "Authorization" value spent once.
struct TokenWallet {
  int64_t day = 0;                 // UTC day number
  std::vector<SecretText> tokens;  // never printed
  std::vector<uint64_t> minted;    // UTC seconds, one per token
  bool filled = false;             // tokens were added on `day`
};
// One blinded token request waiting for the issuer's signature.
struct PendingToken {
  service::TokenNonce nonce{};
  service::BlindedToken blinded;  // the token input and the blinding secret

  PendingToken() = default;
  PendingToken(const PendingToken&) = default;
  PendingToken& operator=(const PendingToken&) = default;
  PendingToken(PendingToken&&) = default;
  PendingToken& operator=(PendingToken&&) = default;
  // The nonce, and the input that carries it, would let the token be linked to this router.
  ~PendingToken() {
    secure_wipe(nonce.data(), nonce.size());
    secure_wipe(blinded.input.data(), blinded.input.size());
  }
};
// The blinded batch sent with a ticket request; the issuer's answer finishes it.
struct PendingTokenRequest {
  service::ReportKey key;
  std::vector<PendingToken> tokens;
  uint32_t day = 0;  // the UTC day it was made on
};
// One of the engine's own outcomes on a network, for that network's daily evidence summary.
struct EvidenceEntry {
  uint64_t network_key = 0;
  RoadOutcomeRecord outcome;
  uint32_t day = 0;
};
inline constexpr size_t kMaxEvidence = 48;
struct ReportState {
  bool reporting = false;  // route reporting switch
  SlicesMode slices = SlicesMode::Off;
  // The catalog's evidence policy as last taken, and the switches it gives.
  std::optional<service::EvidencePolicy> evidence_policy;
  uint64_t road_mask = 0xf;  // bit per ReachRoad
  bool v2 = false;
  bool hint = false;
  std::vector<EvidenceEntry> evidence;  // at most kMaxEvidence, oldest first
  ReportPolicy policy;
  std::vector<service::ReportKey> keys;  // the catalog's report keys
  bool lists_keys = false;               // the catalog lists report keys
  bool batch_in_flight = false;
  std::optional<EngineTime> next_batch_due;
  std::optional<EngineTime> token_wait_since;  // a batch waits for a token
  EngineTime jitter_delay = 0;                 // drawn when reporting starts or the policy moves
  std::optional<EngineTime> token_seen_at;     // the last token request or answer
  std::optional<uint64_t> batch_network_key;   // the network the batch in flight reports on
  std::optional<ReportAuthToken> auth;         // the token for the next batch
  std::deque<ReportEntry> ring;                // oldest first
  uint64_t record_count = 0;                   // records ever added
  std::vector<DaySum> sums;                    // at most 8
  std::vector<NetLabel> labels;                // at most 8, one per network
  DailyCount up;
  TokenWallet wallet;
  std::optional<PendingTokenRequest> token_request;
  std::optional<uint32_t> token_failed_day;  // the day a token request last failed
  bool outbox_changed = false;               // route_outbox must be written again

  // The batch in flight, its retries, and the hints asked for.
  bool batch_network_known = false;  // it was sent while a network was known
  std::vector<uint64_t> batch_seqs;  // the records it carries
  uint32_t retry_attempts = 0;
  EngineTime retry_not_before = 0;
  std::vector<DaySum> hint_pairs;  // (network, day) a hint was asked for; at most 8
  bool outbox_deleted = false;     // reset: route_outbox is deleted rather than written

  std::optional<uint64_t> batch_request_id;  // the route batch request in flight
  std::optional<HintRequest> hint_in_flight;
};

// A stream that carries one request to a service host.
struct HostStream {
  uint8_t route = 0;
  bool written = false;
  bool address_check = false;            // its plan is not a relay plan
  std::optional<uint8_t> failure_index;  // set by the engine before it closes the stream
  bool trust = false;                    // the host was asked to keep its connection
};
// A WebSocket that a route 40 or 41 request upgraded to.
struct EngineSocket {
  uint64_t request_id = 0;
  uint64_t generation = 0;
  uint8_t route = 0;
};
// A kept connection, reused by a later request to the same host on the same road.
struct PoolKey {
  std::string host;
  ConnectPlan plan;
  uint64_t generation = 0;
  bool operator==(const PoolKey&) const = default;
};
struct IdleConnection {
  PoolKey key;
  uint64_t stream_id = 0;
  EngineTime since = 0;
  std::string country;
};
// A race probe whose connection may be kept once it answers.
struct RememberedProbe {
  uint64_t stream_id = 0;
  PoolKey key;       // the race host, the probe's plan and the network generation
  uint8_t role = 0;  // the race host's service role
};
inline constexpr size_t kMaxRememberedProbes = 8;

// An answer finished during a step, booked once the step's work is done. `position` is where
// in the actions it was finished; `in_actions` says whether the host sees it there.
struct HeldAnswer {
  size_t position = 0;
  event::Response response;
  bool in_actions = false;
};

struct EngineState {
  // Clock and random states.
  EngineClock clock;
  uint64_t random = 0;  // race retry backoff
  uint64_t seed = 0;
  uint64_t jitter_random = 0;  // report, edges refresh and outbox jitter
  std::deque<EngineAction> actions;
  std::vector<HeldAnswer> held_answers;  // of the current step, in the order they were finished

  // Injected at creation: the ring it writes and reads, and the secure source that only the
  // route-report token requests draw from.
  RecordRing* ring = nullptr;
  service::RandomFill secure_random;

  // Network.
  std::optional<uint64_t> network_key;
  uint64_t network_generation = 0;
  bool link_up = true;
  std::optional<EngineTime> link_hold_until;
  bool label_seen = false;
  bool key_known = false;
  uint8_t network_flag = 0;
  bool streams_allowed = false;
  std::optional<PendingLabel> pending_label;

  // Race.
  std::optional<SessionRoad> session_road;
  std::optional<EngineRoad> queued_api_probe;  // the session road's country probe
  std::optional<EngineTime> last_race_end;
  uint8_t last_race_outcome = static_cast<uint8_t>(service::ReasonCode::CpUnreachable);
  std::optional<EngineTime> next_race_at;
  service::HostRole race_host = service::HostRole::Api;
  std::optional<EngineTime> race_settle_timer;
  RaceState race_state = RaceState::Idle;
  EngineTime race_start = 0;
  std::vector<RaceCandidate> race_candidates;
  std::vector<ProbeCommand> race_stream_ops;
  FailureTally race_tally;
  std::vector<FailedRoad> failed_roads;

  // Knowledge.
  RoadKnowledge road_knowledge;
  std::vector<OwnOutcome> outcomes;             // at most 32, for the route reports
  std::map<uint64_t, RaceRecord> race_records;  // per network key, at most 16
  std::vector<NetCapability> net_caps;          // at most kMaxNetCapabilities, in insertion order
  HintState hint;
  std::vector<RememberedProbe> remembered_probes;
  // The ech_gate and net_cc documents must be written again.
  bool capabilities_changed = false;

  // Directory.
  std::vector<std::string> trusted_keys;  // the catalog signing keys, as SPKI texts
  std::optional<service::Catalog> catalog;
  std::string market_code;
  service::DnsKeys dns_keys;
  RouteHints route_hints;
  std::vector<service::AccessEdge> access_edges;
  std::optional<std::string> edges_doc;  // the "edges" slot text, until the tick writes it
  uint64_t directory_generation = 1;

  // Requests.
  std::vector<PendingRequest> pending;
  std::deque<std::pair<uint64_t, service::HostRole>> request_roles;
  std::map<service::HostRole, RoleRetry> role_retries;
  std::vector<DeferredPlan> deferred_plans;
  std::vector<DeferredCountry> deferred_countries;
  std::map<uint64_t, PlanCacheEntry> plan_cache;  // by plan key
  std::vector<FetchJob> fetch_jobs;
  // generated_at of the newest document accepted, per fetch kind.
  std::array<std::optional<int64_t>, 2> newest_accepted;
  std::map<uint64_t, HostStream> host_streams;  // by stream id
  std::map<uint64_t, EngineSocket> sockets;     // by stream id
  std::vector<IdleConnection> idle_pool;

  // Reports.
  std::optional<OutboxItem> report_outbox;
  ReportState report;
  uint64_t ring_cursor_reports = 0;
  CapCounters caps;

  EngineTime next_edges_refresh = 0;
  std::array<uint8_t, 2> last_status = {255, 255};
  uint64_t request_counter = 0;
  uint64_t stream_counter = 1;
  uint64_t ticks = 0;  // ticks run, for tests and measurements
};

}  // namespace zq::engine
