// The handshake operations of a Tunnel: sending initiations, answering them, completing a
// handshake on a response, and storing cookies.
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "tunnel/log_targets.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_math.h"

namespace zq::tunnel {
namespace {

// How long a record of answering an initiation with the next key lasts: a further initiation
// within this window is taken as the peer having lost that key. pq_tick drops the same record once
// more than 14 whole seconds have passed, which is the same 15-second bound.
constexpr int64_t kNextKeyAnswerWindowNs = 15'000'000'000;

}  // namespace

// Only the low byte advances and it wraps inside itself, while the upper 24 bits stay fixed:
// 0x12345AFF becomes 0x12345A00, not 0x12345B00. The low three bits of the result pick the session
// slot (index & 7 elsewhere).
uint32_t Tunnel::next_local_index() {
  local_index_ = (local_index_ & 0xFFFFFF00u) | ((local_index_ + 1) & 0xFFu);
  return local_index_;
}

// A fresh Curve25519-style private key from the tunnel's random source, clamped before use in the
// Noise exchange.
SecretKey Tunnel::new_ephemeral() {
  SecretKey k;
  random_(k.mut_span());
  noise::clamp_private(k);
  return k;
}

WallTime Tunnel::wall_at(BootTime now) const {
  // The wall clock read at creation plus the boot time since, so that a wall-clock step after
  // creation does not move the timestamp backwards.
  Nanos since = now - created_;
  // A boot time earlier than creation counts as zero elapsed, so the result is never before
  // created_wall_.
  int64_t ns = since.count() < 0 ? 0 : since.count();
  WallTime t = created_wall_;
  // Whole seconds and the nanosecond remainder are added separately so a nanosecond overflow
  // carries into sec. Example: nsec 900,000,000 plus 1.2 s elapsed gives total_ns 1,100,000,000,
  // so sec grows by 1 + 1 and nsec becomes 100,000,000.
  int64_t total_ns = int64_t{t.nsec} + ns % 1'000'000'000;
  t.sec += ns / 1'000'000'000 + total_ns / 1'000'000'000;
  t.nsec = static_cast<uint32_t>(total_ns % 1'000'000'000);
  return t;
}

noise::Timestamp Tunnel::timestamp(BootTime now) const { return noise::tai64n(wall_at(now)); }

// The state being replaced is kept one step longer, so a response to the initiation that was in
// flight still finds it in previous_.
void Tunnel::move_to_previous() { previous_ = std::move(current_); }

TailParams Tunnel::tail_params(size_t base, HandshakeStyle style, uint32_t extras,
                               bool initiation) const {
  TailParams p;
  p.base_size = base;
  p.trailer_enabled = pq_.mode() == PqMode::Require || obfuscation_ != ObfuscationMode::Off;
  p.style = style;
  p.capabilities = extras | own_caps_;
  // Initiations follow the sticky use_masked_trailer_ flag. Responses copy whether the initiation
  // being answered carried a masked trailer.
  p.masked = initiation ? use_masked_trailer_ : answered_initiation_masked_;
  p.advertised = own_ports_ ? &*own_ports_ : nullptr;
  p.peer_capabilities = peer_caps_;
  p.padding = padding_;
  p.header_mask_key = mask_.on ? &send_mask_key_ : nullptr;
  return p;
}

// ---- Sending an initiation ----

TunnelResult Tunnel::send_handshake_initiation(std::span<uint8_t> out, BootTime now,
                                               InitiationOptions options) {
  const bool force = options.force;
  const bool kick = options.kick;
  refresh_now(now);
  const bool none = std::holds_alternative<std::monostate>(current_);
  const bool expired = std::holds_alternative<HandshakeExpired>(current_);
  bool deadline_passed = false;
  // With no handshake state, or an expired one, an unforced send waits for any retry deadline.
  // Otherwise a handshake is already under way and only a forced send goes ahead.
  if (none || expired) {
    if (!force && timers_.retry_deadline) {
      if (tunnel_clock(now) < *timers_.retry_deadline) return TunnelResult::done();
      deadline_passed = true;
    }
  } else if (!force) {
    return TunnelResult::done();  // an initiation is in flight
  }
  // A short buffer changes nothing at all.
  if (out.size() < kInitiationLen) return TunnelResult::err(TunnelError::DestinationBufferTooSmall);
  // State is changed only after the buffer check, so a rejected call leaves the deadline and
  // timers as they were.
  if (deadline_passed) timers_.retry_deadline.reset();
  if (expired) timers_.reset();
  const bool is_new = none || expired;

  const HandshakeStyle style = initiation_style(pq_.mode(), obfuscation_, mask_.forced,
                                                peer_trailers_, force, kick, previous_style_);

  std::vector<PskCandidate> candidates;
  uint32_t extras = 0;
  bool pq_offer = false;
  bool next_flag = false;
  // PSK candidates are listed in the order the response may have been made with: Next (if held),
  // then Control, then Base. Mode Off offers only Base. handle_response maps the candidate index
  // it gets back to one of these kinds.
  if (pq_.mode() == PqMode::Off) {
    candidates.push_back({PskKind::Base, base_key_});
  } else {
    if (pq_.next_key()) candidates.push_back({PskKind::Next, *pq_.next_key()});
    candidates.push_back({PskKind::Control, control_key_});
    candidates.push_back({PskKind::Base, base_key_});
    // Only Require mode advertises the offer and whether a next key is held. Respond mode still
    // lists all candidates but sets no extra capability bits.
    if (pq_.mode() == PqMode::Require) {
      extras = caps::kPqOffer;
      pq_offer = true;
      if (pq_.next_key()) {
        extras |= caps::kNextKeyHeld;
        next_flag = true;
      }
    }
  }
  const uint32_t sender = next_local_index();
  SecretKey ephemeral = new_ephemeral();
  auto cs = write_initiation(keys_, ephemeral, sender, timestamp(now), out);
  if (!cs) {
    // The peer's static key is of low order: no handshake can ever complete with it.
    return TunnelResult::err(TunnelError::WrongKey);
  }
  // mac1 is kept with the sender index in cookies_.remember_sent, and the cookie currently held
  // (if any) feeds mac2.
  Mac16 mac1 = write_mac1(mac1_key_, out, kInitiationLen);
  write_mac2(cookies_.cookie(), out, kInitiationLen);
  cookies_.remember_sent(sender, mac1);

  // Must run before current_ is overwritten, or the older in-flight initiation would be lost
  // rather than moved to previous_.
  move_to_previous();
  InitiationSent sent;
  sent.cs = std::move(*cs);
  sent.ephemeral_private = ephemeral;
  sent.sender_index = sender;
  sent.sent_at = now;
  sent.pq_offer = pq_offer;
  sent.next_key_flag = next_flag;
  sent.candidates = std::move(candidates);
  current_ = std::move(sent);

  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Sending handshake initiation",
            {"force_resend", force}, {"new", is_new}, {"style", style_name(style)});
  if (mask_.on) recent_masks_->record(send_mask_key_, now, sender);

  // The tail (trailer, padding, header mask) is written after the MACs. The returned length, not
  // kInitiationLen, is what is sent.
  auto tail = write_handshake_tail(keys_.static_shared.array(),
                                   tail_params(kInitiationLen, style, extras, true), out, random_);
  last_type_sent_ = tail.type;
  if (tail.sent) sent_initiations_.record(*tail.sent);
  previous_style_ = style;
  counters_.initiations_sent = sat_inc(counters_.initiations_sent);

  // Only a fresh handshake stamps the start timer. attempt_start keeps the first send of the
  // attempt across forced resends until a session is set up.
  if (is_new) timers_.stamp(kTimerHandshakeStarted);
  if (!timers_.attempt_start) timers_.attempt_start = now;
  timers_.on_sent();
  timers_.draw_jitter();
  return TunnelResult::send(out, tail.length);
}

// ---- Receiving ----

TunnelResult Tunnel::handle_handshake_packet(std::span<const uint8_t> message,
                                             std::span<uint8_t> out, bool masked, BootTime now) {
  // Dispatch goes by the type byte. handshake_base_size returns 0 for types that are not handshake
  // messages, and the minimum length for the others. trailer_gate then decides from the extra
  // length whether the message fits the trailer mode and yields its style.
  refresh_now(now);
  if (message.empty()) return TunnelResult::err(TunnelError::IncorrectPacketLength);
  const uint8_t type = message[0];
  const size_t base = handshake_base_size(type);
  if (base == 0) return TunnelResult::err(TunnelError::WrongPacketType);
  if (message.size() < base) return TunnelResult::err(TunnelError::IncorrectPacketLength);
  auto style = trailer_gate(effective_trailer_mode(pq_.mode(), obfuscation_), message.size(), base);
  if (!style) return TunnelResult::err(style.error());
  switch (type) {
    case kInitiationType:
      return handle_initiation(message, out, masked, *style, now);
    case kResponseType:
      return handle_response(message, out, masked, *style, now);
    // Any other type that handshake_base_size accepted is handled as a cookie reply.
    default:
      return handle_cookie_reply(message, *style, now);
  }
}

// With no trailer, peer capabilities drop to zero but known ports and the masked-trailer choice
// stay. Once a masked trailer is seen, use_masked_trailer_ stays set.
void Tunnel::apply_trailer(const std::optional<TrailerInfo>& info, bool from_initiation) {
  if (from_initiation) answered_initiation_masked_ = info && info->masked;
  if (!info) {
    peer_caps_ = 0;
    return;
  }
  peer_caps_ = info->capabilities;
  peer_ports_ = info->ports;
  if (info->masked) use_masked_trailer_ = true;
}

TunnelResult Tunnel::handle_initiation(std::span<const uint8_t> msg, std::span<uint8_t> out,
                                       bool masked, HandshakeStyle style, BootTime now) {
  // The peer's sender index, little-endian at byte offset 4.
  const uint32_t sender = ByteReader(msg).at(4).u32le();
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Receiving handshake initiation",
            {"remote_idx", sender}, {"style", style_name(style)});
  // Checked first so that a short buffer consumes nothing: the same initiation can be handled
  // again with a proper buffer.
  if (out.size() < kResponseLen) return TunnelResult::err(TunnelError::DestinationBufferTooSmall);

  std::optional<TrailerInfo> trailer;
  // The trailer is only parsed here. It is applied after the static key and timestamp have
  // authenticated, so an unauthenticated message cannot change capabilities.
  if (msg.size() >= kInitiationLen + kTrailerSize)
    trailer = read_trailer(keys_.static_shared.array(), msg, kInitiationLen);

  // Authenticate before anything about the message is believed.
  auto init = open_initiation_static(keys_.own_private, keys_.own_public, msg);
  if (!init) return TunnelResult::err(init.error());
  if (!crypto::ct_equal(init->peer_static, keys_.peer_public))
    return TunnelResult::err(TunnelError::WrongKey);
  auto ts = open_initiation_timestamp(*init, keys_.static_shared, msg);
  if (!ts) return TunnelResult::err(ts.error());
  // The timestamp must be strictly newer than every one accepted so far, so a replayed or
  // reordered initiation is refused. The stored value changes only on success.
  if (newest_timestamp_ && !noise::timestamp_newer(*ts, *newest_timestamp_))
    return TunnelResult::err(TunnelError::WrongTai64nTimestamp);
  newest_timestamp_ = *ts;

  // The message is the peer's and new: now its trailer and its arrival count.
  apply_trailer(trailer, true);
  last_initiation_received_ = now;
  counters_.initiations_received = sat_inc(counters_.initiations_received);

  // Which preshared key the response is made with.
  if (pq_.next_key_answer_at && (now - *pq_.next_key_answer_at).count() >= kNextKeyAnswerWindowNs)
    pq_.next_key_answer_at.reset();
  const bool offer = (peer_caps_ & caps::kPqOffer) != 0;
  const bool expects_next = (peer_caps_ & caps::kNextKeyHeld) != 0;
  PskKind kind = PskKind::Base;
  bool reinit = false;
  // PSK choice. Example: in Respond mode with a next key, a peer that offers PQ but does not claim
  // the next key gets Control. Only one that claims it gets Next. In Require mode the first
  // initiation after a key exchange gets Next and starts the window, and a second one inside the
  // window gets Control and is treated as the peer having lost the key.
  if (!pq_.next_key()) {
    if (pq_.mode() == PqMode::Require || (pq_.mode() == PqMode::Respond && offer))
      kind = PskKind::Control;
  } else if (pq_.mode() == PqMode::Respond) {
    kind = !offer ? PskKind::Base : !expects_next ? PskKind::Control : PskKind::Next;
  } else if (pq_.mode() == PqMode::Require) {
    if (pq_.next_key_answer_at) {
      kind = PskKind::Control;  // a quick re-initiation: the peer lost its next key
      reinit = true;
    } else {
      kind = PskKind::Next;
      pq_.next_key_answer_at = now;
    }
  }
  const Secret<32>& psk = kind == PskKind::Next      ? *pq_.next_key()
                          : kind == PskKind::Control ? control_key_
                                                     : base_key_;

  // Any in-flight initiation of ours moves to previous_. current_ is then cleared even if writing
  // the response fails.
  move_to_previous();
  InitiationReceived received;
  received.cs = std::move(init->cs);
  received.peer_ephemeral = init->peer_ephemeral;
  received.peer_index = sender;

  // The response.
  SecretKey ephemeral = new_ephemeral();
  const uint32_t local = next_local_index();
  auto keys = write_response(received, keys_.peer_public, ephemeral, local, psk, out);
  current_ = std::monostate{};
  // write_response fails only for a low-order ephemeral (see the comment). The handshake state is
  // already gone at this point.
  if (!keys) return TunnelResult::err(TunnelError::InvalidAeadTag);  // low-order ephemeral
  Mac16 mac1 = write_mac1(mac1_key_, out, kResponseLen);
  write_mac2(cookies_.cookie(), out, kResponseLen);
  cookies_.remember_sent(local, mac1);

  SessionParams sp;
  sp.local_index = local;
  sp.peer_index = sender;
  sp.receiving_key = keys->receiving;
  sp.sending_key = keys->sending;
  sp.pq_marker = static_cast<uint8_t>(kind);
  // Inner frames are used only when both sides advertise them.
  sp.inner_frames = (own_caps_ & peer_caps_ & caps::kInnerFrames) != 0;
  sp.padding = padding_;
  sp.initiated_here = false;
  // The responder installs its session at once, without waiting for the initiator's confirming
  // keepalive.
  install_session(std::make_shared<Session>(std::move(sp)), now);

  if (mask_.follow(masked))
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Header form changed", {"masked", mask_.on});
  // The slot for PQ bookkeeping is the low three bits of the new local index. A Next answer clears
  // failures but keeps the answer record, so a quick re-initiation can still be detected.
  pq_.on_session(local & 7, static_cast<uint8_t>(kind), now);
  if (kind == PskKind::Next) pq_.clear_failures(/*keep_answer_record=*/true);
  if (reinit) pq_.fail(now, "pq_peer_reinit", false);
  // Reset because a session now exists: the next initiation counts from zero.
  counters_.initiations_sent = 0;
  timers_.attempt_start.reset();

  timers_.stamp(kTimerPacketReceived);
  timers_.stamp(kTimerPacketSent);
  timers_.stamp(kTimerSessionEstablished);
  timers_.want_handshake = true;
  timers_.want_keepalive = false;
  timers_.last_handshake_wall = wall_at(now);
  timers_.this_side_initiated = false;
  timers_.retry_deadline.reset();
  timers_.dormancy_expiries = 0;

  const HandshakeStyle out_style = response_style(pq_.mode(), obfuscation_, style);
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Sending handshake response",
            {"local_idx", local}, {"style", style_name(out_style)});
  peer_trailers_ = learn_peer_trailers(pq_.mode(), obfuscation_, peer_trailers_, out_style);
  // Respond mode marks its responses as coming from a PQ responder.
  const uint32_t extras = pq_.mode() == PqMode::Respond ? caps::kPqResponder : 0;
  auto tail =
      write_handshake_tail(keys_.static_shared.array(),
                           tail_params(kResponseLen, out_style, extras, false), out, random_);
  last_type_sent_ = tail.type;
  return TunnelResult::send(out, tail.length);
}

TunnelResult Tunnel::handle_response(std::span<const uint8_t> msg, std::span<uint8_t> out,
                                     bool masked, HandshakeStyle style, BootTime now) {
  // Sender at offset 4, and at offset 8 the receiver, which must equal the sender index of one of
  // our initiations.
  const uint32_t sender = ByteReader(msg).at(4).u32le();
  const uint32_t receiver = ByteReader(msg).at(8).u32le();
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Receiving handshake response",
            {"local_idx", receiver}, {"remote_idx", sender}, {"style", style_name(style)});
  // Room for the keepalive that confirms the session (framed, without fill).
  if (out.size() < kDataOverhead + kInnerFrameHeader)
    return TunnelResult::err(TunnelError::DestinationBufferTooSmall);

  // Both the current and the previous initiation can be answered, since a forced resend moves the
  // earlier one to previous_.
  HandshakeState* matched = nullptr;
  if (auto* s = std::get_if<InitiationSent>(&current_); s && s->sender_index == receiver)
    matched = &current_;
  else if (auto* p = std::get_if<InitiationSent>(&previous_); p && p->sender_index == receiver)
    matched = &previous_;
  if (!matched) return TunnelResult::err(TunnelError::UnexpectedPacket);
  InitiationSent& sent = std::get<InitiationSent>(*matched);

  bool next_offered = false;
  // True only if this initiation offered the next key that is still held, so a failure can be
  // blamed on that key.
  if (pq_.next_key() && sent.next_key_flag) {
    for (const auto& c : sent.candidates)
      if (c.kind == PskKind::Next && c.key == *pq_.next_key()) next_offered = true;
  }

  auto opened = open_response(sent, keys_.own_private, msg);
  // Two failed opens in a row of a response to a next-key initiation count as a PQ mismatch. The
  // counter resets on any successful open.
  if (!opened) {
    // The initiation stays in flight: the right response may still come.
    if (next_offered && ++pq_.response_aead_failures >= 2) {
      pq_.response_aead_failures = 0;
      pq_.fail(now, "pq_mismatch", true);
    }
    return TunnelResult::err(opened.error());
  }
  pq_.response_aead_failures = 0;

  // Authenticated: its trailer now counts.
  std::optional<TrailerInfo> trailer;
  if (msg.size() >= kResponseLen + kTrailerSize)
    trailer = read_trailer(keys_.static_shared.array(), msg, kResponseLen);
  // A trailer that ignore_response_trailer rejects for this initiation leaves peer capabilities at
  // zero instead of applying it.
  if (trailer && ignore_response_trailer(sent_initiations_, receiver, *trailer)) {
    peer_caps_ = 0;
  } else {
    apply_trailer(trailer, false);
  }

  // open_response reports which candidate PSK opened the response. Its kind becomes the session's
  // marker.
  const PskKind kind = sent.candidates[opened->candidate].kind;
  const bool pq_offer = sent.pq_offer;
  const int64_t rtt_ns = (now - sent.sent_at).count();
  // Negative intervals clamp to 0. The value is truncated to whole milliseconds.
  timers_.handshake_rtt_ms = static_cast<uint32_t>(rtt_ns < 0 ? 0 : rtt_ns / 1'000'000);
  timers_.handshake_rtt_sample_ms = timers_.handshake_rtt_ms;
  *matched = std::monostate{};  // wipes the matched state's keys
  timers_.attempt_start.reset();

  SessionParams sp;
  sp.local_index = receiver;
  sp.peer_index = sender;
  sp.receiving_key = opened->keys.receiving;
  sp.sending_key = opened->keys.sending;
  sp.pq_marker = static_cast<uint8_t>(kind);
  sp.inner_frames = (own_caps_ & peer_caps_ & caps::kInnerFrames) != 0;
  sp.padding = padding_;
  sp.initiated_here = true;
  // The session is built before the PQ checks below. If one of them returns, it is dropped without
  // being installed.
  auto session = std::make_shared<Session>(std::move(sp));
  if (mask_.follow(masked))
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Header form changed", {"masked", mask_.on});
  counters_.initiations_sent = 0;

  // A Base answer to a PQ offer, or any Base answer in Require mode, ends the exchange and yields
  // an error rather than a session.
  if (kind == PskKind::Base && (pq_offer || pq_.mode() == PqMode::Require)) {
    pq_.end("pq_base_answer");
    return TunnelResult::err(TunnelError::PqUnsupported);
  }
  if (kind == PskKind::Control && next_offered) pq_.fail(now, "pq_lost", false);
  // If a Control answer to a PQ offer arrives while the current session has marker 2 and is still
  // under the message ceiling, the new session is discarded and nothing is sent.
  if (kind == PskKind::Control && pq_offer) {
    auto cur = current_session();
    if (cur && cur->pq_marker() == 2 && cur->sending_counter() < message_ceiling_)
      return TunnelResult::done();  // the stronger session stays in use
  }
  if (kind == PskKind::Next) pq_.clear_failures();

  peer_trailers_ = learn_peer_trailers(pq_.mode(), obfuscation_, peer_trailers_, style);

  // The keepalive that confirms the session to the responder.
  const Key* mask = mask_.on ? &send_mask_key_ : nullptr;
  // An empty payload gives the keepalive. The out-size check at the top guarantees room for its
  // overhead and inner frame header.
  auto prepared = session->prepare({}, out, mask, random_);
  if (!prepared) return TunnelResult::err(prepared.error());
  const size_t len = Session::seal(*prepared, *session->sending_key(), out);
  last_type_sent_ = kDataMessageType;
  counters_.tx_bytes += len;
  counters_.tx_packets += 1;
  counters_.tx_keepalives += 1;

  // Installed only after sealing succeeds, so a failed prepare leaves the previous sessions in
  // place.
  install_session(session, now);
  pq_.on_session(receiver & 7, static_cast<uint8_t>(kind), now);
  timers_.want_keepalive = true;
  timers_.want_handshake = false;
  timers_.stamp(kTimerPacketReceived);
  timers_.stamp(kTimerSessionEstablished);
  timers_.last_handshake_wall = wall_at(now);
  timers_.this_side_initiated = true;
  timers_.retry_deadline.reset();
  timers_.dormancy_expiries = 0;
  // The initiator switches sending to the new session right away.
  set_current_session(receiver);
  ZQ_LOG_TO(log_, Info, kNoiseLog, log_name_ + " - Handshake complete", {"local_idx", receiver},
            {"session", receiver & 7});
  return TunnelResult::send(out, len);
}

TunnelResult Tunnel::handle_cookie_reply(std::span<const uint8_t> msg, HandshakeStyle style,
                                         BootTime now) {
  // The receiver index is at byte offset 4 of a cookie reply.
  const uint32_t receiver = ByteReader(msg).at(4).u32le();
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Receiving cookie reply",
            {"local_idx", receiver}, {"style", style_name(style)});
  // accept_reply authenticates the reply with a key derived from the peer's public key. Only on
  // success are the trailer style learned and the timers touched.
  auto accepted = cookies_.accept_reply(cookie_key(keys_.peer_public), msg, now);
  if (!accepted) return TunnelResult::err(accepted.error());
  peer_trailers_ = learn_peer_trailers(pq_.mode(), obfuscation_, peer_trailers_, style);
  timers_.on_received();
  timers_.stamp(kTimerCookieReceived);
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Cookie set", {"local_idx", receiver});
  return TunnelResult::done();
}

}  // namespace zq::tunnel
