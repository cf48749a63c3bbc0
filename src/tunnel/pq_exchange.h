// The post-quantum exchange of one tunnel: an ML-KEM-1024 key exchange run inside a session made
// with the control key, whose result (the next key) becomes the preshared key of the next
// handshake.
//
// Roles. A "require" tunnel initiates: it generates a key pair, sends the encapsulation key as
// post-quantum frames, takes the answer (the ciphertext), derives the next key and redoes the
// handshake with it. A "respond" tunnel answers: it encapsulates to the key it collected, keeps
// its answer for resending and derives the same next key. "off" takes no part.
//
// Initiator states: Exchanging (offer sent, retries at 1, 1, 2 s, 10 s budget) -> NextKeyHeld
// (handshake initiations at once and at 1, 1, 2 s, 10 s budget) -> On (a session made with the
// next key exists). Failures go back to Exchanging up to three times in a row, then BackingOff
// for 30 s, 60 s, 120 s, 120 s ... plus up to a quarter of that at random. Ended (the peer cannot
// do the exchange, or refused its version) stays until a later failure or a new tunnel.
//
// This class holds the state; the Tunnel runs the steps that need its sessions (tunnel_pq.cpp).
// Every call runs under the owning peer's lock. ML-KEM key generation, encapsulation and
// decapsulation run inside Tunnel::pq_tick and Tunnel::handle_pq_frame: they need about 100 KiB
// of free stack and scrub 72 KiB of it afterwards, so those two calls must run on threads with
// large stacks (the device's workers have 8 MiB), never on a small-stack helper thread.
//
// Secrets (the next key, the decapsulation key, shared secrets, derivation temporaries, the
// collector) are wiped when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/secret.h"
#include "crypto/mlkem1024.h"
#include "tunnel/header_mask.h"
#include "tunnel/log_sink.h"
#include "tunnel/pq_allowance.h"
#include "tunnel/pq_frame.h"
#include "tunnel/pq_mode.h"

namespace zq::tunnel {

class Tunnel;

// next key = hmac_blake2s(shared, next-key label || 0x01 || id (u32 BE) || BLAKE2s(ek) ||
// BLAKE2s(ct) || initiator's static public || responder's static public || base key).
Secret<32> derive_next_key(const Secret<32>& shared, uint32_t exchange_id,
                           std::span<const uint8_t, 32> ek_hash,
                           std::span<const uint8_t, 32> ct_hash,
                           std::span<const uint8_t, 32> initiator_public,
                           std::span<const uint8_t, 32> responder_public,
                           const Secret<32>& base_key);

class PqExchange {
 public:
  enum class State : uint8_t { Exchanging = 0, NextKeyHeld = 1, On = 2, Ended = 3, BackingOff = 4 };

  // What the statistics and the UAPI dump show of the exchange.
  struct Stats {
    PqMode mode = PqMode::Off;
    State state = State::Exchanging;
    bool next_key_held = false;
    uint32_t failures = 0;
    uint32_t consecutive_failures = 0;
    uint32_t backoffs = 0;
    uint32_t lost = 0;          // control-key answers to a next-key offer
    uint32_t base_answers = 0;  // base-key answers in "require" mode
    uint32_t mismatches = 0;
    // The reason of the last failure or end ("pq_budget", "pq_base_answer", ...); empty when
    // none happened. With state Ended it says why this tunnel carries no data.
    std::string last_reason;
    // Remaining backoff while backing off.
    std::optional<Nanos> backoff_left;
  };

  // `log`: where its lines go, the owning tunnel's sink (null for none).
  PqExchange(std::string log_name, RandomFill random,
             std::shared_ptr<LogSink> log = process_log_sink());
  ~PqExchange();
  PqExchange(const PqExchange&) = delete;
  PqExchange& operator=(const PqExchange&) = delete;

  PqMode mode() const { return mode_; }
  void set_mode(PqMode m) { mode_ = m; }
  State state() const { return state_; }
  Stats stats(BootTime now) const;

  // The device-wide allowance and counts; a tunnel without one has its own.
  void set_allowance(std::shared_ptr<PqAllowance> allowance);
  const std::shared_ptr<PqAllowance>& allowance() const { return allowance_; }
  // The post-quantum frame limit L (the peer's frame-size limit): fragments are min(L - 16,
  // 1024) bytes. Kept at kPqMinFrameLimit or above so that a key never needs more than four.
  void set_frame_limit(size_t limit);
  size_t frame_limit() const { return frame_limit_; }

  const std::optional<Secret<32>>& next_key() const { return next_key_; }
  // Installs an agreed next key as the initiator does when it accepts an answer.
  void set_next_key(const Secret<32>& key);
  void drop_next_key() { next_key_.reset(); }

  // The time of the last "require" answer made with the next key (dropped after 15 s).
  std::optional<BootTime> next_key_answer_at;
  // Consecutive responses no candidate opened while the next key was offered.
  uint8_t response_aead_failures = 0;

  // A new session in `slot` made with preshared-key kind `kind` (0 base, 1 control, 2 next).
  void on_session(size_t slot, uint8_t kind, BootTime now);
  // Failure of the exchange ("pq_lost", "pq_mismatch", "pq_peer_reinit", "pq_budget", ...):
  // only in mode "require" and not while backing off.
  void fail(BootTime now, std::string_view reason, bool restart);
  // The exchange ends for this tunnel ("pq_base_answer", "pq_refused_suite").
  void end(std::string_view reason);
  // Cleared when a session made with the next key completes or carries data. A responder that
  // has just answered with the next key keeps its answer record: only a message from the peer
  // on that session shows the peer holds the key too.
  void clear_failures(bool keep_answer_record = false);
  // The sequence number of each slot's session: which control-key session is newest.
  uint64_t creation_sequence(size_t slot) const { return sequence_[slot & 7]; }

  uint32_t failures() const { return failures_; }
  uint32_t consecutive_failures() const { return consecutive_failures_; }
  uint32_t backoffs() const { return backoffs_; }
  const std::string& last_reason() const { return last_reason_; }
  // The exchange id of the running offer (initiator).
  std::optional<uint32_t> offer_id() const;
  Nanos backoff() const { return backoff_; }

 private:
  friend class Tunnel;

  struct Offer {
    crypto::MlkemEncapsKey ek{};
    crypto::MlkemDecapsKey dk;
    uint32_t id = 0;
  };
  struct Answer {
    crypto::MlkemCiphertext ct{};
    std::array<uint8_t, 32> ek_hash{};
    uint32_t session_index = 0;
    uint32_t id = 0;
  };

  void reset(BootTime now, std::string_view reason, bool restart);
  void wipe_material();
  uint64_t random_u64();

  std::string log_name_;
  std::shared_ptr<LogSink> log_;
  PqMode mode_ = PqMode::Off;
  State state_ = State::Exchanging;
  std::optional<Secret<32>> next_key_;
  std::unique_ptr<Offer> offer_;
  std::unique_ptr<Answer> answer_;
  std::optional<BootTime> last_encapsulation_;
  uint8_t to_send_ = 0;  // bit i: fragment i still to send
  std::unique_ptr<PqCollector> collector_;
  std::optional<BootTime> attempt_start_;
  std::optional<BootTime> retry_deadline_;
  uint8_t retry_index_ = 0;
  Nanos backoff_{0};
  bool restart_ = false;
  // The newest control-key session when the last reset asked for a restart (its creation
  // sequence): a new attempt waits for a newer one.
  std::optional<uint64_t> reset_session_seq_;
  std::array<uint64_t, 8> sequence_{};
  std::array<uint8_t, 8> slot_kind_{};
  uint8_t occupied_ = 0;  // slots holding a session, as last seen
  uint64_t counter_ = 0;
  uint32_t failures_ = 0;
  uint32_t consecutive_failures_ = 0;
  uint32_t backoffs_ = 0;
  uint32_t lost_ = 0;
  uint32_t base_answers_ = 0;
  uint32_t mismatches_ = 0;
  std::string last_reason_;
  size_t frame_limit_ = kPqDefaultFrameLimit;
  std::shared_ptr<PqAllowance> allowance_;
  // The tunnel's own random source, so that a test replays the offers exactly.
  RandomFill random_;
};

}  // namespace zq::tunnel
