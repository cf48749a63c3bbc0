// Route reports: road outcomes become report records kept per network in a bounded ring, and go
// to the route host in batches, late, with jitter, at most a few times a day, each carrying a
// one-use token of the day's wallet when one is at hand. Engine logic without I/O: the tick
// runs the intake, pruning and batch steps; the batch result comes back through the answers the
// step settles.
#pragma once

#include <optional>
#include <string>

#include "engine/engine_state.h"

namespace zq::engine {

inline constexpr size_t kReportBodyLimit = 32'768;
inline constexpr size_t kGuardedReportBodyLimit = 12'288;
inline constexpr EngineTime kTokenWaitMs = 30'000;

// When the route reports next need the tick while reporting with report keys: the next UTC day,
// the next batch (none in flight), the end of a wait for tokens.
std::optional<EngineTime> route_reports_next_wake(const EngineState& s);

// What the next batch would report on.
struct BatchCandidate {
  std::optional<NetLabel> net;  // a batch for a previous network names it
  uint64_t network_key = 0;
  EngineTime earliest = 0;  // the earliest record time of that network
  bool current = false;     // the batch is for the current network
};

// The record a road outcome gives under the evidence policy switches; none when the road is not
// reported.
std::optional<Record> build_report_record(const ReportState& r, const RoadOutcomeRecord& outcome,
                                          uint32_t day);

// Brings the evidence policy switches up to the catalog's policy.
void update_evidence_switches(EngineState& s);

std::optional<BatchCandidate> report_batch_candidate(const ReportState& r, bool network_known,
                                                     uint64_t network_key);
EngineTime report_batch_due(const ReportState& r, const BatchCandidate& c, EngineTime now);

// The body of a batch: the records that fit within `limit` bytes, and how many did.
struct BatchBody {
  std::string text;
  size_t records = 0;
};
BatchBody route_batch_body(bool v2, const std::optional<NetLabel>& net,
                           const std::vector<const Record*>& records, size_t limit);

void send_route_batch(EngineState& s, EngineTime now);
// The answer (or failure) of the route batch in flight, as the step settles its answers.
void route_batch_result(EngineState& s, const event::Response& response, EngineTime now);
// The batch becomes idle; a request in flight is withdrawn.
void cancel_route_batch(EngineState& s);
// Everything but the reporting switch and the catalog's report keys returns to its start, and
// route_outbox is deleted by the next write.
void reset_report_state(EngineState& s);
// The road and plan that the session road gives for `host`; none without a session road.
std::optional<RoadChoice> route_host_road(const EngineState& s, std::string_view host);

// In the tick after the hint request: old records go, the day's evidence summary comes in, and
// a batch is sent when due.
void prune_reports(EngineState& s, EngineTime now);
void route_batch_step(EngineState& s, EngineTime now);
// Refreshes the due time of the next batch, for the engine's next deadline.
void refresh_batch_due(EngineState& s, EngineTime now);

// The route-report token wallet's request side, run with the report keys in the tick.
void request_report_tokens(EngineState& s, EngineTime now);

}  // namespace zq::engine
