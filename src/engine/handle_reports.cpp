// The Queue, Reporting and RouteHints inputs: the support report outbox and the switches of
// route reporting and of the catalog's route hints.
#include <algorithm>
#include <cctype>
#include <limits>

#include "engine/engine_internal.h"
#include "service/api_route.h"

namespace zq::engine {
namespace {

// Report bodies over 262,144 bytes are refused at queue time.
constexpr size_t kMaxReportBody = 262'144;
// Caps an item's life even when the host's own expiry is later.
constexpr EngineTime kMaxOutboxLifeMs = 259'200'000;  // three days
constexpr uint8_t kQueueAccepted = 0;
// QueueResult code 2 here means refused, and outbox.cpp uses the same value for a report given up.
constexpr uint8_t kQueueRefused = 2;

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char goes through unsigned char so tolower never receives a negative value.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void queue_result(EngineState& s, uint64_t id, uint8_t result) {
  s.actions.emplace_back(EngineEvent{event::QueueResult{id, result}});
}

// A queued report must be a POST to the report host at /v1/support/report, not yet expired, within
// the body cap, with a non-empty code and a matching x-zq-report header.
bool acceptable(const EngineState& s, const input::Queue& in, EngineTime now) {
  const auto& r = in.request;
  if (r.method != "POST" || r.host != service::service_host(service::HostRole::Report).host)
    return false;
  // With no '?', find returns npos and substr keeps the whole path, so "/v1/support/report?x=1"
  // and "/v1/support/report" both pass.
  if (std::string_view(r.path).substr(0, r.path.find('?')) != "/v1/support/report") return false;
  if (now >= to_engine_time(s.clock, in.expiry)) return false;
  if (r.body.size() > kMaxReportBody || in.report_code.empty()) return false;
  return has_report_header(r.headers, in.report_code);
}

}  // namespace

bool has_report_header(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view code) {
  // The header name is compared lowercased, but the value must equal the code plus a dot exactly:
  // code "ab" needs the value "ab.".
  const std::string tag = std::string(code) + ".";
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return lower(h.first) == "x-zq-report" && h.second == tag;
  });
}

void handle_queue(EngineState& s, input::Queue& in, EngineTime now) {
  if (!acceptable(s, in, now)) return queue_result(s, in.id, kQueueRefused);

  OutboxItem item;
  item.id = in.id;
  item.report_code = std::move(in.report_code);
  item.path = std::move(in.request.path);
  // Only what the report service reads travels; anything else a caller set stays home.
  for (auto& [name, value] : in.request.headers) {
    // Kept names are stored lowercased. Repeated allowed headers are all kept, in their order.
    std::string n = lower(name);
    if (n == "content-type" || n == "content-encoding" || n == "x-zq-report")
      item.headers.emplace_back(std::move(n), std::move(value));
  }
  item.body = std::move(in.request.body);
  // The earlier of now + three days and the host's expiry. next_attempt = now lets the next
  // outbox_step send at once if attempt_due allows.
  item.expiry = std::min(sat_add(now, kMaxOutboxLifeMs), to_engine_time(s.clock, in.expiry));
  item.next_attempt = now;

  // The outbox holds one item, so the new one replaces the old. An old request in flight is
  // cancelled, and an old item with an id is told it was refused before the new one is accepted.
  std::optional<OutboxItem> old = std::exchange(s.report_outbox, std::move(item));
  if (old && old->in_flight && old->request_id) cancel_request(s, *old->request_id);
  if (old && old->id) queue_result(s, *old->id, kQueueRefused);
  queue_result(s, in.id, kQueueAccepted);
  persist_report_outbox(s);
  // Clearing the report role's retry keeps the new item from inheriting the old item's backoff.
  clear_role_retry(s, service::HostRole::Report);
}

void handle_reporting(EngineState& s, const input::Reporting& in) {
  if (in.on) {
    // Seed 0 is a replay or test engine that must never report on its own.
    if (s.report.reporting || s.seed == 0) return;
    s.report.reporting = true;
    draw_report_jitter(s);
    return;
  }
  // Turning off is a no-op only when reporting is off and nothing is in flight or pending.
  // Otherwise the batch is aborted before the state is reset.
  if (!s.report.reporting && !s.report.batch_in_flight && !report_has_work(s)) return;
  report_abort_batch(s);
  s.report.reporting = false;
  report_reset(s);
}

void handle_report_auth(EngineState& s, input::ReportAuth& in, EngineTime now) {
  auto& r = s.report;
  // A token is taken only while one is awaited. The wait ends here whether or not the token is
  // usable.
  if (!r.token_wait_since) return;
  r.token_wait_since.reset();
  // A token fetched for another network must not label this one's batch.
  const bool usable = in.token && r.reporting && r.lists_keys && s.network_key &&
                      r.batch_network_key && *s.network_key == *r.batch_network_key;
  if (!usable) return report_give_up_batch(s);
  EngineTime time = now;
  if (in.has_time) {
    // in.time is in seconds. Above int64 max / 1000 the multiply would overflow, so the result
    // saturates. The min with now means a future time never exceeds now.
    constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000;
    const int64_t given = in.time > kMaxSeconds ? std::numeric_limits<int64_t>::max()
                                                : static_cast<int64_t>(in.time) * 1000;
    time = std::min(now, given);
  }
  const auto& text = *in.token;
  // The token text is copied into SecretBytes together with the batch's network key, the time, and
  // the UTC day of now.
  r.auth = ReportAuthToken{SecretBytes(std::span<const uint8_t>(
                               reinterpret_cast<const uint8_t*>(text.data()), text.size())),
                           *r.batch_network_key, time, utc_day(now)};
  // The host's copy of the text is wiped with the input.
  secure_wipe(in.token->data(), in.token->size());
}

void handle_route_hints(EngineState& s, const input::RouteHints& in) {
  auto& h = s.route_hints;
  h.switch_on = in.on;
  // Without a catalog only the switch is recorded, and ech_first and road_bits keep their old
  // values.
  if (!s.catalog) return;
  // Switching off clears both. Switching on copies the catalog's values.
  h.ech_first = in.on && h.catalog_ech_first;
  h.road_bits = in.on ? h.catalog_road_bits : 0;
}

}  // namespace zq::engine
