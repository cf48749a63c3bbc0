#include "tunnel/rate_limiter.h"

#include <algorithm>
#include <chrono>

#include "base/bytes.h"

namespace zq::tunnel {

RateLimiter::RateLimiter(const Key& own_public, uint64_t limit, BootTime now,
                         const RandomFill& random)
    : mac1_key_(tunnel::mac1_key(own_public)),
      cookie_key_(tunnel::cookie_key(own_public)),
      mask_key_(header_mask_key(own_public)),
      start_(now),
      limit_(limit),
      last_reset_(now) {
  random(nonce_key_.mut_span());
  random(cookie_secret_.mut_span());
}

namespace {

constexpr int64_t kTokenCostNs = 1'000'000'000 / static_cast<int64_t>(RateLimiter::kSourceRate);
constexpr int64_t kBurstNs = kTokenCostNs * static_cast<int64_t>(RateLimiter::kSourceBurst);

// A sender without a cookie leaves mac2 zero.
bool has_mac2(std::span<const uint8_t> message, size_t base) {
  const auto mac2 = message.subspan(base - 16, 16);
  return std::any_of(mac2.begin(), mac2.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace

void RateLimiter::reset_count(BootTime now) {
  {
    std::lock_guard lock(reset_mu_);
    if (now - last_reset_ >= std::chrono::seconds(1)) {
      count_.store(0, std::memory_order_relaxed);
      replies_this_second_.store(0, std::memory_order_relaxed);
      last_reset_ = now;
    }
  }
  {
    std::lock_guard lock(replied_mu_);
    std::erase_if(replied_, [&](const auto& e) { return now - e.second >= kReplySpacing; });
  }
  // A source whose bucket has refilled is as good as a new one: forgetting it keeps the table
  // to the sources that sent lately.
  std::lock_guard lock(sources_mu_);
  for (auto it = sources_.begin(); it != sources_.end();) {
    const int64_t idle =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - it->second.last).count();
    if (it->second.tokens_ns + idle >= kBurstNs)
      it = sources_.erase(it);
    else
      ++it;
  }
}

size_t RateLimiter::SourceKeyHash::operator()(const SourceKey& k) const {
  uint64_t h = 1469598103934665603ull ^ k.family;
  for (uint8_t b : k.prefix) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

RateLimiter::SourceKey RateLimiter::source_key(const SourceAddress& src) {
  SourceKey key;
  key.family = static_cast<uint8_t>(src.family);
  const size_t n = src.family == SourceAddress::Family::V4 ? 4 : 8;
  std::copy_n(src.address.begin(), n, key.prefix.begin());
  return key;
}

bool RateLimiter::source_exhausted(const SourceAddress& src, BootTime now) const {
  const SourceKey key = source_key(src);
  std::lock_guard lock(sources_mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) return false;
  const Bucket& b = it->second;
  const int64_t elapsed = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count());
  return std::min(kBurstNs, b.tokens_ns + elapsed) < kTokenCostNs;
}

bool RateLimiter::source_allowed(const SourceAddress& src, BootTime now) {
  const SourceKey key = source_key(src);
  std::lock_guard lock(sources_mu_);
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    if (sources_.size() >= kSourceTableSize) return false;
    it = sources_.emplace(key, Bucket{kBurstNs, now}).first;
  }
  Bucket& b = it->second;
  const int64_t elapsed = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count());
  b.tokens_ns = std::min(kBurstNs, b.tokens_ns + elapsed);
  b.last = now;
  if (b.tokens_ns < kTokenCostNs) return false;
  b.tokens_ns -= kTokenCostNs;
  return true;
}

bool RateLimiter::reply_allowed(const SourceAddress& src, BootTime now) {
  if (replies_this_second_.load(std::memory_order_relaxed) >= kReplyCap) return false;
  const SourceKey key = source_key(src);
  {
    std::lock_guard lock(replied_mu_);
    auto it = replied_.find(key);
    if (it != replied_.end()) {
      if (now - it->second < kReplySpacing) return false;
      it->second = now;
    } else {
      if (replied_.size() >= kSourceTableSize) return false;
      replied_.emplace(key, now);
    }
  }
  // Racing workers may pass the cap by a few at most; the count still bounds the second.
  if (replies_this_second_.fetch_add(1, std::memory_order_relaxed) >= kReplyCap) return false;
  replies_sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool RateLimiter::recently_replied(const SourceAddress& src, BootTime now) const {
  const SourceKey key = source_key(src);
  std::lock_guard lock(replied_mu_);
  auto it = replied_.find(key);
  return it != replied_.end() && now - it->second < kReplySpacing;
}

size_t RateLimiter::replied_sources() const {
  std::lock_guard lock(replied_mu_);
  return replied_.size();
}

size_t RateLimiter::tracked_sources() const {
  std::lock_guard lock(sources_mu_);
  return sources_.size();
}

std::optional<BootTime> RateLimiter::next_reset() const {
  if (count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(reset_mu_);
  return last_reset_ + std::chrono::seconds(1);
}

bool RateLimiter::admit() { return count_.fetch_add(1, std::memory_order_relaxed) < limit_; }

Mac16 RateLimiter::cookie_for(const SourceAddress& src, BootTime now) const {
  return make_cookie(cookie_secret_.span(), cookie_bucket(start_, now), src);
}

crypto::XNonce RateLimiter::next_nonce() {
  const uint64_t n = nonce_counter_.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, 8> le{};
  ByteWriter(le).u64le(n);
  crypto::XNonce nonce;
  crypto::blake2s_keyed(nonce_key_.span(), {le}, nonce);
  return nonce;
}

RateVerdict rate_limiter_verify(RateLimiter& limiter, const SourceAddress* source,
                                std::span<const uint8_t> message, std::span<uint8_t> out, bool mask,
                                BootTime now) {
  RateVerdict v;
  if (message.empty()) {
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::IncorrectPacketLength;
    return v;
  }
  const uint8_t type = message[0];
  if (type != 1 && type != 2) return v;
  const size_t base = handshake_base_size(type);
  if (message.size() < base) {
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::IncorrectPacketLength;
    return v;
  }
  // While over the limit, a source that already spent its budget would be refused after its
  // MACs anyway (or answered with a cookie it already holds): at a flood's packet rate those
  // MACs are most of what a worker does, and the tunnel's traffic waits behind them. A message
  // of a source within its budget, or any message under the limit, is unaffected; the count is
  // past the limit already, so not counting the dropped message changes nothing.
  if (source != nullptr && limiter.under_load() && limiter.source_exhausted(*source, now)) {
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::UnderLoad;
    return v;
  }
  // Likewise a message without mac2 from a source that was just sent a cookie: it would only
  // draw a reply the spacing refuses.
  if (source != nullptr && limiter.under_load() && !has_mac2(message, base) &&
      limiter.recently_replied(*source, now)) {
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::UnderLoad;
    return v;
  }
  if (!mac1_valid(limiter.mac1_key(), message, base)) {
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::InvalidMac;
    return v;
  }
  if (limiter.admit()) return v;

  if (source == nullptr) {
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::UnderLoad;
    return v;
  }
  Mac16 cookie = limiter.cookie_for(*source, now);
  if (mac2_valid(cookie, message, base)) {
    crypto::wipe(cookie.data(), cookie.size());
    if (!limiter.source_allowed(*source, now)) {
      v.kind = RateVerdict::Kind::Refuse;
      v.error = TunnelError::UnderLoad;
    }
    return v;
  }
  if (out.size() < kCookieReplySize) {
    crypto::wipe(cookie.data(), cookie.size());
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::DestinationBufferTooSmall;
    return v;
  }
  if (!limiter.reply_allowed(*source, now)) {
    crypto::wipe(cookie.data(), cookie.size());
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::UnderLoad;
    return v;
  }
  Mac16 mac1;
  std::copy_n(message.begin() + static_cast<ptrdiff_t>(base - 32), 16, mac1.begin());
  const uint32_t receiver = ByteReader(message).at(4).u32le();
  write_cookie_reply(out, receiver, limiter.next_nonce(), limiter.cookie_key(), cookie, mac1);
  crypto::wipe(cookie.data(), cookie.size());
  if (mask) mask_header(limiter.receiving_mask_key(), out.first(kCookieReplySize));
  v.kind = RateVerdict::Kind::Reply;
  v.reply_length = kCookieReplySize;
  return v;
}

}  // namespace zq::tunnel
