// The route-report state as the input handlers and the tick's steps meet it; the records,
// batches and tokens themselves are in route_reports.cpp and report_tokens.cpp.
#include <algorithm>

#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "engine/report_records.h"
#include "engine/route_reports.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {
// At most 8 country labels and 8 network-day hint pairs are kept; a hint request gets a 20-second
// deadline.
constexpr size_t kMaxReportLabels = 8;
constexpr size_t kMaxHintPairs = 8;
constexpr EngineTime kHintDeadlineMs = 20'000;
}  // namespace

void report_abort_batch(EngineState& s) { cancel_route_batch(s); }

void report_reset(EngineState& s) { reset_report_state(s); }

// True while the ring, sums, labels, wallet or token state still carry something; a reset is
// needed only then.
bool report_holds_anything(const ReportState& r) {
  return !r.ring.empty() || !r.sums.empty() || !r.labels.empty() || !r.wallet.tokens.empty() ||
         r.wallet.filled || r.token_request || r.token_failed_day;
}

bool report_has_work(const EngineState& s) {
  const ReportState& r = s.report;
  return r.batch_in_flight || r.token_wait_since || r.auth || report_holds_anything(r);
}

void report_country_intake(EngineState& s, std::string_view text, uint32_t asn) {
  store_country_label(s, text, asn);
}

void report_give_up_batch(EngineState& s) {
  s.report.batch_in_flight = false;
  s.report.batch_network_key.reset();
}

// A key counts as valid when started_at <= secs < expires_at, e.g. a key spanning 100 to 200 is no
// longer valid at 200. Answers false when keys are not listed, or when losing them finds nothing
// to clear. While reporting, intake runs before the token request.
bool report_keys_step(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  if (!r.lists_keys) return false;
  const int64_t secs = utc_second(now);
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

namespace {

// Once per network and day, the route host is asked what it knows of this network: only over a
// direct or fronted road, whose address is the network's own.
void ask_route_hint(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  // Skipped while hints are off, while one is in flight, or with no network key.
  if (!r.hint || r.hint_in_flight || !s.network_key) return;
  const uint64_t key = *s.network_key;
  const DaySum pair{key, day_index(now)};
  if (std::find(r.hint_pairs.begin(), r.hint_pairs.end(), pair) != r.hint_pairs.end()) return;
  const auto host = service::service_host(service::HostRole::Route).host;
  const auto choice = route_host_road(s, host);
  if (!choice || !(std::holds_alternative<PlanDirect>(choice->plan) ||
                   std::holds_alternative<PlanFront>(choice->plan)))
    return;
  const uint64_t id = next_engine_request_id(s);
  enqueue_request(s, id, service::ApiRequest{"GET", std::string(host), "/v1/route/hint", {}, {}},
                  sat_add(now, kHintDeadlineMs));
  r.hint_in_flight = HintRequest{id, key};
  // Pairs are keyed by network and day, so older days of the same network are dropped first; past
  // 8 pairs, the oldest goes.
  std::erase_if(r.hint_pairs, [&](const DaySum& p) { return p.network_key == key; });
  if (r.hint_pairs.size() >= kMaxHintPairs) r.hint_pairs.erase(r.hint_pairs.begin());
  r.hint_pairs.push_back(pair);
}

}  // namespace

void route_hints_step(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  // With the link down, or a label seen but no network key, any batch is cancelled and nothing
  // else runs.
  if (!s.link_up || (s.label_seen && !s.network_key)) {
    cancel_route_batch(s);
    return;
  }
  if (r.batch_in_flight) {
    // A batch stays in flight only if it still matches the current network, or no network when its
    // network was unknown; otherwise it is cancelled, its auth dropped, and then hint, prune and
    // batch step run in that order.
    const bool current =
        r.batch_network_known ? s.network_key == r.batch_network_key : !s.network_key.has_value();
    if (current) return;
    cancel_route_batch(s);
    r.auth.reset();
  }
  ask_route_hint(s, now);
  prune_reports(s, now);
  route_batch_step(s, now);
}

void write_route_outbox(EngineState& s) {
  ReportState& r = s.report;
  // A pending change wins over a pending deletion; both flags are cleared, and a missing content
  // deletes the slot.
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

void store_country_label(EngineState& s, std::string_view cc, uint32_t asn) {
  ReportState& r = s.report;
  // Each network holds one label: an equal label changes nothing, a differing one replaces it in
  // place, and a new network evicts the oldest when 8 are held.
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

// Floor division rounds negative times down, so -1 ms gives second -1, not 0.
int64_t utc_second(EngineTime t) { return floor_div(t, 1000); }

void draw_report_jitter(EngineState& s) { s.report.jitter_delay = batch_jitter(s); }

}  // namespace zq::engine
