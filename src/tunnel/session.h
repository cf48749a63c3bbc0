// One transport session: the pair of keys a completed handshake produced, the sending counter and
// the receive window, and the sealing and opening of type-4 data messages.
//
// Data message (little-endian): type u32 = 4 | receiver index u32 | counter u64 |
// ChaCha20-Poly1305 ciphertext of n plaintext bytes | 16-byte tag; exactly n + 32 bytes, nonce =
// 4 zero bytes then the counter, no associated data.
//
// Threading: the sending counter is atomic so that a prepared message can be sealed outside the
// peer's lock; the receive window has its own lock, held across check, open and mark so that two
// openers of one session never race. Key states are shared so that a sealing job outlives the
// slot's replacement; each holds a small lock around its cipher context, so inline sealing and
// sealing jobs on other workers may use one key at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tl/expected.hpp>

#include "base/secret.h"
#include "crypto/crypto.h"
#include "tunnel/header_mask.h"
#include "tunnel/padding.h"
#include "tunnel/replay_window.h"
#include "tunnel/tunnel_error.h"

namespace zq::tunnel {

inline constexpr size_t kDataHeaderSize = 16;
inline constexpr size_t kDataOverhead = 32;  // header and tag
inline constexpr size_t kInnerFrameHeader = 4;
inline constexpr uint8_t kDataMessageType = 4;
inline constexpr size_t kCacheLine = 64;

// A session key and its reusable cipher context. Crypto job batches hold one reference for all
// their messages (shared_from_this), not one per message: the reference count sits on a line
// that every worker sealing or opening with the key would otherwise write.
struct KeyState : std::enable_shared_from_this<KeyState> {
  explicit KeyState(const Secret<32>& k) : key(k), aead(k.array()) {}
  Secret<32> key;
  std::mutex mu;  // guards aead: a cipher context is not safe for two threads at once
  crypto::ChaChaPoly aead;
};

// What the handshake hands to a new session.
struct SessionParams {
  uint32_t local_index = 0;  // the index the peer writes into messages to us
  uint32_t peer_index = 0;   // the index we write into messages to the peer
  Secret<32> receiving_key;
  Secret<32> sending_key;
  uint8_t pq_marker = 0;  // 0 base key, 1 control key, 2 next key
  bool inner_frames = false;
  PaddingRange padding;
  // This side sent the initiation the session completes (set by a received response).
  bool initiated_here = false;
};

// A data message whose header and plaintext are written and whose counter is taken.
struct PreparedMessage {
  uint64_t counter = 0;
  uint64_t plaintext_len = 0;
  bool mask = false;
  Key mask_key{};
};

class Session {
 public:
  explicit Session(SessionParams params);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t local_index() const { return local_index_; }
  uint8_t pq_marker() const { return pq_marker_; }
  bool inner_frames() const { return inner_frames_; }
  const PaddingRange& padding() const { return padding_; }
  // The interface's padding changed (peer lock held: only sealing under it reads the padding).
  void set_padding(const PaddingRange& padding) { padding_ = padding; }
  bool initiated_here() const { return initiated_here_; }
  bool data_seen() const { return data_seen_.load(std::memory_order_relaxed); }
  // Called for every received packet: the flag is written once, so that the line it lives on
  // stays shared between the receiving worker and the senders that read it.
  void set_data_seen() {
    if (!data_seen_.load(std::memory_order_relaxed))
      data_seen_.store(true, std::memory_order_relaxed);
  }
  uint64_t sending_counter() const { return sending_counter_.load(std::memory_order_relaxed); }

  // Bytes of out buffer a packet of `len` needs (a keepalive: len 0; framed keepalives also
  // need their fill).
  size_t message_size(size_t packet_len, bool keepalive_fill_max) const;

  // Writes header and plaintext form into `out` and takes a counter. The packet may already lie
  // at out[16..] (or out[20..] for framed sessions): it is moved, never read after being
  // overwritten. DestinationBufferTooSmall when `out` cannot hold the message (the fill of a
  // framed keepalive is cut to what fits instead). `random` fills keepalive padding.
  tl::expected<PreparedMessage, TunnelError> prepare(std::span<const uint8_t> packet,
                                                     std::span<uint8_t> out, const Key* mask_key,
                                                     const RandomFill& random);

  // Seals a prepared message in place in `out` and masks the header when asked. Returns the
  // message length.
  static size_t seal(const PreparedMessage& m, KeyState& key, std::span<uint8_t> out);
  // The same with a cipher context the caller owns, keyed with the sending key: a crypto job
  // runs a whole batch on a context of its own instead of taking the shared key's lock per
  // message, so that helpers seal one session's batches in parallel.
  static size_t seal_with(const PreparedMessage& m, const crypto::ChaChaPoly& aead,
                          std::span<uint8_t> out);

  // Opens a data message (header, ciphertext, tag) in place: on success the plaintext lies at
  // message[16 .. 16 + result). The counter is marked in the window only when the tag verified.
  // Errors: WrongIndex, InvalidCounter, DuplicateCounter, InvalidAeadTag; the window is then
  // unchanged. The window lock is held from the check to the mark.
  tl::expected<size_t, TunnelError> open(std::span<uint8_t> message);

  // The same opening in three steps, for messages opened outside the peer's lock (a crypto job
  // on another worker). check: WrongIndex, or under the window lock InvalidCounter /
  // DuplicateCounter; the window is not changed; on success the receiving key to open with,
  // valid as long as the session (a job that outlives the caller's lock takes a reference).
  tl::expected<KeyState*, TunnelError> check(uint32_t receiver, uint64_t counter) const;
  // Decrypts `body` (ciphertext and tag) in place with `key` and nonce (0, counter); false for a
  // body below 16 bytes or a wrong tag, whose output is then wiped. Holds the key's lock.
  static bool open_body(KeyState& key, uint64_t counter, std::span<uint8_t> body);
  // The same with a cipher context the caller owns, keyed with the receiving key.
  static bool open_body_with(const crypto::ChaChaPoly& aead, uint64_t counter,
                             std::span<uint8_t> body);
  // Records an authenticated counter under the window lock, checking it again: two workers may
  // open messages of this session at once, and a repeat that raced in is InvalidCounter.
  // WrongIndex when `receiver` is not this session's.
  tl::expected<void, TunnelError> mark_received(uint32_t receiver, uint64_t counter);

  // Window figures, read under the window lock.
  struct WindowView {
    uint64_t next = 0;
    uint64_t accepted = 0;
  };
  WindowView window() const;

 private:
  // The sending key: the tunnel seals with it; tests reach it through the internal header.
  friend class Tunnel;
  friend struct TunnelInternals;
  const std::shared_ptr<KeyState>& sending_key() const { return sending_key_; }

  // Read by both directions, written at most once after construction.
  uint32_t local_index_;
  uint32_t peer_index_;
  std::shared_ptr<KeyState> receiving_key_;
  std::shared_ptr<KeyState> sending_key_;
  PaddingRange padding_;
  uint8_t pq_marker_;
  bool inner_frames_;
  bool initiated_here_;
  std::atomic<bool> data_seen_{false};
  // The sending counter is taken by every worker that seals (the ACKs of a download among them)
  // and the window lock by the worker that receives: on one cache line each, neither stalls the
  // other.
  alignas(kCacheLine) std::atomic<uint64_t> sending_counter_{0};
  alignas(kCacheLine) mutable std::mutex window_mu_;
  ReplayWindow window_;
};

}  // namespace zq::tunnel
