// The engine's retry machinery: the backoff formula and its jitter, the per-role retry list,
// and the support-report outbox with its slot, its step in the tick and the reading of its
// answers.
#include "engine/outbox.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/encoding.h"
#include "base/splitmix64.h"
#include "base/text.h"
#include "engine/engine_internal.h"
#include "engine/engine_new.h"
#include "service/api_answers.h"

namespace zq::engine {
namespace {
// Holds the 64×64-bit product in report_backoff.
__extension__ typedef unsigned __int128 u128;

// An unforced outbox_retry_now within 60 s of the last attempt is ignored.
constexpr EngineTime kRetryNowAfterMs = 60'000;
// Each attempt gets 20 s, or less if the item expires sooner.
constexpr EngineTime kAttemptDeadlineMs = 20'000;
constexpr EngineTime kMaxRetryAfterS = 3'600;
constexpr uint8_t kResultDelivered = 1;
constexpr uint8_t kResultGivenUp = 2;
// Nothing reads the not-before times of the other roles; they back off like the race.
constexpr BackoffTable kOtherRoleBackoff{30'000, 30'000, 570'000};

// An attempt needs its time reached, the link up, the report role's not-before passed, and, once a
// label has been seen, a network key.
bool attempt_due(const EngineState& s, const OutboxItem& item, EngineTime now) {
  if (now < item.next_attempt || !s.link_up) return false;
  const auto nb = s.role_retries.find(service::HostRole::Report);
  if (nb != s.role_retries.end() && now < nb->second.not_before) return false;
  return !s.label_seen || s.network_key.has_value();
}

void send_attempt(EngineState& s, OutboxItem& item, EngineTime now) {
  const uint64_t id = next_engine_request_id(s);
  service::ApiRequest request{"POST",
                              std::string(service::service_host(service::HostRole::Report).host),
                              item.path,
                              item.headers,
                              {}};
  // The body is copied so the item keeps it for later retries.
  request.body = item.body;
  item.in_flight = true;
  item.request_id = id;
  item.last_attempt = now;
  enqueue_request(s, id, std::move(request),
                  std::min(item.expiry, sat_add(now, kAttemptDeadlineMs)));
}

void finish_item(EngineState& s, uint8_t result) {
  // The id is read before reset destroys the item.
  const std::optional<uint64_t> id = s.report_outbox->id;
  s.report_outbox.reset();
  clear_role_retry(s, service::HostRole::Report);
  queue_result_event(s, id, result);
  persist_report_outbox(s);
}

void retry_item(EngineState& s, const service::ApiResponse* answer, EngineTime now) {
  OutboxItem& item = *s.report_outbox;
  // The backoff uses attempts before the increment, so the first retry draws with n = 0: 60,000 ms
  // plus a draw below 60,000 ms.
  const EngineTime wait = retry_delay(s, kReportBackoff, item.attempts);
  // Retry-After sets a floor. With a backoff of 75,000 ms and "retry-after: 120", the wait is
  // 120,000 ms.
  const EngineTime floor = answer ? retry_after_ms(answer->headers).value_or(0) : 0;
  // attempts saturates at the uint32 maximum rather than wrapping to 0.
  if (item.attempts != std::numeric_limits<uint32_t>::max()) ++item.attempts;
  item.next_attempt = sat_add(now, std::max(wait, floor));
  // The report role backs off too, using a separate jitter draw.
  schedule_role_retry(s, service::HostRole::Report, now);
  persist_report_outbox(s);
}

}  // namespace

EngineTime report_backoff(const BackoffTable& table, uint32_t n, uint64_t r) {
  // With kReportBackoff and n = 3: 60,000 × 8 = 480,000, which is below the cap. By n = 9, 60,000
  // × 512 exceeds 21,540,000, so the cap applies.
  const uint32_t k = std::min<uint32_t>(n, 30);
  EngineTime grown = 0;
  // On overflow, grown saturates toward the sign of base.
  if (__builtin_mul_overflow(table.base, EngineTime{1} << k, &grown))
    grown = table.base < 0 ? std::numeric_limits<EngineTime>::min()
                           : std::numeric_limits<EngineTime>::max();
  EngineTime span = std::min(table.cap, grown);
  // A zero or negative span gives no draw, so the delay is just the floor.
  if (span < 1) span = 0;
  // (span × r) >> 64 maps r onto [0, span). For example, r = 2^63 gives span / 2.
  const auto draw = static_cast<u128>(static_cast<uint64_t>(span)) * r >> 64;
  return sat_add(table.floor, static_cast<EngineTime>(draw));
}

EngineTime retry_delay(EngineState& s, const BackoffTable& table, uint32_t n) {
  return report_backoff(table, n, splitmix64_next(s.jitter_random));
}

uint32_t day_index(EngineTime ms) {
  // Days before the epoch clamp to 0.
  return static_cast<uint32_t>(
      std::clamp<int64_t>(utc_day(ms), 0, std::numeric_limits<uint32_t>::max()));
}

EngineTime batch_jitter(EngineState& s) {
  const int64_t jitter_s = s.report.policy.jitter_s;
  // A non-positive jitter_s disables the jitter.
  const uint64_t span = jitter_s <= 0 ? 0 : static_cast<uint64_t>(jitter_s) * 1000;
  return span == 0 ? 0 : static_cast<EngineTime>(splitmix64_next(s.jitter_random) % span);
}

void schedule_role_retry(EngineState& s, service::HostRole role, EngineTime now) {
  // operator[] creates the entry with zero attempts on first use.
  RoleRetry& entry = s.role_retries[role];
  const BackoffTable& table =
      role == service::HostRole::Report ? kReportBackoff : kOtherRoleBackoff;
  const EngineTime delay = retry_delay(s, table, entry.attempts);
  if (entry.attempts != std::numeric_limits<uint32_t>::max()) ++entry.attempts;
  entry.not_before = sat_add(now, delay);
}

void clear_role_retry(EngineState& s, service::HostRole role) { s.role_retries.erase(role); }

std::optional<EngineTime> outbox_next_wake(const EngineState& s) {
  NextWake wake{s.clock.last};
  // With no item there is no wake. Expiry is always offered. While in flight, only expiry is
  // offered, since the answer resumes the item.
  if (!s.report_outbox) return std::nullopt;
  wake.offer(s.report_outbox->expiry);
  if (!s.report_outbox->in_flight) {
    EngineTime t = s.report_outbox->next_attempt;
    auto nb = s.role_retries.find(service::HostRole::Report);
    // Mirrors attempt_due: the next attempt is never earlier than the report role's not-before.
    if (nb != s.role_retries.end()) t = std::max(t, nb->second.not_before);
    wake.offer(t);
  }
  return wake.at();
}

void outbox_retry_now(EngineState& s, EngineTime now, bool forced) {
  if (!s.report_outbox) return;
  OutboxItem& item = *s.report_outbox;
  // forced skips the 60 s spacing. next_attempt only ever moves earlier.
  if (!forced && item.last_attempt && sat_sub(now, *item.last_attempt) < kRetryNowAfterMs) return;
  item.next_attempt = std::min(item.next_attempt, now);
  clear_role_retry(s, service::HostRole::Report);
}

std::string report_outbox_document(const OutboxItem& item) {
  json::Json headers = json::Json::array();
  // Headers are stored as [name, value] pairs, in order.
  for (const auto& [name, value] : item.headers)
    headers.push_back(json::Json::array({name, value}));
  json::Json doc = json::Json::object();
  doc["v"] = 1;
  doc["path"] = item.path;
  doc["headers"] = std::move(headers);
  doc["expires_at"] = item.expiry;
  doc["code"] = item.report_code;
  // Base64 lets a binary body survive inside the JSON text.
  doc["body"] = base64_encode(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(item.body.data()), item.body.size()));
  doc["attempts"] = item.attempts;
  return json::dump_sorted_line(doc);
}

void persist_report_outbox(EngineState& s) {
  // Slot kSlotReportOutbox with flag 1. With no bytes the write deletes the stored item.
  command::StoreWrite write{kSlotReportOutbox, 1, std::nullopt};
  if (s.report_outbox) {
    const std::string text = report_outbox_document(*s.report_outbox);
    write.bytes = Bytes(text.begin(), text.end());
  }
  s.actions.emplace_back(HostCommand{std::move(write)});
}

void queue_result_event(EngineState& s, std::optional<uint64_t> item_id, uint8_t result) {
  // An item with no id gets no result event.
  if (item_id) s.actions.emplace_back(EngineEvent{event::QueueResult{*item_id, result}});
}

void outbox_step(EngineState& s, EngineTime now) {
  if (!s.report_outbox) return;
  OutboxItem& item = *s.report_outbox;
  // Expiry is checked first, even in flight: the request is cancelled, the item is given up, and
  // the deletion is persisted.
  if (now >= item.expiry) {
    const std::optional<uint64_t> in_flight =
        item.in_flight ? item.request_id : std::optional<uint64_t>{};
    const std::optional<uint64_t> id = item.id;
    s.report_outbox.reset();
    if (in_flight) cancel_request(s, *in_flight);
    queue_result_event(s, id, kResultGivenUp);
    persist_report_outbox(s);
    return;
  }
  if (item.in_flight) {
    // While the link is up, the item waits for its answer. On link down it is unmarked and
    // cancelled, with attempts and next_attempt untouched, so it resends once attempt_due allows.
    if (s.link_up) return;
    item.in_flight = false;
    if (item.request_id) cancel_request(s, *std::exchange(item.request_id, std::nullopt));
    return;
  }
  if (attempt_due(s, item, now)) send_attempt(s, item, now);
}

std::optional<EngineTime> retry_after_ms(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto header = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
    return ascii_iequals(h.first, "retry-after");
  });
  if (header == headers.end()) return std::nullopt;
  std::string_view text = trim(header->second);
  // from_chars takes a minus sign but not a plus sign.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value must be consumed: "120s" and "" are refused.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // "-30" gives 0, and "99999" gives 3,600,000 ms.
  return std::clamp<int64_t>(seconds, 0, kMaxRetryAfterS) * 1000;
}

void on_outbox_answer(EngineState& s,
                      const tl::expected<service::ApiResponse, service::ReasonCode>& outcome,
                      EngineTime now) {
  s.report_outbox->in_flight = false;
  s.report_outbox->request_id.reset();
  // A failed call retries without a Retry-After floor.
  if (!outcome) return retry_item(s, nullptr, now);
  const service::ApiResponse& answer = *outcome;
  const uint16_t status = answer.status;
  // 2xx and 409 count as delivered. 429 and 5xx retry. For other statuses, has_error_word decides
  // between giving up and retrying.
  if ((status >= 200 && status < 300) || status == 409) return finish_item(s, kResultDelivered);
  if (status == 429 || status >= 500) return retry_item(s, &answer, now);
  if (service::has_error_word(status, answer.body)) return finish_item(s, kResultGivenUp);
  retry_item(s, &answer, now);
}

}  // namespace zq::engine
