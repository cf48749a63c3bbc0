// The receive side of data messages (what an authenticated payload means) and the writers of
// inner frames: path challenges and answers, ledgers, self probes and post-quantum frames.
#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/log.h"
#include "tunnel/log_targets.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_math.h"

namespace zq::tunnel {
namespace {

// Answer credit is kept as time: each answered challenge spends 125 ms, and elapsed time refills
// it.
constexpr Nanos kTokenCost = std::chrono::milliseconds(125);  // 8 tokens a second
// A full bucket holds 500 ms of credit, so a burst of four challenges is answered at once and
// later ones at most one per 125 ms.
constexpr Nanos kBucketFull = 4 * kTokenCost;                 // 4 tokens
// Inclusive range of 1024 ports; a probe is only matched to a reply when its recorded source port
// lies in it.
constexpr uint16_t kProbePortFirst = 15000;
constexpr uint16_t kProbePortLast = 16023;
constexpr size_t kChallengeMin = 12;
constexpr size_t kChallengeOutMin = 44;
constexpr size_t kLedgerMessage = kDataOverhead + kInnerHeaderSize + kLedgerSize;  // 76
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint8_t kIpProtoIcmp = 1;

// The IPv4 IHL nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x4F gives 60.
size_t header_length(uint8_t first_byte) { return static_cast<size_t>(first_byte & 0x0F) * 4; }

bool in_probe_ports(uint16_t port) { return port >= kProbePortFirst && port <= kProbePortLast; }

}  // namespace

// ---- Receiving ----

TunnelResult Tunnel::decapsulate(std::span<uint8_t> message, std::span<uint8_t> out, BootTime now) {
  refresh_now(now);
  if (message.size() < kDataOverhead) return TunnelResult::err(TunnelError::IncorrectPacketLength);
  // The receiver index sits little-endian at bytes 4..7; its low three bits pick one of eight
  // session slots, so 0x1234000B lands in slot 3.
  const uint32_t receiver = ByteReader(message).at(4).u32le();
  Session* session = sessions_[receiver & 7].get();
  // An empty slot leaves this error in place, and finish_opened returns it after a trace log.
  tl::expected<size_t, TunnelError> opened = tl::make_unexpected(TunnelError::NoCurrentSession);
  if (session) opened = session->open(message);
  return finish_opened(receiver, session, message, opened, out, now);
}

// First half of a split receive: reads receiver and counter (bytes 8..15) without decrypting and
// asks the session for the key. The caller decrypts, then passes the result to
// finish_data_message, which marks the counter as received only after a successful open.
tl::expected<Tunnel::DataPrecheck, TunnelError> Tunnel::precheck_data_message(
    std::span<const uint8_t> message) const {
  if (message.size() < kDataHeaderSize)
    return tl::make_unexpected(TunnelError::IncorrectPacketLength);
  DataPrecheck p;
  p.receiver = ByteReader(message).at(4).u32le();
  p.counter = ByteReader(message).at(8).u64le();
  const Session* session = sessions_[p.receiver & 7].get();
  if (!session) return tl::make_unexpected(TunnelError::NoCurrentSession);
  auto key = session->check(p.receiver, p.counter);
  if (!key) return tl::make_unexpected(key.error());
  p.key = *key;
  return p;
}

TunnelResult Tunnel::finish_data_message(std::span<uint8_t> message,
                                         tl::expected<size_t, TunnelError> opened,
                                         std::span<uint8_t> out, BootTime now) {
  refresh_now(now);
  if (message.size() < kDataHeaderSize)
    return TunnelResult::err(TunnelError::IncorrectPacketLength);
  // The receiver and slot are read again from the message rather than carried over from the
  // precheck.
  const uint32_t receiver = ByteReader(message).at(4).u32le();
  Session* session = sessions_[receiver & 7].get();
  if (opened) {
    // The plaintext must lie inside the message; a broken caller must not make it reach past.
    if (*opened > message.size() - kDataHeaderSize) {
      opened = tl::make_unexpected(TunnelError::InvalidPacket);
    } else if (!session) {
      opened = tl::make_unexpected(TunnelError::NoCurrentSession);
    } else if (auto m = session->mark_received(receiver, ByteReader(message).at(8).u64le()); !m) {
      opened = tl::make_unexpected(m.error());
    }
  }
  return finish_opened(receiver, session, message, opened, out, now);
}

TunnelResult Tunnel::finish_opened(uint32_t receiver, const Session* session,
                                   std::span<uint8_t> message,
                                   tl::expected<size_t, TunnelError> opened, std::span<uint8_t> out,
                                   BootTime now) {
  // A missing session is logged at trace level only, and it bypasses the replay counters below.
  if (!opened && opened.error() == TunnelError::NoCurrentSession) {
    ZQ_LOG_TO(log_, Trace, kNoiseLog, log_name_ + " - No current session available",
              {"remote_idx", receiver});
    return TunnelResult::err(TunnelError::NoCurrentSession);
  }
  tl::expected<InnerFrame, TunnelError> frame = tl::make_unexpected(TunnelError::InvalidPacket);
  if (opened) {
    // Both callers turn a missing session into an error first, so session is non-null whenever
    // opened holds a length.
    frame = classify_plaintext(message.subspan(kDataHeaderSize, *opened), session->inner_frames());
  } else {
    frame = tl::make_unexpected(opened.error());
  }
  if (!frame) {
    // A plaintext that is no frame at all fails here, before the message counts as received.
    const TunnelError e = frame.error();
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Packet decryption failed",
              {"reason", reason_word(e)}, {"remote_idx", receiver});
    // Only the two counter errors are tallied; both tallies saturate instead of wrapping.
    if (e == TunnelError::InvalidCounter)
      counters_.replay_invalid_counter = sat_add(counters_.replay_invalid_counter, 1);
    if (e == TunnelError::DuplicateCounter)
      counters_.replay_duplicate_counter = sat_add(counters_.replay_duplicate_counter, 1);
    return TunnelResult::err(e);
  }
  return handle_decrypted(receiver, message.size(), *frame, message,
                          message.subspan(kDataHeaderSize, *opened), out, now);
}

TunnelResult Tunnel::handle_decrypted(uint32_t receiver, size_t message_len,
                                      const InnerFrame& frame, std::span<uint8_t> message,
                                      std::span<uint8_t> plaintext, std::span<uint8_t> out,
                                      BootTime now) {
  refresh_now(now);
  counters_.rx_bytes = sat_add(counters_.rx_bytes, message_len);
  const Session* cur = sessions_[current_session_ & 7].get();
  // Computed before set_current_session, so the keepalive check below can tell whether switching
  // to this session unblocked the queue.
  const bool queue_blocked = !queue_.empty() && usable(cur) && holds_data_back(*cur);
  Session* slot = sessions_[receiver & 7].get();
  if (slot) {
    slot->set_data_seen();
    // A data-carrying message on a slot whose marker is 2 clears the recorded post-quantum
    // failures.
    if (slot->pq_marker() == 2) pq_.clear_failures();
  }
  // Whichever session a message arrived on becomes the current one.
  set_current_session(receiver);
  timers_.on_received();
  // Any received message cancels a pending retry and resets the count of dormancy expiries.
  if (timers_.retry_deadline) {
    timers_.retry_deadline.reset();
    timers_.dormancy_expiries = 0;
  }

  // The body must lie inside the plaintext; the parser guarantees it, a broken caller must not
  // turn that into a read past the buffer.
  if (frame.body_offset > plaintext.size() || frame.body_len > plaintext.size() - frame.body_offset)
    return TunnelResult::err(TunnelError::InvalidPacket);
  const std::span<uint8_t> body = plaintext.subspan(frame.body_offset, frame.body_len);

  // Path, post-quantum, ledger, chain-ledger and unknown frames each count one received packet and
  // return here; only keepalives and packets go on.
  switch (frame.tag) {
    case InnerTag::Challenge:
    case InnerTag::Answer:
      counters_.rx_packets += 1;
      counters_.challenges_received += 1;
      // The whole message buffer is passed so that an answer can be sealed into it in place.
      return handle_path_frame(frame, message.first(message_len), body, now);
    case InnerTag::PqFrame:
      counters_.rx_packets += 1;
      counters_.pq_frames_received += 1;
      if (body.size() < kPqFrameHeaderSize) return TunnelResult::err(TunnelError::InvalidPacket);
      return handle_pq_frame(receiver, message_len, body, out, now);
    case InnerTag::Ledger:
      counters_.rx_packets += 1;
      counters_.rx_ledgers += 1;
      handle_ledger(receiver, body, now);
      return TunnelResult::done();
    case InnerTag::ChainLedger:
      counters_.rx_packets += 1;
      ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - chain ledger on a direct session, ignored");
      return TunnelResult::done();
    case InnerTag::Unknown:
      counters_.rx_packets += 1;
      ZQ_LOG_TO(log_, Trace, kNoiseLog, log_name_ + " - inner frame kind not understood, ignored",
                {"kind", frame.kind});
      return TunnelResult::done();
    case InnerTag::Keepalive:
    case InnerTag::Packet:
      break;
  }

  // A keepalive that lets a previously blocked queue go sends the first queued packet into out
  // instead of returning nothing.
  if (frame.tag == InnerTag::Keepalive && queue_blocked) {
    const Session* now_cur = sessions_[current_session_ & 7].get();
    if (now_cur && !holds_data_back(*now_cur)) {
      counters_.rx_packets += 1;
      counters_.rx_keepalives += 1;
      return send_queued_packet(out, now);
    }
  }
  // The packet is refused when there is no slot, when the marker is 1, or when the marker is 0 and
  // post-quantum mode is Require. It is counted in rx_data_on_control, which data_packets_received
  // subtracts again.
  if (frame.tag == InnerTag::Packet &&
      (!slot || slot->pq_marker() == 1 ||
       (slot->pq_marker() == 0 && pq_.mode() == PqMode::Require))) {
    // Data on a session that may only carry the exchange: never delivered.
    counters_.rx_packets += 1;
    counters_.rx_data_on_control += 1;
    return TunnelResult::done();
  }
  if (frame.tag == InnerTag::Packet) {
    // Probe replies are consumed before the data counters, so they never count as user data.
    if (take_probe_reply(body, now)) {
      counters_.rx_packets += 1;
      counters_.rx_probes += 1;
      return TunnelResult::done();
    }
    counters_.rx_data_packets += 1;
    counters_.rx_data_wire_bytes = sat_add(counters_.rx_data_wire_bytes, message_len);
    size_ring_.push(message_len);
  }
  // Keepalives and packets both end here; an empty body counts as a keepalive.
  return deliver_packet(body);
}

TunnelResult Tunnel::deliver_packet(std::span<uint8_t> body) {
  if (body.empty()) {
    counters_.rx_packets += 1;
    counters_.rx_keepalives += 1;
    return TunnelResult::done();
  }
  if (body.size() < 8) return TunnelResult::err(TunnelError::InvalidPacket);
  // A first byte of 0x7F marks a chain payload: the second byte must be 1, a big-endian id is read
  // from bytes 4..7, and the whole body is passed on.
  if (body[0] == 0x7F) {
    if (body[1] != 0x01) return TunnelResult::err(TunnelError::InvalidPacket);
    const uint32_t id = ByteReader(body).at(4).u32be();
    timers_.stamp(kTimerDataReceived);
    counters_.rx_payload_bytes = sat_add(counters_.rx_payload_bytes, body.size());
    counters_.rx_packets += 1;
    return TunnelResult::chain(id, body);
  }
  const uint8_t version = body[0] >> 4;
  if (version == 4 && body.size() >= 20) {
    // Bytes after the IPv4 total length are trimmed away: a 100-byte body with total 60 delivers
    // 60 bytes.
    const size_t total = ByteReader(body).at(2).u16be();
    const size_t header = header_length(body[0]);
    // A total below the header would hand the TUN a packet cut inside its own header.
    if (total < 20 || total < header || total > body.size())
      return TunnelResult::err(TunnelError::InvalidPacket);
    timers_.stamp(kTimerDataReceived);
    counters_.rx_payload_bytes = sat_add(counters_.rx_payload_bytes, total);
    counters_.rx_packets += 1;
    return TunnelResult::deliver_v4(body.first(total));
  }
  if (version == 6 && body.size() >= 40) {
    // The IPv6 payload length excludes the 40-byte fixed header, so a payload length of 1240 gives
    // 1280 bytes.
    const size_t total = 40 + size_t{ByteReader(body).at(4).u16be()};
    if (total > body.size()) return TunnelResult::err(TunnelError::InvalidPacket);
    timers_.stamp(kTimerDataReceived);
    counters_.rx_payload_bytes = sat_add(counters_.rx_payload_bytes, total);
    counters_.rx_packets += 1;
    return TunnelResult::deliver_v6(body.first(total));
  }
  return TunnelResult::err(TunnelError::InvalidPacket);
}

// Only the reply to the outstanding probe (from its target to its source port, with its DNS
// id, within the time-out), or an ICMP error quoting that very probe, is taken; anything else
// from the probe target is the user's traffic and is delivered.
bool Tunnel::take_probe_reply(std::span<const uint8_t> p, BootTime now) {
  if (!probe_) return false;
  const ProbeRecord& pr = *probe_;
  const Nanos age = now - pr.sent_at;
  // A negative age (the clock went back) or an age at the timeout or beyond means no reply is
  // taken.
  if (age.count() < 0 || age >= kProbeReplyTimeout) return false;
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  const size_t ihl = header_length(p[0]);
  if (ihl < 20 || ihl > p.size()) return false;
  const auto l4 = p.subspan(ihl);
  bool match = false;
  if (p[9] == kIpProtoUdp) {
    // The UDP reply must come from the probe's target address (IP bytes 12..15), from the probed
    // port to the probe's source port, and carry the same two bytes at UDP offset 8. The check
    // that l4 holds at least 10 bytes makes those bytes readable, and a probe without a recorded
    // id never matches.
    match = l4.size() >= 10 && std::memcmp(p.data() + 12, pr.address.data(), 4) == 0 &&
            ByteReader(l4).u16be() == pr.port && ByteReader(l4).at(2).u16be() == pr.source_port &&
            in_probe_ports(pr.source_port) && pr.dns_id &&
            ByteReader(l4).at(8).u16be() == *pr.dns_id;
  } else if (p[9] == kIpProtoIcmp && l4.size() >= 8 && (l4[0] == 3 || l4[0] == 11)) {
    const auto q = l4.subspan(8);  // the quoted packet
    if (q.size() >= 20 && (q[0] >> 4) == 4) {
      const size_t qihl = header_length(q[0]);
      // The quoted packet still carries the probe's own direction, so it must show the probe's IP
      // id, its target as destination (bytes 16..19) and source port then destination port. The
      // check qihl + 4 makes both ports readable.
      match = qihl >= 20 && q.size() >= qihl + 4 && q[9] == kIpProtoUdp &&
              ByteReader(q).at(4).u16be() == pr.ip_id &&
              std::memcmp(q.data() + 16, pr.address.data(), 4) == 0 &&
              ByteReader(q).at(qihl).u16be() == pr.source_port &&
              ByteReader(q).at(qihl + 2).u16be() == pr.port && in_probe_ports(pr.source_port);
    }
  }
  if (match) probe_.reset();  // one reply per probe; a repeat is delivered
  return match;
}

TunnelResult Tunnel::handle_path_frame(const InnerFrame& frame, std::span<uint8_t> message,
                                       std::span<const uint8_t> body, BootTime now) {
  auto path = parse_path_body(body);
  if (!path) return TunnelResult::err(TunnelError::InvalidPacket);
  TunnelResult r;
  r.token = path->token;
  if (frame.tag == InnerTag::Answer) {
    r.kind = TunnelResult::Kind::PathAnswer;
    return r;
  }
  r.kind = TunnelResult::Kind::PathChallenge;
  // Only the low bit of the path flags is reported; an answer carries just its token.
  r.flag_bit = (path->flags & 1) != 0;
  if (answer_challenges_ && take_answer_token(now)) {
    // The answer replaces the challenge in its own buffer, exactly as large as it was.
    const size_t size = message.size() >= kDataOverhead ? message.size() - kDataOverhead : 0;
    // Passing kKindChallenge makes send_challenge_frame write an answer frame.
    auto a = send_challenge_frame(kKindChallenge, path->token, 0, size, message, now);
    if (a.is_send()) {
      r.answered = true;
      r.data = a.data;
    }
  }
  return r;
}

bool Tunnel::take_answer_token(BootTime now) {
  AnswerBucket& b = answer_bucket_;
  if (!b.valid) {
    // A first use finds the bucket full.
    b.valid = true;
    b.credit = kBucketFull;
    b.last = now;
  } else if (now > b.last) {
    // Example: 300 ms after the bucket emptied, the credit is 300 ms, so two tokens can be spent,
    // leaving 50 ms.
    b.credit = std::min(kBucketFull, b.credit + (now - b.last));
    b.last = now;
  }
  if (b.credit < kTokenCost) return false;
  b.credit -= kTokenCost;
  return true;
}

uint64_t Tunnel::data_packets_sent() const {
  const TunnelCounters& c = counters_;
  // Total sent minus every control kind; sat_sub stops at zero rather than wrapping if the tallies
  // disagree.
  uint64_t n = c.tx_packets;
  for (uint64_t x :
       {c.tx_keepalives, c.tx_ledgers, c.tx_probes, c.challenges_sent, c.pq_frames_sent})
    n = sat_sub(n, x);
  return n;
}

uint64_t Tunnel::data_packets_received() const {
  const TunnelCounters& c = counters_;
  // Like data_packets_sent, but refused data on control sessions is also removed.
  uint64_t n = c.rx_packets;
  for (uint64_t x : {c.rx_keepalives, c.rx_ledgers, c.rx_probes, c.challenges_received,
                     c.pq_frames_received, c.rx_data_on_control})
    n = sat_sub(n, x);
  return n;
}

void Tunnel::handle_ledger(uint32_t receiver, std::span<const uint8_t> body, BootTime now) {
  auto ledger = parse_ledger_body(body);
  if (!ledger) {
    ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - malformed ledger frame ignored");
    return;
  }
  // A snapshot of this side's own counts is handed over with the ledger for comparison.
  LedgerBook::OwnCounts own;
  own.tx_packets = counters_.tx_packets;
  own.data_sent = data_packets_sent();
  own.rx_packets = counters_.rx_packets;
  if (ledger->is_exit()) {
    ledgers_.on_exit_ledger(*ledger, own);
  } else {
    // A peer ledger also receives the timing record of the slot it arrived on.
    ledgers_.on_peer_ledger(*ledger, receiver, timers_.session_times[receiver & 7], own, now);
  }
}

// ---- Writers ----

std::optional<PreparedMessage> Tunnel::begin_frame(Session& session, std::span<uint8_t> out) {
  // An empty packet with a buffer cut to the bare keepalive takes a counter and writes the
  // header without any fill; the caller's plaintext then replaces the keepalive's.
  const size_t bare = kDataOverhead + (session.inner_frames() ? kInnerFrameHeader : 0);
  // A buffer too small for even a bare keepalive yields no frame and takes no counter.
  if (out.size() < bare) return std::nullopt;
  // The mask key is passed only while masking is on.
  const Key* mask = mask_.on ? &send_mask_key_ : nullptr;
  auto m = session.prepare({}, out.first(bare), mask, random_);
  if (!m) return std::nullopt;
  return *m;
}

size_t Tunnel::finish_frame(Session& session, PreparedMessage m, size_t plaintext_len,
                            std::span<uint8_t> out) {
  // Callers only get here with a session that passed usable(), whose sending key is then
  // dereferenced. Sealing bumps the byte, packet and timer bookkeeping exactly as for any sent
  // data message.
  m.plaintext_len = plaintext_len;
  const size_t len = Session::seal(m, *session.sending_key(), out);
  last_type_sent_ = kDataMessageType;
  counters_.tx_bytes = sat_add(counters_.tx_bytes, len);
  counters_.tx_packets += 1;
  timers_.on_sent();
  return len;
}

TunnelResult Tunnel::send_challenge_frame(uint8_t answer_flag, uint32_t token, uint8_t flags,
                                          size_t frame_size, std::span<uint8_t> out, BootTime now) {
  refresh_now(now);
  Session* s = sessions_[current_session_ & 7].get();
  if (!usable(s) || !s->inner_frames() || out.size() < kChallengeOutMin)
    return TunnelResult::done();
  // The plaintext is at least 12 bytes and never larger than what fits in out after the overhead.
  const size_t size = std::clamp(frame_size, kChallengeMin, out.size() - kDataOverhead);
  auto m = begin_frame(*s, out);
  if (!m) return TunnelResult::done();
  auto pt = out.subspan(kDataHeaderSize, size);
  // The kind is flipped: kKindChallenge yields an answer, and any other value yields a challenge.
  const uint8_t kind = answer_flag == kKindChallenge ? kKindAnswer : kKindChallenge;
  (void)write_inner_header(pt, kind, kPathBodySize);
  write_path_body(pt.subspan(kInnerHeaderSize), PathBody{token, flags});
  const size_t used = kInnerHeaderSize + kPathBodySize;
  // The space after the path body is filled with random bytes as padding.
  if (size > used) random_(pt.subspan(used));
  counters_.challenges_sent += 1;
  return TunnelResult::send(out, finish_frame(*s, *m, size, out));
}

TunnelResult Tunnel::send_ledger_frame(const Ledger& ledger, std::span<uint8_t> out, BootTime now) {
  refresh_now(now);
  Session* s = sessions_[current_session_ & 7].get();
  // A peer that did not announce inner frames would take the ledger for a broken IP packet.
  if (!usable(s) || !s->inner_frames() || out.size() < kLedgerMessage) return TunnelResult::done();
  auto m = begin_frame(*s, out);
  if (!m) return TunnelResult::done();
  // A ledger plaintext is exactly the inner header plus the ledger body, with no padding.
  auto pt = out.subspan(kDataHeaderSize, kInnerHeaderSize + kLedgerSize);
  (void)write_inner_header(pt, kKindLedger, kLedgerSize);
  const auto body = encode_ledger(ledger);
  std::memcpy(pt.data() + kInnerHeaderSize, body.data(), body.size());
  counters_.tx_ledgers += 1;
  return TunnelResult::send(out, finish_frame(*s, *m, pt.size(), out));
}

TunnelResult Tunnel::send_probe_frame(std::span<const uint8_t> packet, std::span<uint8_t> out,
                                      BootTime now) {
  refresh_now(now);
  // Recorded first, so that a reply to an earlier probe is never mistaken for this one's.
  probe_.reset();
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
    const size_t ihl = header_length(packet[0]);
    // Only an IPv4 UDP packet with a header of at most 40 bytes and a full UDP header is recorded
    // as a probe. The id is taken only when two payload bytes follow.
    if (ihl >= 20 && ihl <= 40 && packet[9] == kIpProtoUdp && packet.size() >= ihl + 8) {
      ProbeRecord pr;
      // The probe's destination address becomes the address its reply must come from.
      std::memcpy(pr.address.data(), packet.data() + 16, 4);
      pr.source_port = ByteReader(packet).at(ihl).u16be();
      pr.port = ByteReader(packet).at(ihl + 2).u16be();
      pr.ip_id = ByteReader(packet).at(4).u16be();
      if (packet.size() >= ihl + 10) pr.dns_id = ByteReader(packet).at(ihl + 8).u16be();
      pr.sent_at = now;
      probe_ = pr;
    }
  }
  Session* s = sessions_[current_session_ & 7].get();
  // The probe record stays set even when nothing is sent here.
  if (!usable(s) || holds_data_back(*s)) return TunnelResult::done();
  const Key* mask = mask_.on ? &send_mask_key_ : nullptr;
  // A probe is sealed as an ordinary packet, without an inner frame header.
  auto m = s->prepare(packet, out, mask, random_);
  if (!m) return TunnelResult::done();
  const size_t len = Session::seal(*m, *s->sending_key(), out);
  last_type_sent_ = kDataMessageType;
  counters_.tx_bytes = sat_add(counters_.tx_bytes, len);
  counters_.tx_packets += 1;
  counters_.tx_payload_bytes = sat_add(counters_.tx_payload_bytes, packet.size());
  counters_.tx_probes += 1;
  timers_.on_sent();
  return TunnelResult::send(out, len);
}

std::optional<size_t> Tunnel::send_pq_frame(uint32_t receiver, std::span<const uint8_t> header,
                                            std::span<const uint8_t> fragment, size_t padded_size,
                                            std::span<uint8_t> out, BootTime now) {
  refresh_now(now);
  Session* s = sessions_[receiver & 7].get();
  // The slot must belong to exactly this receiver index, not merely share its low bits, and must
  // carry marker 1 with inner frames.
  if (!usable(s) || s->local_index() != receiver || s->pq_marker() != 1 || !s->inner_frames())
    return std::nullopt;
  if (header.size() != kPqFrameHeaderSize || out.size() < fragment.size() + 48) return std::nullopt;
  const size_t body_len = kPqFrameHeaderSize + fragment.size();
  // The body length must fit the inner header's 16-bit length field.
  if (body_len > 0xFFFF) return std::nullopt;
  // Example: a 1000-byte fragment, a padded size of 1200 and a 1500-byte out give min(max(1200,
  // 1016), 1468) = 1200.
  const size_t size = std::min(std::max(padded_size, fragment.size() + 16), out.size() - 32);
  auto m = begin_frame(*s, out);
  if (!m) return std::nullopt;
  auto pt = out.subspan(kDataHeaderSize, size);
  (void)write_inner_header(pt, kKindPq, body_len);
  std::memcpy(pt.data() + kInnerHeaderSize, header.data(), header.size());
  if (!fragment.empty())
    std::memcpy(pt.data() + kInnerHeaderSize + kPqFrameHeaderSize, fragment.data(),
                fragment.size());
  if (size > kInnerHeaderSize + body_len) random_(pt.subspan(kInnerHeaderSize + body_len));
  counters_.pq_frames_sent += 1;
  // Unlike the other writers, this one returns only the sealed length.
  return finish_frame(*s, *m, size, out);
}

}  // namespace zq::tunnel
