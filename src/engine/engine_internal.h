// The operations the input handlers, the tick and the dispatch share inside `engine_handle`.
// Several bodies here are the least the input handlers need; the parts of the engine that own
// them (dispatch, race, road knowledge, capabilities and outbox, route reports) fill them in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/ip_address.h"
#include "base/json.h"
#include "engine/engine_state.h"

namespace zq::engine {

// ---- Requests (requests.cpp) ----
// A stream that ended without an answer: the failure code counted against the attempt (0 to 8).
struct AttemptFailure {
  uint8_t code = 0;
  bool operator==(const AttemptFailure&) const = default;
};
// The engine closed the stream itself: no failure is counted.
struct ClosedOnCommand {
  bool operator==(const ClosedOnCommand&) const = default;
};
using AttemptOutcome = std::variant<service::ApiResponse, AttemptFailure, ClosedOnCommand>;

// Validates the request and queues it, or answers it at once.
void enqueue_request(EngineState& s, uint64_t id, service::ApiRequest request, EngineTime deadline);
// Ends a request: a Response for a host id; an engine id belongs to a fetch job.
void finish_request(EngineState& s, uint64_t id,
                    tl::expected<service::ApiResponse, service::ReasonCode> outcome,
                    std::optional<ConnectPlan> plan);
void cancel_request(EngineState& s, uint64_t id);
void engine_on_response(EngineState& s, uint64_t stream_id, AttemptOutcome outcome, EngineTime now);
void close_stream_action(EngineState& s, uint64_t stream_id);
PendingRequest* dispatched_on(EngineState& s, uint64_t stream_id);

// ---- Fetch jobs (fetch_jobs.cpp) ----
void start_fetch_attempt(EngineState& s, FetchJob& job, bool with_storage, EngineTime now);
void fetch_step(EngineState& s, EngineTime now);
void finish_fetch_job(EngineState& s, FetchJob& job);

// ---- Plans (fetch_jobs.cpp) ----
// Answers a PlanRequest with the plans for the api host.
void road_plans(EngineState& s, uint64_t id);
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
// The earliest dispatch time of an outstanding direct catalog fetch.
std::optional<EngineTime> direct_fetch_outstanding(const EngineState& s);
bool session_road_is_front(const EngineState& s);
bool session_road_current(const EngineState& s);
bool race_uses_stream(const EngineState& s, uint64_t stream_id);

// ---- Reports (report_state.cpp) ----
void report_abort_batch(EngineState& s);
void report_reset(EngineState& s);
bool report_has_work(const EngineState& s);
void report_country_intake(EngineState& s, std::string_view text);
void draw_report_jitter(EngineState& s);
// The batch in flight gives up for want of a token.
void report_give_up_batch(EngineState& s);
// Whether the headers carry "x-zq-report" (any case) with the report code and a ".".
bool has_report_header(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view code);
// The UTC day of an engine time, rounded towards minus infinity.
int64_t utc_day(EngineTime t);
// The same clamped to 0..4,294,967,295, as report records and token requests keep it.
uint32_t utc_day_u32(EngineTime t);
// A wallet of another UTC day than `now`'s is emptied and takes `now`'s day.
void roll_wallet_day(TokenWallet& wallet, EngineTime now);

// ---- Outbox and capabilities (outbox.cpp) ----
void persist_outbox(EngineState& s);
void outbox_retry_now(EngineState& s, EngineTime now);
bool capability_accepts(EngineState& s, const PoolKey& key, const service::ApiResponse& answer,
                        std::string_view country);

// ---- Addresses (dns_lanes.cpp) ----
// Outside the public Internet (the DNS lanes' list).
bool is_non_public(const IpAddress& ip);

// ---- Network (network.cpp) ----
bool parse_net_label(std::string_view text);
void switch_network(EngineState& s, std::optional<uint64_t> key, uint8_t flag);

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
