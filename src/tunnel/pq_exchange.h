// The tunnel's side of the post-quantum exchange as the handshake sees it: the next preshared
// key (when one was agreed), the record of "require" answers made with it, the failure counts,
// and the calls the handshake makes into the exchange. The key-exchange machine itself (frames,
// encapsulation, retries, backoff) grows behind this interface; until it runs, no next key is
// ever derived and tick() sends nothing, so the handshake behaves as with a peer that never
// completed an exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/secret.h"
#include "tunnel/pq_mode.h"

namespace zq::tunnel {

class PqExchange {
 public:
  enum class State : uint8_t { Exchanging = 0, NextKeyHeld = 1, On = 2, Ended = 3, BackingOff = 4 };

  explicit PqExchange(std::string log_name = {}) : log_name_(std::move(log_name)) {}

  PqMode mode() const { return mode_; }
  void set_mode(PqMode m) { mode_ = m; }
  State state() const { return state_; }

  const std::optional<Secret<32>>& next_key() const { return next_key_; }
  // Installs an agreed next key (the exchange's result).
  void set_next_key(const Secret<32>& key);
  void drop_next_key() { next_key_.reset(); }

  // The time of the last "require" answer made with the next key (dropped after 15 s).
  std::optional<BootTime> next_key_answer_at;
  // Consecutive responses no candidate opened while the next key was offered.
  uint8_t response_aead_failures = 0;

  // A new session in `slot` made with preshared-key kind `kind` (0 base, 1 control, 2 next).
  void on_session(size_t slot, uint8_t kind, BootTime now);
  // Failure of the exchange ("pq_lost", "pq_mismatch", "pq_peer_reinit", ...): only in mode
  // "require" and not while backing off; the next key is dropped.
  void fail(BootTime now, std::string_view reason, bool restart);
  // The exchange ends for this tunnel ("pq_base_answer", ...).
  void end(std::string_view reason);
  // Cleared when a session made with the next key completes or carries data. A responder that
  // has just answered with the next key keeps its answer record: only a message from the peer
  // on that session shows the peer holds the key too.
  void clear_failures(bool keep_answer_record = false);
  // The sequence number of each slot's session: which control-key session is newest.
  uint64_t creation_sequence(size_t slot) const { return sequence_[slot & 7]; }

  uint32_t failures() const { return failures_; }
  uint32_t consecutive_failures() const { return consecutive_failures_; }
  const std::string& last_reason() const { return last_reason_; }

 private:
  std::string log_name_;
  PqMode mode_ = PqMode::Off;
  State state_ = State::Exchanging;
  std::optional<Secret<32>> next_key_;
  std::array<uint64_t, 8> sequence_{};
  uint64_t counter_ = 0;
  uint32_t failures_ = 0;
  uint32_t consecutive_failures_ = 0;
  uint32_t backoffs_ = 0;
  bool restart_ = false;
  std::string last_reason_;
};

}  // namespace zq::tunnel
