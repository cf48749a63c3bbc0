// The operations the input handlers, the tick and the dispatch share inside `engine_handle`,
// grouped by the part of the engine that owns them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/ip_address.h"
#include "base/json.h"
#include "engine/capabilities.h"
#include "engine/engine_state.h"
#include "engine/outbox.h"
#include "engine/route_reports.h"

namespace zq::engine {

// ---- Requests (requests.cpp) ----
// A stream that ended without an answer: what is counted against the attempt (ResolveFailed to
// Inactive, or TooLarge).
struct AttemptFailure {
  FailureCode code = FailureCode::ResolveFailed;
  bool operator==(const AttemptFailure&) const = default;
};
// The engine closed the stream itself: no failure is counted.
struct ClosedOnCommand {
  bool operator==(const ClosedOnCommand&) const = default;
};
using AttemptOutcome = std::variant<service::ApiResponse, AttemptFailure, ClosedOnCommand>;

inline constexpr size_t kMaxPending = 16;

// Validates the request and queues it, or answers it at once.
void enqueue_request(EngineState& s, uint64_t id, service::ApiRequest request, EngineTime deadline);
// Ends a request: a Response for a host id; an engine id belongs to a fetch job, else it is held
// for the part that asked (see settle_answers).
void finish_request(EngineState& s, uint64_t id,
                    tl::expected<service::ApiResponse, service::ReasonCode> outcome,
                    std::optional<ConnectPlan> plan);
// Ends a request with a failure and the plan of its last attempt.
void fail_request(EngineState& s, const PendingRequest& p, service::ReasonCode reason);
// Counts one failed attempt (code 0 to 8) on a road of `kind`.
void count_failure(FailureTally& t, RoadKind kind, FailureCode code);
// Name-resolution blocking, blocking on two or more road kinds, or plain unreachability.
service::ReasonCode final_reason(const FailureTally& tally);
// Removes a request without an answer; a socket it upgraded to goes first.
void cancel_request(EngineState& s, uint64_t id);
// Starts an attempt for every waiting request that can go now.
void dispatch_pending(EngineState& s, EngineTime now);
// Registers a stream in the host streams and asks the host to open it.
void open_stream(EngineState& s, uint64_t stream_id, uint8_t route, const ConnectPlan& plan,
                 service::ApiRequest request, uint32_t timeout_ms, bool trust,
                 std::optional<uint64_t> reuse);
void engine_on_response(EngineState& s, uint64_t stream_id, AttemptOutcome outcome, EngineTime now);
// Counts a failed attempt of a request taken out of the list, and queues it again or ends it.
void apply_attempt_failure(EngineState& s, PendingRequest p, FailureCode code, EngineTime now);
void close_stream_action(EngineState& s, uint64_t stream_id);
PendingRequest* dispatched_on(EngineState& s, uint64_t stream_id);
// When a request next needs the tick: its deadline, its attempt's, the end of a failed plan's
// pause, a deferred plan or country answer that falls due.
std::optional<EngineTime> requests_next_wake(const EngineState& s);
// When a fetch job next needs the tick.
std::optional<EngineTime> fetch_jobs_next_wake(const EngineState& s);
// The tick's hooks: requests past their deadline, attempts past theirs, and a changed network.
void expire_requests(EngineState& s, EngineTime now);
void expire_attempts(EngineState& s, EngineTime now);
void mark_network_change(EngineState& s);
// The "edges" slot document of an edge list.
std::string edges_document(const std::vector<service::AccessEdge>& edges);

// ---- Road choice (road_choice.cpp) ----
// The session road of the current generation; any stored one while the link is down.
const SessionRoad* session_road(const EngineState& s);
// The country recorded for the current network, two capital letters.
std::optional<std::string> network_country(const EngineState& s);
// The canonical name of the service host row for `host`.
std::optional<std::string_view> service_host_name(std::string_view host);
bool same_road(const EngineRoad& a, const EngineRoad& b);
bool is_failed_road(const EngineState& s, const EngineRoad& road, std::string_view host);
// fnv1a64 of the edge's host as 16 lowercase hex digits.
std::string edge_road_id(std::string_view edge_host);
// The catalog's "ech" text when this host may ask for Encrypted Client Hello here.
std::optional<std::string> ech_config_for(const EngineState& s, std::string_view host);
ConnectPlan direct_plan(const EngineState& s, std::string_view host);
// The ordered roads to the api host.
std::vector<EngineRoad> candidate_roads(const EngineState& s, bool narrow);
// A GET to the host of a role, without headers or body.
service::ApiRequest api_get_request(service::HostRole role, std::string_view path);

// ---- Fetch jobs (fetch_jobs.cpp) ----
// A fresh attempt: the catalog source starts, and the storage source with it when asked.
void start_fetch_attempt(EngineState& s, FetchJob& job, bool with_storage, EngineTime now);
// Starts the sources the jobs' last steps asked for.
void fetch_step(EngineState& s, EngineTime now);
// The tick's turn: deadlines, restarts, the storage source's retry and its start 700 ms into an
// attempt the catalog host has not answered; then finished jobs go once nothing of theirs is
// pending.
void advance_fetch_jobs(EngineState& s, EngineTime now);
// When the job's timers next need the tick.
std::optional<EngineTime> fetch_job_wake(const FetchJob& job);
// Cancels a job: no reply, and its sub-requests are withdrawn.
void finish_fetch_job(EngineState& s, FetchJob& job);
// The outcome of a fetch job's sub-request, at the time of the current step; false when no job
// holds the id.
bool on_fetch_answer(EngineState& s, uint64_t id,
                     tl::expected<service::ApiResponse, service::ReasonCode> outcome);
// A fresh engine request id: the request counter with the top bit set.
uint64_t next_engine_request_id(EngineState& s);

// ---- Plans (road_choice.cpp) ----
// Answers a PlanRequest with the plans for the api host.
void road_plans(EngineState& s, uint64_t id);
// Answers a CountryQuery with the session road's country, or its own text.
void answer_country_query(EngineState& s, uint64_t id, std::string text);
// The plan that reaches `host` over `road`, or none.
std::optional<ConnectPlan> plan_for_road(const EngineState& s, const EngineRoad& road,
                                         std::string_view host);

// ---- Slot documents ----
// Every stored document is read strictly: a member given twice, or nesting past 128 levels,
// refuses it.
inline constexpr json::ParseOptions kSlotJsonOptions{.refuse_duplicates = true, .max_depth = 128};

// ---- Race (race.cpp) ----
void reset_race(EngineState& s);
// Whether the host road choice still gives the session road a plan under the new catalog.
bool session_road_still_served(const EngineState& s);
// Drops the candidates the new catalog no longer serves, then adds what it makes available.
void recheck_race_candidates(EngineState& s);
void extend_candidates(EngineState& s);
// The earliest dispatch time of a catalog document or signature request on the direct road in
// this network generation, not direct-only.
std::optional<EngineTime> direct_fetch_outstanding(const EngineState& s);
bool session_road_is_front(const EngineState& s);
bool session_road_current(const EngineState& s);
bool race_uses_stream(const EngineState& s, uint64_t stream_id);
// Offers a stream's outcome to the race: true when it was a started candidate's probe.
bool race_on_response(EngineState& s, uint64_t stream_id, const AttemptOutcome& outcome,
                      EngineTime now);

// ---- Reports (report_state.cpp) ----
void report_abort_batch(EngineState& s);
void report_reset(EngineState& s);
bool report_has_work(const EngineState& s);
// Records, sums, labels or tokens, a filled mark, a token request or a failed-request day.
bool report_holds_anything(const ReportState& r);
// The host's country and AS number for the current network.
void report_country_intake(EngineState& s, std::string_view text, uint32_t asn);
void draw_report_jitter(EngineState& s);
// A country label for the current network (a route hint's "net"), kept while route reporting is
// on and the catalog lists report keys.
void store_country_label(EngineState& s, std::string_view cc, uint32_t asn);
// The answer (or failure) of the route batch in flight.
void route_batch_result(EngineState& s, const event::Response& response, EngineTime now);
// The batch in flight gives up for want of a token.
void report_give_up_batch(EngineState& s);
// Whether the headers carry "x-zq-report" (any case) with the report code and a ".".
bool has_report_header(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view code);
// The tick's steps that the route reports own: keys and wallet, hints and batches, intake and
// the route_outbox slot.
// Whether route_hints_step runs after it.
bool report_keys_step(EngineState& s, EngineTime now);
void route_hints_step(EngineState& s, EngineTime now);
void report_intake(EngineState& s, EngineTime now);
void write_route_outbox(EngineState& s);
// The second of an engine time, rounded towards minus infinity.
int64_t utc_second(EngineTime t);
// A wallet of another UTC day than `now`'s is emptied and takes `now`'s day.
void roll_wallet_day(TokenWallet& wallet, EngineTime now);

// ---- Addresses (dns_lanes.cpp) ----
// Outside the public Internet (the DNS lanes' list).
bool is_non_public(const IpAddress& ip);

// ---- Network (network.cpp) ----
bool parse_net_label(std::string_view text);
void switch_network(EngineState& s, std::optional<uint64_t> key, uint8_t flag);
// Tells the host the access edges are due for a refresh, when they are, and draws the next time.
void edges_due(EngineState& s, EngineTime now);
// When the network next needs the tick: a held label settles, the access edges fall due.
std::optional<EngineTime> network_next_wake(const EngineState& s);

// ---- Streams (streams.cpp) ----
// What a closed host stream counts as: none for a redispatch (reason 11).
std::optional<AttemptOutcome> close_outcome(uint8_t reason, std::optional<uint8_t> failure_index,
                                            bool written);
// A response of 400 or more that is not the service's own error body counts as failure 5.
bool answer_is_road_failure(const service::ApiResponse& answer, uint8_t route, bool race_stream);

// ---- One handler per input kind ----
void handle_request(EngineState& s, input::Request& in, EngineTime now);
void handle_catalog(EngineState& s, input::Catalog& in);
void handle_plan_request(EngineState& s, const input::PlanRequest& in, EngineTime now);
void handle_plan_outcome(EngineState& s, const input::PlanOutcome& in, EngineTime now);
void handle_country_query(EngineState& s, input::CountryQuery& in, EngineTime now);
void handle_fetch(EngineState& s, input::Fetch& in, EngineTime now);
void handle_cancel(EngineState& s, const input::Cancel& in);
void handle_queue(EngineState& s, input::Queue& in, EngineTime now);
void handle_reporting(EngineState& s, const input::Reporting& in);
void handle_report_auth(EngineState& s, input::ReportAuth& in, EngineTime now);
void handle_route_hints(EngineState& s, const input::RouteHints& in);
void handle_report_tokens(EngineState& s, input::ReportTokens& in, EngineTime now);
void handle_stream_send(EngineState& s, input::StreamSend& in);
void handle_stream_event(EngineState& s, input::StreamEvent& in, EngineTime now);
void handle_host_event(EngineState& s, HostEvent& in, EngineTime now);

}  // namespace zq::engine
