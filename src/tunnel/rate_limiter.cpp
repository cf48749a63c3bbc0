#include "tunnel/rate_limiter.h"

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

void RateLimiter::reset_count(BootTime now) {
  std::lock_guard lock(reset_mu_);
  if (now - last_reset_ >= std::chrono::seconds(1)) {
    count_.store(0, std::memory_order_relaxed);
    last_reset_ = now;
  }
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
                                std::span<const uint8_t> message, std::span<uint8_t> out,
                                bool mask, BootTime now) {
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
    return v;
  }
  if (out.size() < kCookieReplySize) {
    crypto::wipe(cookie.data(), cookie.size());
    v.kind = RateVerdict::Kind::Refuse;
    v.error = TunnelError::DestinationBufferTooSmall;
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
