/*
 * Keeps the process-wide observation state: it asks for a one-day blind-signed observation token
 * on ticket issue requests, completes and holds it from the answers, files country labels under a
 * salted hash, and queues observation posts. Every entry point locks the shared mutex around
 * `ObsState`; prepare_obs_token must run before refresh_obs_tickets, because only a pending
 * request can be completed. A pending request is cleared when its answer is read, whether the
 * token verifies or not. Held tokens and labels are keyed by the UTC day from `floor_div(now,
 * kDaySeconds)`, and a held token from another day is dropped before any use.
 */
#include "agent/sessobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "agent/util.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "service/api_route.h"
#include "service/reason_code.h"

namespace zq::agent {

namespace {

using service::ReasonCode;

constexpr std::string_view kLabelBases[] = {"wifi", "cell", "eth", "wired", "other"};

// Accepts 1 to 16 characters of lowercase ASCII letters and digits; an empty suffix is rejected
// here, and the bare base is handled by the caller instead.
bool is_label_suffix(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// The number of entries of an array member; 0 when it is absent or not an array.
size_t array_size(const json::Json& obj, std::string_view name) {
  const json::Json* v = json::first_member(obj, name);
  return v && v->is_array() ? v->size() : 0;
}

// BadKey means the answer's key is not the expected one, so it maps to the epoch code. Signature
// or input problems map to an invalid ticket. Random failures, internal faults and any value
// outside the enum end up as CpInternal.
ReasonCode reason_of_fault(service::TokenFault f) {
  switch (f) {
    case service::TokenFault::BadKey:
      return ReasonCode::CpEpochUnknown;
    case service::TokenFault::BadSignature:
    case service::TokenFault::Unverified:
    case service::TokenFault::InputMismatch:
      return ReasonCode::CpTicketInvalid;
    case service::TokenFault::RandomFailed:
    case service::TokenFault::Internal:
      break;
  }
  return ReasonCode::CpInternal;
}

// A new pending request for the day's key, when exactly one key of that name serves the day and
// cohort. Caller holds the lock.
std::optional<PendingObsToken> ask_for_token(const service::Catalog& catalog, int64_t day,
                                             bool test, const service::RandomFill& fill) {
  // The day must fit in the catalog's 32-bit day field; a negative or larger day asks for nothing.
  if (day < 0 || day > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  const std::string name = obs_key_name(day, test);
  const auto day32 = static_cast<uint32_t>(day);
  const service::ObsKey* key = nullptr;
  size_t count = 0;
  // Each candidate's id, day and cohort are checked again, and the request goes ahead only if
  // exactly one key matches. With no match or a duplicate, the function returns none.
  for (const service::ObsKey& k : service::find_obs_key(catalog.obs_keys, name, day32, test)) {
    if (k.id != name || k.d != day32 || k.test != test) continue;
    ++count;
    key = &k;
  }
  if (count != 1) return std::nullopt;
  auto der = service::decode_report_key_spki(key->pub);
  if (!der) return std::nullopt;
  PendingObsToken p;
  p.day = day;
  p.test_cohort = test;
  p.key_id = service::token_key_id(*der);
  // A missing filler, or one that fails, gives no request rather than a predictable nonce.
  if (!fill || !fill(p.nonce.mut_span())) return std::nullopt;
  service::TokenNonce nonce;
  // The nonce goes into a separate TokenNonce only to build the token input, and that copy is
  // wiped as soon as the input exists.
  std::memcpy(nonce.data(), p.nonce.data(), nonce.size());
  const service::TokenInput input = service::session_token_input(nonce, p.key_id);
  secure_wipe(nonce.data(), nonce.size());
  auto blinded = service::blind_token(input, *der, fill);
  if (!blinded) return std::nullopt;
  p.key = std::move(*der);
  p.blinded = std::move(*blinded);
  return p;
}

// The token of the answer's key and blind signature, checked against the pending request.
tl::expected<SecretBytes, ReasonCode> finish_obs_token(const PendingObsToken& p,
                                                       std::string_view key_text,
                                                       std::string_view sig_text) {
  const auto der = service::decode_report_key_spki(key_text);
  if (!der) return tl::make_unexpected(ReasonCode::CpEpochUnknown);
  // The answer's key must hash to the same id that the request was blinded under; otherwise the
  // signature is for a different key.
  if (service::token_key_id(*der) != p.key_id)
    return tl::make_unexpected(ReasonCode::CpEpochUnknown);
  const auto sig = base64_decode(sig_text);
  if (!sig) return tl::make_unexpected(ReasonCode::CpBadRequest);
  auto token = service::finish_token(p.blinded.input, p.blinded, *sig, *der);
  if (!token) return tl::make_unexpected(reason_of_fault(token.error()));
  // A finished token is accepted only at the fixed length, and only when its leading
  // kTokenInputLen bytes equal the input that was blinded.
  if (token->size() != kObsTokenLen ||
      service::token_input_differs(p.blinded.input, token->span().first(service::kTokenInputLen)))
    return tl::make_unexpected(ReasonCode::CpTicketInvalid);
  return std::move(*token);
}

// Lets a held token live only for its own UTC day.
void roll_held(ObsState& s, int64_t today) {
  if (s.held && s.held->day != today) s.held.reset();
}

}  // namespace

// A function-local static, so it is built once, thread-safely, on first call.
ObsShared& obs_shared() {
  static ObsShared shared;
  return shared;
}

SaltedHash::SaltedHash(const service::TicketNonce& nonce) : fed_(std::span<const uint8_t>(nonce)) {}

// Builds a new buffer holding the old bytes plus `text` rather than hashing incrementally, so
// finish() hashes the nonce followed by every appended text in order. Because finish is const, it
// can be called more than once with the same result.
void SaltedHash::update(std::string_view text) {
  SecretBytes grown(fed_.size() + text.size());
  if (!fed_.empty()) std::memcpy(grown.data(), fed_.data(), fed_.size());
  if (!text.empty()) std::memcpy(grown.data() + fed_.size(), text.data(), text.size());
  fed_ = std::move(grown);
}

std::array<uint8_t, 32> SaltedHash::finish() const { return crypto::sha256(fed_.span()); }

SaltedHash salted_sha256(const service::Voucher& voucher) { return SaltedHash(voucher.nonce); }

std::string_view network_label() { return "wired"; }

// Example: "wifi:home1" starts with "wifi" and ":home1" passes, so it is kept as is; "wifi-x" and
// "WIFI" fail every base and become "other".
std::string net_label_text(std::string_view text) {
  for (std::string_view base : kLabelBases) {
    if (!text.starts_with(base)) continue;
    const std::string_view rest = text.substr(base.size());
    if (rest.empty() || ((rest[0] == ':' || rest[0] == '.') && is_label_suffix(rest.substr(1))))
      return std::string(text);
  }
  return "other";
}

bool obs_active() {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  return o.state.active;
}

std::string obs_key_name(int64_t day, bool test_cohort) {
  return test_cohort ? fmt::format("obs-test-d{}", day) : fmt::format("obs-d{}", day);
}

bool obs_test_cohort() {
  // Any value other than exactly "1", including an unset variable, gives the normal cohort.
  const char* v = std::getenv("ZQ_OBS_COHORT");
  return v && std::string_view(v) == "1";
}

// Returns the body unchanged when there is nothing to add, or when it is not a JSON object.
std::string prepare_obs_token(std::string_view body, const service::Catalog& catalog, int64_t now,
                              const service::RandomFill& fill) {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  ObsState& s = o.state;
  // With collection off, any request in flight is abandoned, so a later answer cannot complete it.
  if (!s.active) {
    s.pending.reset();
    return std::string(body);
  }
  const bool test = obs_test_cohort();
  // floor_div keeps negative times on the earlier day.
  const int64_t today = floor_div(now, kDaySeconds);
  roll_held(s, today);
  if (!s.held && !s.pending) {
    const auto [start, end] = service::day_window(today);
    // Asks only when no token is held or pending, and only well inside the day. For example, with
    // start S, now = S+30 is too early and asks nothing, while S+60 through end-61 asks.
    if (now - start >= kObsDayMarginSecs && end - now > kObsDayMarginSecs)
      s.pending = ask_for_token(catalog, today, test, fill);
  }
  const bool label_wanted = !catalog.label_keys.empty();
  if (!s.pending && !label_wanted) return std::string(body);
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::string(body);
  // The blinded message rides only while the request carries fewer than kMaxBlindedOnIssue in
  // "blinded" and "report_blinded" together; the pending request is kept either way.
  if (s.pending &&
      array_size(*doc, "blinded") + array_size(*doc, "report_blinded") < kMaxBlindedOnIssue)
    (*doc)["obs_blinded"] = base64_encode(s.pending->blinded.blinded);
  if (label_wanted) (*doc)["cc_label"] = true;
  return json::dump_line(*doc);
}

void refresh_obs_tickets(std::string_view answer, const service::Voucher& voucher,
                         std::string_view net_label, int64_t now) {
  std::optional<std::string> key_text;
  std::optional<std::string> sig_text;
  std::optional<service::Label> label;
  // The answer is parsed before the lock is taken. Only the first of at most kMaxCcLabels entries
  // that reads as a valid label is used.
  if (auto doc = json::parse(answer); doc && doc->is_object()) {
    key_text = json::get_string(*doc, "obs_key");
    sig_text = json::get_string(*doc, "obs_sig");
    if (const json::Json* list = json::first_member(*doc, "cc_labels"); list && list->is_array()) {
      const size_t n = std::min(list->size(), kMaxCcLabels);
      for (size_t i = 0; i < n && !label; ++i) {
        auto read = service::read_label_value((*list)[i]);
        if (read && service::is_valid_cc_label(*read)) label = std::move(*read);
      }
    }
  }
  const int64_t today = floor_div(now, kDaySeconds);
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  ObsState& s = o.state;
  roll_held(s, today);
  // The pending request is taken out before it is finished, so a refused answer also clears it,
  // and the next prepare_obs_token asks again.
  if (s.pending && key_text && sig_text) {
    const PendingObsToken pending = std::move(*s.pending);
    s.pending.reset();
    auto token = finish_obs_token(pending, *key_text, *sig_text);
    if (token) {
      // The token is filed under the day of the answer and turned into its "PrivateToken" header;
      // only the reason code is logged on refusal.
      s.held = HeldObsToken{today, SecretText(service::private_token_header(token->span()))};
    } else {
      ZQ_LOG(Warn, kObsTarget, "obs token refused",
             {"code", service::reason_code_str(token.error())});
    }
  }
  // A label is stored even when no token was pending or the token was refused.
  if (label) store_cc_label(s, voucher, net_label, *label, now);
}

void store_cc_label(ObsState& state, const service::Voucher& voucher, std::string_view net_label,
                    const service::Label& label, int64_t now) {
  // The id is the hex SHA-256 of the voucher's nonce followed by the network label, so the same
  // ticket on another network gets a different id.
  SaltedHash h = salted_sha256(voucher);
  h.update(net_label);
  const std::string id = hex_encode(h.finish());
  const int64_t today = floor_div(now, kDaySeconds);
  // Clamps the day into 0..UINT32_MAX for the record.
  const uint32_t day = today < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(today, UINT32_MAX));
  // A re-store replaces the old record for the same id, and every record from an earlier day is
  // dropped, so only today's labels remain.
  std::erase_if(state.labels,
                [&](const service::NonceRecord& r) { return r.id == id || r.last_day < day; });
  state.labels.push_back(service::NonceRecord{id, json::dump_line(cc_label_json(label)), 0, day});
}

std::optional<std::string> find_cc_label(const service::Voucher& voucher,
                                         std::string_view net_label, int64_t now) {
  SaltedHash h = salted_sha256(voucher);
  h.update(net_label);
  const std::array<uint8_t, 32> hash = h.finish();
  const int64_t today = floor_div(now, kDaySeconds);
  // Days outside the 32-bit range never match a record.
  if (today < 0 || today > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  // The raw hash and today's day are passed; the stored id is the hex of the same hash.
  auto found = service::find_by_nonce_hash(o.state.labels, hash, static_cast<uint32_t>(today));
  if (!found) return std::nullopt;
  return std::move(found->second);
}

std::optional<SecretText> obs_authorization(int64_t now) {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  roll_held(o.state, floor_div(now, kDaySeconds));
  if (!o.state.held) return std::nullopt;
  return o.state.held->header;
}

// The exchange result is ignored. A failed post is not queued again, because the entry has already
// been taken off the queue.
void post_session_obs(service::ServiceTransport& transport, const QueuedObs& obs, int64_t now_ms) {
  service::ApiRequest request{"POST",
                              std::string(service::service_host(service::HostRole::Sess).host),
                              std::string(kObsPath),
                              {{"Authorization", std::string(obs.authorization.view())},
                               {"Quor-Session", std::string(obs.session.view())},
                               {"Content-Type", "application/json"}},
                              obs.body};
  (void)transport.exchange(request, now_ms + kObsPostTimeoutMs);
  // The request's copies of the credentials go the way of the observation's own.
  for (auto& [name, value] : request.headers) secure_wipe(value.data(), value.size());
}

void queue_session_obs(QueuedObs obs) {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  o.state.queue.push_back(std::move(obs));
}

// Swaps the whole queue out under the lock, so the posts in drain_session_obs run without holding
// the mutex and new entries can be queued meanwhile.
std::deque<QueuedObs> take_session_obs() {
  ObsShared& o = obs_shared();
  std::lock_guard<std::mutex> lock(o.mu);
  return std::exchange(o.state.queue, {});
}

void drain_session_obs(service::ServiceTransport& transport, int64_t now_ms) {
  for (const QueuedObs& obs : take_session_obs()) post_session_obs(transport, obs, now_ms);
}

}  // namespace zq::agent
