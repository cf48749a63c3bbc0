// The route-report state. Batches, tokens and their records come with the route reports; what
// is here is what the input handlers need of it.
#include "engine/engine_internal.h"

namespace zq::engine {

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
