// The route-report state. Batches, tokens and their records come with the route reports; what
// is here is what the input handlers need of it.
#include <algorithm>

#include "engine/engine_internal.h"
#include "engine/report_records.h"

namespace zq::engine {
namespace {
constexpr size_t kMaxReportLabels = 8;
}

void report_abort_batch(EngineState& s) {
  s.report.batch_in_flight = false;
  s.report.token_wait_since.reset();
}

void report_reset(EngineState& s) {
  s.report.next_batch_due.reset();
  s.report.token_wait_since.reset();
}

bool report_has_work(const EngineState& s) {
  return s.report.batch_in_flight || s.report.next_batch_due.has_value();
}

void report_country_intake(EngineState& s, std::string_view text) {
  (void)s;
  (void)text;
}

void report_give_up_batch(EngineState& s) {
  s.report.batch_in_flight = false;
  s.report.batch_network_key.reset();
}

void report_keys_step(EngineState& s, EngineTime now) {
  (void)s;
  (void)now;
}

void route_hints_step(EngineState& s, EngineTime now) {
  (void)s;
  (void)now;
}

void report_intake(EngineState& s, EngineTime now) {
  (void)s;
  (void)now;
}

void write_route_outbox(EngineState& s) { (void)s; }

void store_country_label(EngineState& s, std::string_view cc, uint32_t asn) {
  ReportState& r = s.report;
  if (!r.reporting || !r.lists_keys || !s.network_key || !country_label_ok(cc, asn)) return;
  NetLabel label{*s.network_key, std::string(cc), asn};
  auto held = std::find_if(r.labels.begin(), r.labels.end(),
                           [&](const NetLabel& l) { return l.network_key == *s.network_key; });
  if (held != r.labels.end()) {
    if (*held == label) return;
    *held = std::move(label);
  } else {
    if (r.labels.size() >= kMaxReportLabels) r.labels.erase(r.labels.begin());
    r.labels.push_back(std::move(label));
  }
  r.outbox_changed = true;
}

void route_batch_result(EngineState& s, const event::Response& response, EngineTime now) {
  (void)response;
  (void)now;
  s.report.batch_in_flight = false;
  s.report.batch_request_id.reset();
}

int64_t utc_day(EngineTime t) {
  constexpr int64_t kDayMs = 86'400'000;
  return t / kDayMs - (t % kDayMs < 0 ? 1 : 0);
}

void draw_report_jitter(EngineState& s) { s.report.jitter_delay = batch_jitter(s); }

}  // namespace zq::engine
