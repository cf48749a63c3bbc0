#include "tunnel/pq_exchange.h"

#include "base/log.h"

namespace zq::tunnel {
namespace {
constexpr const char* kTarget = "quor::net::noise";
}

void PqExchange::set_next_key(const Secret<32>& key) {
  next_key_ = key;
  state_ = State::NextKeyHeld;
}

void PqExchange::on_session(size_t slot, uint8_t kind, BootTime /*now*/) {
  sequence_[slot & 7] = ++counter_;
  if (kind == 2) {
    if (mode_ == PqMode::Require && state_ == State::NextKeyHeld) {
      state_ = State::On;
      ZQ_LOG(Info, kTarget, log_name_ + " - post-quantum key agreed", {"reason", "pq_on"});
    }
  }
}

void PqExchange::fail(BootTime /*now*/, std::string_view reason, bool restart) {
  if (mode_ != PqMode::Require || state_ == State::BackingOff) return;
  next_key_.reset();
  next_key_answer_at.reset();
  ++failures_;
  ++consecutive_failures_;
  last_reason_ = std::string(reason);
  restart_ = restart;
  state_ = State::Exchanging;
  ZQ_LOG(Debug, kTarget, log_name_ + " - post-quantum exchange", {"reason", reason});
}

void PqExchange::end(std::string_view reason) {
  state_ = State::Ended;
  restart_ = false;
  last_reason_ = std::string(reason);
  ZQ_LOG(Info, kTarget, log_name_ + " - post-quantum exchange ended", {"reason", reason});
}

void PqExchange::clear_failures(bool keep_answer_record) {
  consecutive_failures_ = 0;
  backoffs_ = 0;
  if (!keep_answer_record) next_key_answer_at.reset();
}

}  // namespace zq::tunnel
