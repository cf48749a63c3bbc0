// The handshake gate of one interface identity (limit 100 messages per second) or of a tunnel
// created while its identity had none (limit 10).
//
// Every received initiation and response must carry a valid mac1. Once more messages than the
// limit arrived since the last reset, a message is accepted only with a valid mac2 made with a
// cookie for its source; otherwise it is answered with a cookie reply. Messages under the limit
// cost one mac1 and one atomic increment; the cookie and the seal are computed only above it.
//
// Concurrency: shared by every worker thread. The count and the nonce counter are atomic, the
// reset time has its own small lock, everything else is read-only after construction.
// I/O contract: time and random bytes come from the caller.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/clock.h"
#include "base/secret.h"
#include "crypto/crypto.h"
#include "tunnel/cookie.h"
#include "tunnel/header_mask.h"
#include "tunnel/tunnel_error.h"

namespace zq::tunnel {

class RateLimiter {
 public:
  static constexpr uint64_t kIdentityLimit = 100;
  static constexpr uint64_t kTunnelLimit = 10;

  // own_public: the identity's static public key. `random` supplies the nonce key (32 bytes) and
  // the cookie secret (16 bytes), drawn once: the cookie changes through its 128 s bucket.
  RateLimiter(const Key& own_public, uint64_t limit, BootTime now, const RandomFill& random);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  uint64_t limit() const { return limit_; }
  const Key& mac1_key() const { return mac1_key_; }
  const Key& cookie_key() const { return cookie_key_; }
  // header_mask_key(own public key): unmasks what peers send to this identity, and masks this
  // identity's cookie replies.
  const Key& receiving_mask_key() const { return mask_key_; }
  BootTime start() const { return start_; }

  // Called every second by the device: when at least 1 s passed since the last reset, the
  // count returns to 0.
  void reset_count(BootTime now);
  // When reset_count next changes something: a second after the last reset while the count is
  // above 0; none while it is 0.
  std::optional<BootTime> next_reset() const;
  // Counts one message; true when the count before it was below the limit.
  bool admit();
  // The cookie for this source in the bucket of `now`.
  Mac16 cookie_for(const SourceAddress& src, BootTime now) const;
  // The next cookie-reply nonce: BLAKE2s keyed with the nonce key, 24-byte digest, over the
  // nonce counter's old value (u64 LE).
  crypto::XNonce next_nonce();

  // Per-source budget for messages that passed mac2 while over the limit: a valid cookie proves
  // only that the sender can receive at its address, so one such source could otherwise force a
  // key agreement per datagram. A token bucket per IPv4 address or IPv6 /64 (ports ignored):
  // kSourceBurst at once, then kSourceRate per second. True when the message fits the budget
  // (and takes its token). The table holds at most kSourceTableSize sources; a source that finds
  // it full is refused until reset_count drops the sources whose buckets have refilled.
  static constexpr uint64_t kSourceRate = 20;
  static constexpr uint64_t kSourceBurst = 5;
  static constexpr size_t kSourceTableSize = 16384;
  bool source_allowed(const SourceAddress& src, BootTime now);
  // True when the count has passed the limit (no message is counted).
  bool under_load() const { return count_.load(std::memory_order_relaxed) >= limit_; }
  // True when `src` is tracked and its bucket, refilled to `now`, holds less than one message.
  // Takes no token and tracks nothing new: a flood from one source that holds a cookie can be
  // dropped before its MACs are computed, and the source's budget still moves only through
  // source_allowed.
  bool source_exhausted(const SourceAddress& src, BootTime now) const;
  size_t tracked_sources() const;

  // Cookie replies, which cost a MAC, a seal and a send each and can be drawn by anyone who
  // knows the public key: a source (IPv4 address, IPv6 /64) that was sent one gets no further
  // one for kReplySpacing (it holds the cookie its next message's mac2 uses; an honest sender
  // whose reply went astray retries within its 5 s), and at most kReplyCap go out per second in
  // all, so that spoofed sources cannot multiply the first rule. The sources are forgotten by
  // reset_count once their spacing has passed; the table never holds more than
  // kSourceTableSize (with the cap it holds far fewer).
  static constexpr Nanos kReplySpacing = std::chrono::seconds(2);
  static constexpr uint64_t kReplyCap = 1000;
  // Takes a reply for `src` when both rules allow one.
  bool reply_allowed(const SourceAddress& src, BootTime now);
  // `src` was sent a reply within the spacing (nothing changes).
  bool recently_replied(const SourceAddress& src, BootTime now) const;
  uint64_t replies_sent() const { return replies_sent_.load(std::memory_order_relaxed); }
  size_t replied_sources() const;

 private:
  Key mac1_key_{};
  Key cookie_key_{};
  Key mask_key_{};
  Secret<32> nonce_key_;
  Secret<16> cookie_secret_;
  BootTime start_{};
  uint64_t limit_ = 0;
  std::atomic<uint64_t> nonce_counter_{0};
  std::atomic<uint64_t> count_{0};
  mutable std::mutex reset_mu_;
  BootTime last_reset_{};

  struct SourceKey {
    uint8_t family = 0;
    std::array<uint8_t, 8> prefix{};  // IPv4: the address then zeros; IPv6: the first 64 bits
    bool operator==(const SourceKey&) const = default;
  };
  struct SourceKeyHash {
    size_t operator()(const SourceKey& k) const;
  };
  static SourceKey source_key(const SourceAddress& src);
  struct Bucket {
    int64_t tokens_ns = 0;  // credit in time: one message costs 1 s / kSourceRate
    BootTime last{};
  };
  mutable std::mutex sources_mu_;
  std::unordered_map<SourceKey, Bucket, SourceKeyHash> sources_;
  std::atomic<uint64_t> replies_this_second_{0};
  std::atomic<uint64_t> replies_sent_{0};
  mutable std::mutex replied_mu_;
  std::unordered_map<SourceKey, BootTime, SourceKeyHash> replied_;  // the last reply's time
};

// The verdict on one received message.
struct RateVerdict {
  enum class Kind : uint8_t {
    Accept,  // hand the message to the handshake
    Reply,   // send out[0..reply_length) (a cookie reply) to the source, then drop the message
    Refuse,  // drop the message; `error` says why (InvalidMac, UnderLoad,
             // DestinationBufferTooSmall, IncorrectPacketLength)
  };
  Kind kind = Kind::Accept;
  TunnelError error = TunnelError::InvalidMac;
  size_t reply_length = 0;
};

// Verifies one received message (`message` with its header unmasked). Types other than 1 and 2
// are accepted unchanged. A message shorter than its base size: IncorrectPacketLength. Wrong mac1:
// InvalidMac, whatever the load. Under the limit: Accept. Over it: without a source, UnderLoad;
// with a valid mac2 for the source's cookie, Accept while the source is within its own budget
// (source_allowed) and UnderLoad past it; a message from a source already past its budget is
// refused with UnderLoad before any MAC is checked; else a cookie reply is written into `out`
// (masked with the receiving mask key when `mask` is set), or DestinationBufferTooSmall when out
// holds fewer than 64 bytes. A reply that reply_allowed refuses is UnderLoad instead; a message
// without mac2 from a source that was sent a reply within its spacing is refused so before its
// mac1 is checked.
RateVerdict rate_limiter_verify(RateLimiter& limiter, const SourceAddress* source,
                                std::span<const uint8_t> message, std::span<uint8_t> out, bool mask,
                                BootTime now);

}  // namespace zq::tunnel
