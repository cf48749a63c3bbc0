// The engine's retry machinery and the support-report outbox: at most one queued POST to the
// report host, delivered with retries until it expires. Its slot (report_outbox) is written
// flagged: it holds the body of a support report, which no host keeps on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "engine/engine_state.h"

namespace zq::engine {

// {floor, base, cap}: floor plus a draw below min(cap, base * 2^n).
struct BackoffTable {
  EngineTime floor = 0;
  EngineTime base = 0;
  EngineTime cap = 0;
};
// The report outbox, the report role's retry entry and the route batch.
inline constexpr BackoffTable kReportBackoff{60'000, 60'000, 21'540'000};

// floor + ((min(cap, base * 2^min(n, 30)) * r) >> 64), an unsigned 128-bit product; sums and
// products saturate.
EngineTime report_backoff(const BackoffTable& table, uint32_t n, uint64_t r);
// report_backoff with the next value of the jitter random state.
EngineTime retry_delay(EngineState& s, const BackoffTable& table, uint32_t n);
// The UTC day of an engine time, clamped to 0..4,294,967,295.
uint32_t day_index(EngineTime ms);
// A fresh route-batch jitter below the report policy's jitter_s seconds; 0 without one.
EngineTime batch_jitter(EngineState& s);

// The role's entry backs off once more (one jitter draw whatever the role); removed again by
// clear_role_retry. Only the report role's not-before time gates anything.
void schedule_role_retry(EngineState& s, service::HostRole role, EngineTime now);
void clear_role_retry(EngineState& s, service::HostRole role);
// When the outbox next needs the tick: its item expires, or its next attempt falls due (not
// before the report role's retry allows).
std::optional<EngineTime> outbox_next_wake(const EngineState& s);
// Lets the outbox try at once, unless not forced and it tried less than 60 s ago.
void outbox_retry_now(EngineState& s, EngineTime now, bool forced);

// The report_outbox document of an item, members sorted.
std::string report_outbox_document(const OutboxItem& item);
// StoreWrite {1, flag 1} with the item, or without bytes (deletion) when the outbox is empty.
void persist_report_outbox(EngineState& s);
// QueueResult {id, result} for an item the host queued in this run (one with an id).
void queue_result_event(EngineState& s, std::optional<uint64_t> item_id, uint8_t result);
// The tick's outbox step: expiry, the link-down cancel, and an attempt when one is due.
void outbox_step(EngineState& s, EngineTime now);

// The outbox's own reading of "retry-after": the first such header only, its value trimmed, a
// decimal integer with an optional sign within the signed 64-bit range, clamped to 0..3,600 s.
// The agent's calls read the header their own way (digits only); a report that the service asks
// to hold back must never be sent sooner because of a sign or an over-long value.
std::optional<EngineTime> retry_after_ms(
    const std::vector<std::pair<std::string, std::string>>& headers);
// The answer (or failure) of the outbox's attempt in flight.
void on_outbox_answer(EngineState& s,
                      const tl::expected<service::ApiResponse, service::ReasonCode>& outcome,
                      EngineTime now);

}  // namespace zq::engine
