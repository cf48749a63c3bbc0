// The ReportTokens input: the issuer's blind signatures finish the pending route-report tokens
// and fill the day's wallet.
#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "engine/engine_internal.h"
#include "service/token.h"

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

}  // namespace

uint32_t utc_day_u32(EngineTime t) {
  return static_cast<uint32_t>(
      std::clamp<int64_t>(utc_day(t), 0, std::numeric_limits<uint32_t>::max()));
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
  if (!fill_wallet(r, *request, in, utc_day_u32(now), secs)) r.token_failed_day = request->day;
}

}  // namespace zq::engine
