/*
 * Derives the post-quantum next key and holds the exchange's state machine. on_session records the
 * preshared-key kind held by each of the eight session slots and turns a held next key into On.
 * fail counts failures and either restarts the attempt through reset or enters a randomised
 * backoff, and end stops the exchange. Each of reset, fail's backoff and end wipes the offer and
 * the collected fragments.
 */
#include "tunnel/pq_exchange.h"

#include "base/bytes.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "tunnel/labels.h"
#include "tunnel/log_targets.h"

namespace zq::tunnel {

Secret<32> derive_next_key(const Secret<32>& shared, uint32_t exchange_id,
                           std::span<const uint8_t, 32> ek_hash,
                           std::span<const uint8_t, 32> ct_hash,
                           std::span<const uint8_t, 32> initiator_public,
                           std::span<const uint8_t, 32> responder_public,
                           const Secret<32>& base_key) {
  // The inputs are fed in the order the header documents; changing the order or the id's byte
  // order changes the key, and the two sides no longer agree.
  const uint8_t one = 0x01;
  std::array<uint8_t, 4> id{};
  ByteWriter(id).u32be(exchange_id);
  crypto::Hash out = crypto::hmac_blake2s(
      shared.span(), {labels::bytes(labels::kNextKey), std::span<const uint8_t>(&one, 1), id,
                      ek_hash, ct_hash, initiator_public, responder_public, base_key.span()});
  Secret<32> key(out);
  // out is a plain array holding key material, so it is wiped once it has been copied into the
  // Secret.
  crypto::wipe(out.data(), out.size());
  return key;
}

PqExchange::PqExchange(std::string log_name, RandomFill random, std::shared_ptr<LogSink> log)
    : log_name_(std::move(log_name)),
      log_(std::move(log)),
      collector_(std::make_unique<PqCollector>()),
      allowance_(std::make_shared<PqAllowance>()),
      random_(std::move(random)) {}

PqExchange::~PqExchange() { wipe_material(); }

void PqExchange::set_allowance(std::shared_ptr<PqAllowance> allowance) {
  // A null argument falls back to a fresh private allowance, so allowance_ is never null.
  allowance_ = allowance ? std::move(allowance) : std::make_shared<PqAllowance>();
}

void PqExchange::set_frame_limit(size_t limit) {
  frame_limit_ = limit < kPqMinFrameLimit ? kPqMinFrameLimit : limit;
}

void PqExchange::set_next_key(const Secret<32>& key) {
  next_key_ = key;
  state_ = State::NextKeyHeld;
}

std::optional<uint32_t> PqExchange::offer_id() const {
  if (!offer_) return std::nullopt;
  return offer_->id;
}

uint64_t PqExchange::random_u64() {
  std::array<uint8_t, 8> b{};
  random_(b);
  return ByteReader(b).u64be();
}

void PqExchange::wipe_material() {
  offer_.reset();  // the decapsulation key is a Secret: wiped on destruction
  if (collector_) collector_->clear();
}

PqExchange::Stats PqExchange::stats(BootTime now) const {
  Stats s;
  s.mode = mode_;
  s.state = state_;
  s.next_key_held = next_key_.has_value();
  s.failures = failures_;
  s.consecutive_failures = consecutive_failures_;
  s.backoffs = backoffs_;
  s.lost = lost_;
  s.base_answers = base_answers_;
  s.mismatches = mismatches_;
  s.last_reason = last_reason_;
  if (state_ == State::BackingOff && attempt_start_) {
    const Nanos gone = now - *attempt_start_;
    s.backoff_left = gone >= backoff_ ? Nanos{0} : backoff_ - gone;
  }
  return s;
}

void PqExchange::on_session(size_t slot, uint8_t kind, BootTime now) {
  // The slot is masked to 0..7 to index the eight-entry arrays. The counter gives each new session
  // a larger sequence number than every earlier one.
  slot &= 7;
  sequence_[slot] = ++counter_;
  slot_kind_[slot] = kind;
  occupied_ |= static_cast<uint8_t>(1u << slot);
  if (kind != 2) return;
  // A next-key session drops any kept answer. Only a "require" tunnel that holds the next key
  // moves to On, clearing its retry timing.
  answer_.reset();
  if (mode_ == PqMode::Require && state_ == State::NextKeyHeld) {
    state_ = State::On;
    attempt_start_.reset();
    retry_deadline_.reset();
    retry_index_ = 0;
    (void)now;
    ZQ_LOG_TO(log_, Info, kNoiseLog, log_name_ + " - post-quantum key agreed", {"reason", "pq_on"});
  }
}

void PqExchange::reset(BootTime now, std::string_view reason, bool restart) {
  wipe_material();
  restart_ = restart;
  if (restart) {
    // The newest control-key session now: a new attempt waits for a newer one.
    std::optional<uint64_t> newest;
    for (size_t i = 0; i < 8; ++i) {
      if (!(occupied_ & (1u << i)) || slot_kind_[i] != 1) continue;
      if (!newest || sequence_[i] > *newest) newest = sequence_[i];
    }
    reset_session_seq_ = newest;
  }
  state_ = State::Exchanging;
  to_send_ = 0;
  attempt_start_ = now;
  retry_deadline_.reset();
  retry_index_ = 0;
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - post-quantum exchange", {"reason", reason});
}

void PqExchange::fail(BootTime now, std::string_view reason, bool restart) {
  // The lost and mismatch counts are kept in every mode, before the mode check. All counters stop
  // at UINT32_MAX rather than wrap.
  if (reason == "pq_lost") lost_ = lost_ == UINT32_MAX ? lost_ : lost_ + 1;
  if (reason == "pq_mismatch")
    mismatches_ = mismatches_ == UINT32_MAX ? mismatches_ : mismatches_ + 1;
  if (mode_ != PqMode::Require || state_ == State::BackingOff) return;
  next_key_.reset();
  next_key_answer_at.reset();
  failures_ = failures_ == UINT32_MAX ? failures_ : failures_ + 1;
  consecutive_failures_ =
      consecutive_failures_ == UINT32_MAX ? consecutive_failures_ : consecutive_failures_ + 1;
  last_reason_ = std::string(reason);
  // The first three failures in a row retry at once through reset; the fourth enters backoff.
  if (consecutive_failures_ <= 3) {
    reset(now, reason, restart);
    return;
  }
  static constexpr int64_t kBase[] = {30, 60, 120};
  const int64_t b = backoffs_ < 3 ? kBase[backoffs_] : 120;
  backoffs_ = backoffs_ == UINT32_MAX ? backoffs_ : backoffs_ + 1;
  // Example: the second backoff has b = 60 and spread 15001, so the wait is 60000 to 75000 ms.
  // From the fourth backoff on, b stays 120, giving up to 150000 ms.
  const uint64_t spread = static_cast<uint64_t>(250 * b) + 1;
  const int64_t ms = b * 1000 + static_cast<int64_t>(random_u64() % spread);
  backoff_ = Nanos{ms * 1'000'000};
  state_ = State::BackingOff;
  attempt_start_ = now;
  retry_deadline_.reset();
  retry_index_ = 0;
  restart_ = false;
  wipe_material();
  to_send_ = 0;
  ZQ_LOG_TO(log_, Info, kNoiseLog, log_name_ + " - post-quantum exchange failed",
            {"reason", reason}, {"backoff_ms", ms});
}

void PqExchange::end(std::string_view reason) {
  if (reason == "pq_base_answer")
    base_answers_ = base_answers_ == UINT32_MAX ? base_answers_ : base_answers_ + 1;
  // Ended clears retry timing and material but leaves next_key_ and the failure counts as they
  // are.
  state_ = State::Ended;
  attempt_start_.reset();
  retry_deadline_.reset();
  retry_index_ = 0;
  restart_ = false;
  wipe_material();
  to_send_ = 0;
  last_reason_ = std::string(reason);
  ZQ_LOG_TO(log_, Info, kNoiseLog, log_name_ + " - post-quantum exchange ended",
            {"reason", reason});
}

void PqExchange::clear_failures(bool keep_answer_record) {
  consecutive_failures_ = 0;
  backoffs_ = 0;
  // Only the run of failures and the backoff step restart; the totals keep counting.
  if (!keep_answer_record) next_key_answer_at.reset();
}

}  // namespace zq::tunnel
