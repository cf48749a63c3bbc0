// The route-report state as the input handlers and the tick's steps meet it; the records,
// batches and tokens themselves are in route_reports.cpp and report_tokens.cpp.
#include <algorithm>

#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/report_records.h"
#include "engine/route_reports.h"

namespace zq::engine {

void report_abort_batch(EngineState& s) { cancel_route_batch(s); }

void report_reset(EngineState& s) { reset_report_state(s); }

bool report_holds_anything(const ReportState& r) {
  return !r.ring.empty() || !r.sums.empty() || !r.labels.empty() || !r.wallet.tokens.empty() ||
         r.wallet.filled || r.token_request || r.token_failed_day;
}

bool report_has_work(const EngineState& s) {
  const ReportState& r = s.report;
  return r.batch_in_flight || r.token_wait_since || r.auth || report_holds_anything(r);
}

void report_country_intake(EngineState& s, std::string_view text) {
  (void)s;
  (void)text;
}

void report_give_up_batch(EngineState& s) {
  s.report.batch_in_flight = false;
  s.report.batch_network_key.reset();
}

bool report_keys_step(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  if (!r.lists_keys) return false;
  const int64_t secs = now / 1000 - (now % 1000 < 0 ? 1 : 0);
  const bool valid = std::any_of(r.keys.begin(), r.keys.end(), [&](const service::ReportKey& k) {
    return k.started_at <= secs && secs < k.expires_at;
  });
  if (!valid) {
    r.lists_keys = false;
    if (!report_holds_anything(r)) return false;
    reset_report_state(s);
    return true;
  }
  if (r.reporting) {
    report_intake(s, now);
    request_report_tokens(s, now);
  }
  return true;
}

void route_hints_step(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  if (!s.link_up || (s.label_seen && !s.network_key)) {
    cancel_route_batch(s);
    return;
  }
  if (r.batch_in_flight) {
    const bool current =
        r.batch_network_known ? s.network_key == r.batch_network_key : !s.network_key.has_value();
    if (current) return;
    cancel_route_batch(s);
    r.auth.reset();
  }
  prune_reports(s, now);
  route_batch_step(s, now);
}

void write_route_outbox(EngineState& s) {
  ReportState& r = s.report;
  if (r.outbox_changed) {
    r.outbox_changed = false;
    r.outbox_deleted = false;
    s.actions.emplace_back(
        HostCommand{command::StoreWrite{kSlotRouteOutbox, 1, route_outbox_document(r)}});
  } else if (r.outbox_deleted) {
    r.outbox_deleted = false;
    s.actions.emplace_back(HostCommand{command::StoreWrite{kSlotRouteOutbox, 1, std::nullopt}});
  }
}

int64_t utc_day(EngineTime t) {
  constexpr int64_t kDayMs = 86'400'000;
  return t / kDayMs - (t % kDayMs < 0 ? 1 : 0);
}

void draw_report_jitter(EngineState& s) {
  const int64_t jitter_s = s.report.policy.jitter_s;
  const uint64_t span = jitter_s <= 0 ? 0 : static_cast<uint64_t>(jitter_s) * 1000;
  s.report.jitter_delay =
      span == 0 ? 0 : static_cast<EngineTime>(splitmix64_next(s.jitter_random) % span);
}

}  // namespace zq::engine
