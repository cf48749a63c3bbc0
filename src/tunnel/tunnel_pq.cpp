// The Tunnel's side of the post-quantum exchange: the step run by the timers and the send path,
// and the handling of received post-quantum frames. The state lives in PqExchange; what needs
// the sessions, the keys and the frame writer is here.
//
// Both entry points may run ML-KEM (key generation in the step, encapsulation and
// decapsulation in the frame handler): call them only on threads with large stacks.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/log.h"
#include "crypto/crypto.h"
#include "tunnel/log_targets.h"
#include "tunnel/tunnel.h"

namespace zq::tunnel {
namespace {

// Delays before resending an offer: the first after 1 s, the second after 1 s more, the third
// after 2 s. After that no further deadline is set.
constexpr Nanos kRetryTable[3] = {std::chrono::seconds(1), std::chrono::seconds(1),
                                  std::chrono::seconds(2)};
// Total time one PQ attempt may take before pq_tick counts it as a failure.
constexpr Nanos kBudget = std::chrono::seconds(10);
// A partly collected blob is dropped this long after its first fragment.
constexpr Nanos kCollectTimeout = std::chrono::seconds(10);
// Least gap between two encapsulations on the responder. A key arriving sooner is refused as busy.
constexpr Nanos kSpacing = std::chrono::seconds(5);
// How long the initiator waits after a busy refusal before resending its key.
constexpr Nanos kBusyWait = std::chrono::seconds(2);

// Wipes a local buffer on every way out of a scope.
template <size_t N>
struct WipedArray {
  std::array<uint8_t, N> bytes{};
  // The destructor wipes the bytes, so key material is cleared even on early returns.
  ~WipedArray() { crypto::wipe(bytes.data(), bytes.size()); }
};

// A bitmask with the low count bits set, one per fragment: 3 gives 0b111. The result is truncated
// to 8 bits.
uint8_t all_fragments(size_t count) { return static_cast<uint8_t>((1u << count) - 1); }

}  // namespace

struct Tunnel::PqSteps {
  // Records which of the slots hold a session. pq_deadline compares its own scan with this mask to
  // tell that sessions changed since the last step.
  static void attach(Tunnel& t) {
    uint8_t occupied = 0;
    for (size_t i = 0; i < kSlots; ++i)
      if (t.sessions_[i]) occupied |= static_cast<uint8_t>(1u << i);
    t.pq_.occupied_ = occupied;
  }

  static bool session_present(const Tunnel& t, uint32_t index) {
    // The slot is the low three bits of the index. The full index must also match, so a newer
    // session reusing the slot does not count.
    const Session* s = t.sessions_[index & 7].get();
    return s && s->local_index() == index;
  }

  // The occupied slot with marker 1 whose creation sequence is the highest.
  static Session* newest_control(const Tunnel& t, uint64_t* seq) {
    Session* best = nullptr;
    uint64_t best_seq = 0;
    for (size_t i = 0; i < kSlots; ++i) {
      Session* s = t.sessions_[i].get();
      if (!s || s->pq_marker() != 1) continue;
      // Strictly greater, so among equal sequences the lowest slot wins. With no marker-1 session,
      // seq is 0 and the result is null.
      if (!best || t.pq_.sequence_[i] > best_seq) {
        best = s;
        best_seq = t.pq_.sequence_[i];
      }
    }
    if (seq) *seq = best_seq;
    return best;
  }

  // Uses the current index to pick the delay and then advances it, capping at 255. Example: after
  // start (index 1) the calls give +1 s, then +2 s, then no deadline.
  static void advance_retry(PqExchange& pq, BootTime now) {
    if (pq.retry_index_ < 3)
      pq.retry_deadline_ = now + kRetryTable[pq.retry_index_];
    else
      pq.retry_deadline_.reset();
    if (pq.retry_index_ < UINT8_MAX) ++pq.retry_index_;
  }

  static void start(Tunnel& t, BootTime now) {
    PqExchange& pq = t.pq_;
    WipedArray<crypto::kMlkemSeedBytes> seed;
    t.random_(seed.bytes);
    auto pair = crypto::mlkem1024_keygen(seed.bytes);
    // Any failure to generate a key is treated as fatal.
    if (!pair) fatal("ML-KEM key generation refused a 64-byte seed");
    std::array<uint8_t, 4> id{};
    t.random_(id);
    auto offer = std::make_unique<PqExchange::Offer>();
    offer->ek = pair->ek;
    offer->dk = pair->dk;
    offer->id = ByteReader(id).u32be();
    // Replacing the offer drops any earlier one together with its keys. Fragments collected for
    // the old exchange are cleared as well.
    pq.offer_ = std::move(offer);  // the older material is wiped with its holder
    pq.collector_->clear();
    // Every fragment is queued, and the first retry is due after 1 s.
    pq.to_send_ = all_fragments(pq_fragment_count(pq_fragment_size(pq.frame_limit_)));
    pq.retry_deadline_ = now + kRetryTable[0];
    pq.retry_index_ = 1;
    ZQ_LOG_TO(t.log_, Debug, kNoiseLog, t.log_name_ + " - post-quantum exchange",
              {"reason", "pq_offer"});
  }

  // The lowest fragment still to send.
  static TunnelResult send_fragment(Tunnel& t, std::span<uint8_t> out, BootTime now) {
    PqExchange& pq = t.pq_;
    if (pq.to_send_ == 0) return TunnelResult::done();
    size_t i = 0;
    while (!(pq.to_send_ & (1u << i))) ++i;
    // The bit is cleared before the range check, so a bit past the fragment count (after
    // frame_limit_ changed) is discarded on this call.
    pq.to_send_ &= static_cast<uint8_t>(~(1u << i));
    const size_t f = pq_fragment_size(pq.frame_limit_);
    const size_t count = pq_fragment_count(f);
    if (i >= count) return TunnelResult::done();
    PqHeader h;
    h.index = static_cast<uint8_t>(i);
    h.count = static_cast<uint8_t>(count);
    h.total = static_cast<uint16_t>(kPqBlobSize);
    // Each fragment covers f bytes from i * f, and the last ends at kPqBlobSize. Example with f =
    // 600: fragment 2 spans bytes 1200 up to min(1800, kPqBlobSize).
    h.offset = static_cast<uint16_t>(i * f);
    const uint8_t* blob = nullptr;
    uint32_t receiver = 0;
    // The responder sends its ciphertext on the session the key came in on. The initiator sends
    // its key on the newest control session.
    if (pq.mode_ == PqMode::Respond) {
      if (!pq.answer_) return TunnelResult::done();
      h.kind = kPqAnswer;
      h.exchange_id = pq.answer_->id;
      blob = pq.answer_->ct.data();
      receiver = pq.answer_->session_index;
    } else {
      Session* ctrl = newest_control(t, nullptr);
      if (!pq.offer_ || !ctrl) return TunnelResult::done();
      h.kind = kPqKey;
      h.exchange_id = pq.offer_->id;
      blob = pq.offer_->ek.data();
      receiver = ctrl->local_index();
    }
    std::array<uint8_t, kPqHeaderSize> header{};
    write_pq_header(h, header);
    const size_t end = std::min((i + 1) * f, kPqBlobSize);
    auto len = t.send_pq_frame(receiver, header,
                               std::span<const uint8_t>(blob + i * f, end - i * f), 0, out, now);
    // A failed frame send only loses this fragment. Its bit is already cleared.
    if (!len) return TunnelResult::done();
    return TunnelResult::send(out, *len);
  }

  // A refusal on the session of the received frame, as large as the received message allows.
  static TunnelResult refuse(Tunnel& t, uint32_t receiver, size_t message_len, uint8_t reason,
                             uint32_t id, std::span<uint8_t> out, BootTime now) {
    PqHeader h;
    h.kind = kPqRefusal;
    h.reason = reason;
    h.count = 1;
    h.exchange_id = id;
    std::array<uint8_t, kPqHeaderSize> header{};
    write_pq_header(h, header);
    // The refusal is padded to the received message's body size, capped by frame_limit_. A message
    // no larger than kDataOverhead gives no padding.
    const size_t room = message_len > kDataOverhead ? message_len - kDataOverhead : 0;
    const size_t padded = std::min(t.pq_.frame_limit_, room);
    auto len = t.send_pq_frame(receiver, header, {}, padded, out, now);
    if (!len) return TunnelResult::done();
    // Counted only after the frame was written.
    t.pq_.allowance_->count_refusal();
    return TunnelResult::send(out, *len);
  }

  // Responder: a fragment of an encapsulation key.
  static TunnelResult on_key(Tunnel& t, uint32_t receiver, size_t message_len, const PqHeader& h,
                             std::span<const uint8_t> fragment, std::span<uint8_t> out,
                             BootTime now) {
    PqExchange& pq = t.pq_;
    const size_t slot = receiver & 7;
    // A key arriving on a session older than one that has carried data is ignored without reply.
    for (size_t i = 0; i < kSlots; ++i) {
      const Session* other = t.sessions_[i].get();
      if (i == slot || !other) continue;
      if (pq.sequence_[i] > pq.sequence_[slot] && other->data_seen()) return TunnelResult::done();
    }
    if (h.version != kPqVersion)
      return refuse(t, receiver, message_len, kPqUnsupportedVersion, h.exchange_id, out, now);
    // A different exchange id on the session that already has an answer is refused as a mismatch.
    if (pq.answer_ && pq.answer_->session_index == receiver && pq.answer_->id != h.exchange_id)
      return refuse(t, receiver, message_len, kPqMismatch, h.exchange_id, out, now);
    if (pq.collector_->collect(h, fragment, receiver, now) != PqCollector::Outcome::Complete)
      return TunnelResult::done();
    WipedArray<kPqBlobSize> ek;
    // The blob is copied into a wiped buffer and the collector is cleared before anything is
    // written to out.
    std::memcpy(ek.bytes.data(), pq.collector_->data().data(), kPqBlobSize);
    pq.collector_->clear();
    const crypto::Hash ek_hash = crypto::blake2s_256({ek.bytes});
    const size_t count = pq_fragment_count(pq_fragment_size(pq.frame_limit_));

    // The same exchange id again. On the same session, the same key gets the answer resent and a
    // different key is refused. On another session, the same key moves the answer there. Another
    // session with a different key falls through to a new encapsulation.
    if (pq.answer_ && pq.answer_->id == h.exchange_id) {
      const bool same_key = crypto::ct_equal(pq.answer_->ek_hash, ek_hash);
      if (pq.answer_->session_index == receiver) {
        if (!same_key)
          return refuse(t, receiver, message_len, kPqMismatch, h.exchange_id, out, now);
        pq.to_send_ = all_fragments(count);  // the key came again: so does the answer
        return t.pq_tick(out, now);
      }
      if (same_key) {
        pq.answer_->session_index = receiver;
        pq.to_send_ = all_fragments(count);
        return t.pq_tick(out, now);
      }
    }

    // Both limits refuse as busy: one encapsulation per 5 s, plus the allowance.
    if (pq.last_encapsulation_ && now - *pq.last_encapsulation_ < kSpacing)
      return refuse(t, receiver, message_len, kPqBusy, h.exchange_id, out, now);
    if (!pq.allowance_->try_take(now))
      return refuse(t, receiver, message_len, kPqBusy, h.exchange_id, out, now);
    pq.last_encapsulation_ = now;

    WipedArray<crypto::kMlkemMessageBytes> m;
    t.random_(m.bytes);
    auto enc = crypto::mlkem1024_encaps(ek.bytes, m.bytes);
    if (!enc) {
      ZQ_LOG_TO(t.log_, Debug, kNoiseLog, t.log_name_ + " - post-quantum exchange",
                {"reason", "pq_invalid_key"});
      return TunnelResult::done();
    }
    const crypto::Hash ct_hash = crypto::blake2s_256({enc->ct});
    // The responder passes the peer's public key first. The initiator in on_answer passes its own
    // first, so both sides feed the initiator's key first and derive the same next key.
    pq.next_key_ = derive_next_key(enc->shared, h.exchange_id, ek_hash, ct_hash,
                                   t.keys_.peer_public, t.keys_.own_public, t.base_key_);
    auto answer = std::make_unique<PqExchange::Answer>();
    answer->ct = enc->ct;
    answer->ek_hash = ek_hash;
    answer->session_index = receiver;
    answer->id = h.exchange_id;
    pq.answer_ = std::move(answer);
    pq.to_send_ = all_fragments(count);
    pq.allowance_->count_exchange();
    ZQ_LOG_TO(t.log_, Debug, kNoiseLog, t.log_name_ + " - post-quantum exchange",
              {"reason", "pq_encapsulated"});
    return t.pq_tick(out, now);
  }

  // Initiator: a fragment of the answer.
  static TunnelResult on_answer(Tunnel& t, uint32_t receiver, const PqHeader& h,
                                std::span<const uint8_t> fragment, std::span<uint8_t> out,
                                BootTime now) {
    PqExchange& pq = t.pq_;
    // Fragments for another exchange, another version, or arriving outside Exchanging are dropped
    // silently.
    if (!pq.offer_ || h.exchange_id != pq.offer_->id ||
        pq.state_ != PqExchange::State::Exchanging || h.version != kPqVersion)
      return TunnelResult::done();
    if (pq.collector_->collect(h, fragment, receiver, now) != PqCollector::Outcome::Complete)
      return TunnelResult::done();
    WipedArray<kPqBlobSize> ct;
    std::memcpy(ct.bytes.data(), pq.collector_->data().data(), kPqBlobSize);
    pq.collector_->clear();
    auto shared = crypto::mlkem1024_decaps(pq.offer_->dk.span(), ct.bytes);
    if (!shared) return TunnelResult::done();  // our own key: cannot happen
    const crypto::Hash ek_hash = crypto::blake2s_256({pq.offer_->ek});
    const crypto::Hash ct_hash = crypto::blake2s_256({ct.bytes});
    pq.next_key_ = derive_next_key(*shared, h.exchange_id, ek_hash, ct_hash, t.keys_.own_public,
                                   t.keys_.peer_public, t.base_key_);
    // The offer's private key is dropped once the next key is derived.
    pq.offer_.reset();
    pq.allowance_->count_exchange();
    pq.state_ = PqExchange::State::NextKeyHeld;
    pq.to_send_ = 0;
    pq.attempt_start_ = now;
    // The deadline is now and the retry index 0, so the pq_tick below sends a forced initiation at
    // once. advance_retry then spaces later ones by the table.
    pq.retry_deadline_ = now;
    pq.retry_index_ = 0;
    ZQ_LOG_TO(t.log_, Debug, kNoiseLog, t.log_name_ + " - post-quantum exchange",
              {"reason", "pq_accept"});
    return t.pq_tick(out, now);  // the handshake with the new key goes out at once
  }

  // Initiator: a refusal of its key.
  static TunnelResult on_refusal(Tunnel& t, const PqHeader& h, std::span<uint8_t> out,
                                 BootTime now) {
    PqExchange& pq = t.pq_;
    if (!pq.offer_ || h.exchange_id != pq.offer_->id || pq.state_ != PqExchange::State::Exchanging)
      return TunnelResult::done();
    switch (h.reason) {
      // A mismatch counts as a failure and then steps at once. An unsupported version ends the
      // exchange.
      case kPqMismatch:
        pq.fail(now, "pq_refused_mismatch", true);
        return t.pq_tick(out, now);
      case kPqUnsupportedVersion:
        pq.end("pq_refused_suite");
        return TunnelResult::done();
      case kPqBusy:
        // Stops the fragment sends. When the deadline passes, pq_tick resends all fragments of the
        // same offer.
        pq.retry_deadline_ = now + kBusyWait;
        pq.to_send_ = 0;
        ZQ_LOG_TO(t.log_, Debug, kNoiseLog, t.log_name_ + " - post-quantum exchange",
                  {"reason", "pq_refused_busy"});
        return TunnelResult::done();
      default:
        return TunnelResult::done();
    }
  }
};

TunnelResult Tunnel::pq_tick(std::span<uint8_t> out, BootTime now) {
  // Housekeeping runs in every mode, before the mode check: stale answer records, answers whose
  // session is gone, and collections that lost their session or timed out.
  PqSteps::attach(*this);
  PqExchange& pq = pq_;
  // Records whose time or session has gone.
  if (pq.next_key_answer_at &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *pq.next_key_answer_at).count() > 14)
    pq.next_key_answer_at.reset();
  if (pq.answer_ && !PqSteps::session_present(*this, pq.answer_->session_index)) {
    pq.answer_.reset();
    // Only a responder stops sending. The initiator's queued fragments belong to its own offer.
    if (pq.mode_ == PqMode::Respond) pq.to_send_ = 0;
  }
  if (pq.collector_->active() &&
      (!PqSteps::session_present(*this, pq.collector_->session_index()) ||
       now - pq.collector_->started_at() >= kCollectTimeout))
    pq.collector_->clear();

  if (pq.mode_ == PqMode::Off) return TunnelResult::done();
  if (pq.mode_ == PqMode::Require) {
    using State = PqExchange::State;
    // After the backoff the failure count resets and a fresh attempt begins. An attempt in state
    // On or Ended does nothing more.
    if (pq.state_ == State::BackingOff) {
      if (!pq.attempt_start_ || now - *pq.attempt_start_ < pq.backoff_) return TunnelResult::done();
      pq.consecutive_failures_ = 0;
      pq.reset(now, "pq_retry", true);
    } else if (pq.state_ == State::On || pq.state_ == State::Ended) {
      return TunnelResult::done();
    }
    // pq_.fail may leave the state as Exchanging, and in that case the step goes on.
    if (pq.attempt_start_ && now - *pq.attempt_start_ >= kBudget) {
      pq.fail(now, "pq_budget", true);
      if (pq.state_ != State::Exchanging) return TunnelResult::done();
    }
    // While holding the next key, forced initiations go out at each retry deadline until a session
    // using it appears.
    if (pq.state_ == State::NextKeyHeld) {
      if (!pq.retry_deadline_ || now < *pq.retry_deadline_) return TunnelResult::done();
      PqSteps::advance_retry(pq, now);
      return send_handshake_initiation(out, now, {.force = true});
    }
    // Exchanging.
    if (pq.restart_) {
      pq.restart_ = false;
      return send_handshake_initiation(out, now, {.force = true});
    }
    uint64_t seq = 0;
    Session* ctrl = PqSteps::newest_control(*this, &seq);
    // With an offer pending, a passed deadline requeues every fragment. Without a control session,
    // nothing can be sent.
    if (pq.offer_) {
      if (pq.retry_deadline_ && now >= *pq.retry_deadline_) {
        PqSteps::advance_retry(pq, now);
        pq.to_send_ = all_fragments(pq_fragment_count(pq_fragment_size(pq.frame_limit_)));
      }
      if (!ctrl) return TunnelResult::done();
    } else {
      // A new offer starts only on a control session other than the one recorded at the last
      // reset, and only if it uses inner frames.
      if (!ctrl || (pq.reset_session_seq_ && *pq.reset_session_seq_ == seq))
        return TunnelResult::done();
      if (!pq.attempt_start_) pq.attempt_start_ = now;
      if (ctrl->inner_frames()) PqSteps::start(*this, now);
    }
  }
  // In Respond mode this is the only step: it sends the lowest pending answer fragment.
  return PqSteps::send_fragment(*this, out, now);
}

// Mirrors pq_tick: the record expiries first, then the step of the mode and state. Anything
// pq_tick would send or clear at once gives `now`.
std::optional<BootTime> Tunnel::pq_deadline(BootTime now) const {
  const PqExchange& pq = pq_;
  std::optional<BootTime> next;
  auto consider = [&](std::optional<BootTime> at) {
    if (at && (!next || *at < *next)) next = at;
  };
  // Any change in occupied slots since the last attach means pq_tick has bookkeeping to redo now.
  uint8_t occupied = 0;
  for (size_t i = 0; i < kSlots; ++i)
    if (sessions_[i]) occupied |= static_cast<uint8_t>(1u << i);
  if (occupied != pq.occupied_) consider(now);
  // The answer record is dropped once more than 14 whole seconds have passed.
  if (pq.next_key_answer_at) consider(*pq.next_key_answer_at + std::chrono::seconds(15));
  if (pq.answer_ && !PqSteps::session_present(*this, pq.answer_->session_index)) consider(now);
  if (pq.collector_->active()) {
    if (!PqSteps::session_present(*this, pq.collector_->session_index())) consider(now);
    consider(pq.collector_->started_at() + kCollectTimeout);
  }
  if (pq.mode_ == PqMode::Off) return next;
  if (pq.mode_ == PqMode::Require) {
    using State = PqExchange::State;
    if (pq.state_ == State::BackingOff) {
      if (pq.attempt_start_) consider(*pq.attempt_start_ + pq.backoff_);
      return next;
    }
    if (pq.state_ == State::On || pq.state_ == State::Ended) return next;
    // Considered before the NextKeyHeld branch, matching the budget check's place in pq_tick.
    if (pq.attempt_start_) consider(*pq.attempt_start_ + kBudget);
    if (pq.state_ == State::NextKeyHeld) {
      if (pq.retry_deadline_) consider(*pq.retry_deadline_);
      return next;
    }
    if (pq.restart_) consider(now);
    uint64_t seq = 0;
    const Session* ctrl = PqSteps::newest_control(*this, &seq);
    if (pq.offer_) {
      if (pq.retry_deadline_) consider(*pq.retry_deadline_);
      if (!ctrl) return next;
    } else {
      if (!ctrl || (pq.reset_session_seq_ && *pq.reset_session_seq_ == seq)) return next;
      // pq_tick would start an offer at once.
      consider(now);
    }
  }
  // Fragments still queued are due now.
  if (pq.to_send_ != 0) consider(now);
  return next;
}

TunnelResult Tunnel::handle_pq_frame(uint32_t receiver, size_t message_len,
                                     std::span<const uint8_t> body, std::span<uint8_t> out,
                                     BootTime now) {
  PqSteps::attach(*this);
  auto h = parse_pq_header(body);
  if (!h) return TunnelResult::err(TunnelError::InvalidPacket);
  const Session* s = sessions_[receiver & 7].get();
  // PQ frames are taken only on a marker-1 session whose full index matches. Anything else is
  // ignored without error.
  if (!s || s->local_index() != receiver || s->pq_marker() != 1) return TunnelResult::done();
  // `out` may be the buffer that holds `body`: the fragment is copied out before anything is
  // written, by the collector or (for a refusal) not needed at all.
  const auto fragment = body.subspan(kPqHeaderSize);
  // Each mode accepts only the frame kinds of its role: Require takes answers and refusals,
  // Respond takes keys. Any other kind is dropped.
  switch (pq_.mode_) {
    case PqMode::Require:
      if (h->kind == kPqAnswer) return PqSteps::on_answer(*this, receiver, *h, fragment, out, now);
      if (h->kind == kPqRefusal) return PqSteps::on_refusal(*this, *h, out, now);
      return TunnelResult::done();
    case PqMode::Respond:
      if (h->kind == kPqKey)
        return PqSteps::on_key(*this, receiver, message_len, *h, fragment, out, now);
      return TunnelResult::done();
    case PqMode::Off:
      return TunnelResult::done();
  }
  return TunnelResult::done();
}

}  // namespace zq::tunnel
