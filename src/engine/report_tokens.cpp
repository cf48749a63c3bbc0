// The ReportTokens input: the issuer's blind signatures finish the pending route-report tokens
// and fill the day's wallet.
#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "engine/engine_internal.h"
#include "service/token.h"
#include "service/token_keys.h"

namespace zq::engine {
namespace {

constexpr size_t kWalletTokens = 2;

// The token of one signature, finished and verified under the request's key; none on any fault.
std::optional<SecretText> finish_one(const PendingToken& pending, std::string_view signature,
                                     std::span<const uint8_t> key) {
  const auto sig = hex_decode(signature);
  if (!sig) return std::nullopt;
  // finish_token compares the token's input, key id included, with the one that was blinded.
  auto token = service::finish_token(pending.blinded.input, pending.blinded, *sig, key);
  if (!token) return std::nullopt;
  std::string header = service::private_token_header(token->span());
  SecretText text(header);
  secure_wipe(header.data(), header.size());
  return text;
}

// Adds the finished tokens to the wallet; false when the conditions for finishing do not hold
// or none was added.
bool fill_wallet(ReportState& r, const PendingTokenRequest& request, const input::ReportTokens& in,
                 uint32_t today, uint64_t secs) {
  if (in.signatures.empty() || request.day != today ||
      request.tokens.size() < in.signatures.size() || !in.report_key ||
      *in.report_key != request.key.id)
    return false;
  const auto key = service::decode_report_key_spki(request.key.spki);
  if (!key) return false;
  std::vector<SecretText> finished;
  for (size_t i = 0; i < in.signatures.size(); ++i) {
    auto token = finish_one(request.tokens[i], in.signatures[i], *key);
    if (!token) break;
    finished.push_back(std::move(*token));
  }
  const size_t room = kWalletTokens - std::min(kWalletTokens, r.wallet.tokens.size());
  if (finished.size() > room) finished.resize(room);
  if (finished.empty()) return false;
  for (auto& t : finished) {
    r.wallet.tokens.push_back(std::move(t));
    r.wallet.minted.push_back(secs);
  }
  r.wallet.filled = true;
  r.outbox_changed = true;
  return true;
}

constexpr int64_t kQuietStartS = 60;  // nothing is asked in a day's first minute
constexpr int64_t kQuietEndS = 61;    // nor in its last
constexpr uint64_t kRequestExpiryS = 86'340;

// The one report key of `day`, and its bytes; none unless exactly one key matches, carries the
// day's id and spans exactly the day's window.
std::optional<std::pair<service::ReportKey, std::vector<uint8_t>>> day_key(
    const std::vector<service::ReportKey>& keys, uint32_t day, int64_t secs) {
  const std::string id = "report-d" + std::to_string(day);
  const auto [start, end] = service::day_window(day);
  const service::KeyMatches<service::ReportKey> matches = service::find_report_key(keys, id, secs);
  const service::ReportKey* key = matches.first();
  if (!key || std::next(matches.begin()) != matches.end()) return std::nullopt;
  if (key->id != id || key->started_at != start || key->expires_at != end) return std::nullopt;
  auto bytes = service::decode_report_key_spki(key->spki);
  if (!bytes) return std::nullopt;
  return std::make_pair(*key, std::move(*bytes));
}

}  // namespace

void request_report_tokens(EngineState& s, EngineTime now) {
  ReportState& r = s.report;
  const uint32_t day = day_index(now);
  const int64_t secs = utc_second(now);
  if (r.token_request) {
    if (r.token_request->day == day) return;
    r.token_request.reset();
  }
  if (r.token_failed_day == day) return;
  if (r.wallet.day == static_cast<int64_t>(day) &&
      (r.wallet.filled || r.wallet.tokens.size() >= kWalletTokens))
    return;
  roll_wallet_day(r.wallet, now);
  if (r.wallet.tokens.size() >= kWalletTokens) return;
  const size_t wanted = kWalletTokens - r.wallet.tokens.size();
  const auto [start, end] = service::day_window(day);
  if (secs < start + kQuietStartS || end - secs < kQuietEndS) return;
  auto key = day_key(r.keys, day, secs);
  if (!key) return;
  const service::TokenKeyId key_id = service::token_key_id(key->second);
  PendingTokenRequest request{std::move(key->first), {}, day};
  for (size_t i = 0; i < wanted; ++i) {
    PendingToken t;
    if (!s.secure_random || !s.secure_random(t.nonce)) break;
    auto blinded = service::blind_token(service::route_token_input(t.nonce, key_id), key->second,
                                        s.secure_random);
    if (!blinded) break;
    t.blinded = std::move(*blinded);
    request.tokens.push_back(std::move(t));
  }
  if (request.tokens.empty()) return;
  event::ReportTokenRequest ev;
  for (const auto& t : request.tokens) ev.blinded.push_back(hex_encode(t.blinded.blinded));
  ev.expiry = static_cast<uint64_t>(day) * kDaySeconds + kRequestExpiryS;
  r.token_request = std::move(request);
  s.actions.emplace_back(EngineEvent{std::move(ev)});
}

void roll_wallet_day(TokenWallet& wallet, EngineTime now) {
  const int64_t day = utc_day(now);
  if (day == wallet.day) return;
  wallet.tokens.clear();
  wallet.minted.clear();
  wallet.day = day;
  wallet.filled = false;
}

void handle_report_tokens(EngineState& s, input::ReportTokens& in, EngineTime now) {
  auto& r = s.report;
  if (!r.reporting) return;
  r.token_seen_at = now;
  std::optional<PendingTokenRequest> request = std::exchange(r.token_request, std::nullopt);
  if (!request) return;
  roll_wallet_day(r.wallet, now);
  const uint64_t secs = now < 0 ? 0 : static_cast<uint64_t>(now / 1000);
  if (!fill_wallet(r, *request, in, day_index(now), secs)) r.token_failed_day = request->day;
}

}  // namespace zq::engine
