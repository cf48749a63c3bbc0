/*
 * Builds a tunnel's keys and limiter from its config, applies later setting changes, picks the
 * current session among eight slots, seals outgoing data and routes received messages by type. The
 * constructor derives the static shared secret, mac1, control and send-mask keys, then either
 * shares the configured rate limiter or makes one of its own. Sessions sit in slot (local index &
 * 7), and timers_.session_times records when each slot was filled; set_current_session weighs
 * those times and post-quantum markers. encapsulate queues the packet and answers with an
 * initiation when no usable session exists, and send_queued_packet drains one queue entry per
 * call, after any post-quantum frame. receive checks the 4-byte header and hands types 1-3 to the
 * handshake and type 4 to decapsulate.
 */
#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/log.h"
#include "tunnel/key_text.h"
#include "tunnel/labels.h"
#include "tunnel/log_targets.h"

namespace zq::tunnel {

Tunnel::Tunnel(const TunnelConfig& config, RandomFill random)
    : random_(std::move(random)),
      log_name_("peer(" + key_short(config.peer_public) + ")"),
      log_(config.log),
      created_(config.now),
      created_wall_(config.wall_now),
      local_index_(config.local_index),
      persistent_keepalive_(config.persistent_keepalive),
      padding_(config.padding),
      pq_(log_name_, random_, log_),
      obfuscation_(config.obfuscation),
      recent_masks_(std::make_shared<RecentMaskKeys>()) {
  keys_.own_private = config.static_private;
  keys_.own_public = noise::public_key_of(keys_.own_private);
  keys_.peer_public = config.peer_public;
  // A failed DH does not stop construction: static_shared falls back to a default SecretKey, and
  // the handshake reports the bad peer key later.
  keys_.static_shared = noise::dh(keys_.own_private, keys_.peer_public).value_or(SecretKey());
  mac1_key_ = mac1_key(keys_.peer_public);
  // base_key_ must hold the preshared key before control_key_ is derived from it on the next line;
  // without one it keeps its default value.
  if (config.preshared_key) base_key_ = *config.preshared_key;
  control_key_ = noise::hmac_blake2s(base_key_.span(), labels::bytes(labels::kControlKey));
  send_mask_key_ = header_mask_key(keys_.peer_public);
  if (config.rate_limiter) {
    limiter_ = config.rate_limiter;
  } else {
    limiter_ = std::make_shared<RateLimiter>(keys_.own_public, RateLimiter::kTunnelLimit,
                                             config.now, random_);
    own_limiter_ = true;
  }
  std::array<uint8_t, 8> seed{};
  random_(seed);
  const uint64_t state = ByteReader(seed).u64le();
  // The jitter state is seeded from 8 random bytes, and a zero seed is swapped for a fixed nonzero
  // constant, so the state is never 0.
  timers_.jitter_state = state == 0 ? 0x9E3779B97F4A7C15ull : state;
  mask_.forced = config.header_mask;
  mask_.on = config.header_mask;
  use_masked_trailer_ = config.trailer_v2 || config.header_mask;
  own_caps_ = obfuscation_ != ObfuscationMode::Off ? caps::kInnerFrames : 0;
}

// ---- Settings ----

void Tunnel::set_pq_mode(PqMode mode) {
  pq_.set_mode(mode);
  // The bit is cleared first so that a change to Off with a pq mode other than Require removes it,
  // then set again if either condition holds.
  own_caps_ &= ~caps::kInnerFrames;
  if (obfuscation_ != ObfuscationMode::Off || mode == PqMode::Require)
    own_caps_ |= caps::kInnerFrames;
  // Only sessions with pq_marker 0 are dropped; sessions with any other marker stay.
  if (mode == PqMode::Require) {
    // Sessions made with the base key carry nothing a "require" tunnel may use.
    for (auto& s : sessions_)
      if (s && s->pq_marker() == 0) s.reset();
  }
}

void Tunnel::set_advertised_ports(std::optional<PortSet> ports) { own_ports_ = std::move(ports); }

void Tunnel::set_padding_and_obfuscation(const PaddingRange& padding, ObfuscationMode mode) {
  padding_ = padding;
  obfuscation_ = mode;
  own_caps_ &= ~caps::kInnerFrames;
  if (obfuscation_ != ObfuscationMode::Off || pq_.mode() == PqMode::Require)
    own_caps_ |= caps::kInnerFrames;
  // Every live session adopts the new padding range at once, not just later ones.
  for (auto& s : sessions_)
    if (s) s->set_padding(padding_);
}

void Tunnel::set_rotation_bits(uint32_t bits) {
  // Only bits 0x04 and 0x08 are replaced. Example: own_caps_ 0x05 and bits 0x0A give (0x05 &
  // ~0x0C) | (0x0A & 0x0C) = 0x01 | 0x08 = 0x09.
  constexpr uint32_t mask = caps::kRotationReady | caps::kNotHomePort;
  own_caps_ = (own_caps_ & ~mask) | (bits & mask);
}

void Tunnel::set_static_key(const Secret<32>& own_private, const Key& own_public,
                            std::shared_ptr<RateLimiter> limiter) {
  Key derived = noise::public_key_of(own_private);
  if (!crypto::ct_equal(derived, own_public)) {
    // Only public keys go into the message: the private key never leaves its buffer.
    fatal(fmt::format("assertion failed: static public key mismatch: given {}, derived {}",
                      key_to_base64(own_public), key_to_base64(derived)));
  }
  // A given limiter is shared and no longer owned; with none, an owned limiter is rebuilt for the
  // new public key with its old start time, and a shared one is kept.
  if (limiter) {
    limiter_ = std::move(limiter);
    own_limiter_ = false;
  } else if (own_limiter_) {
    // The tunnel's own limiter checks mac1 against the own public key: it must follow the key.
    limiter_ = std::make_shared<RateLimiter>(own_public, RateLimiter::kTunnelLimit,
                                             limiter_->start(), random_);
  }
  keys_.own_private = own_private;
  keys_.own_public = own_public;
  keys_.static_shared = noise::dh(keys_.own_private, keys_.peer_public).value_or(SecretKey());
  clear_all_sessions();
  // Handshakes in flight were made with the old key: no answer to them can be accepted now.
  current_ = std::monostate{};
  previous_ = std::monostate{};
  timers_.want_keepalive = false;
}

void Tunnel::clear_all_sessions() {
  for (auto& s : sessions_) s.reset();
}

// ---- Sessions ----

std::shared_ptr<Session> Tunnel::session_for_index(uint32_t index) const {
  // Only the low three bits pick the slot: index 0x0105 maps to slot 5.
  return sessions_[index & 7];
}

std::shared_ptr<Session> Tunnel::current_session() const { return sessions_[current_session_ & 7]; }

bool Tunnel::holds_data_back(const Session& s) const {
  // Marker 1 always holds data back and any marker other than 0 or 1 never does; marker 0 holds in
  // Require, and in Respond only for an answered session not yet confirmed by data.
  if (s.pq_marker() == 1) return true;
  if (s.pq_marker() != 0) return false;
  if (pq_.mode() == PqMode::Require) return true;
  // In "respond" a session this side answered waits until the peer proves it holds the keys;
  // a session this side initiated is already confirmed by the response.
  return pq_.mode() == PqMode::Respond && !s.initiated_here() && !s.data_seen();
}

void Tunnel::set_current_session(uint32_t index) {
  if (index == current_session_) return;
  // The switch happens when the current slot is empty, the new slot was filled later, both were
  // filled at the same time and the new one carries a pq marker or the current one does not, or
  // the current session holds data back while the new one has marker 2.
  const Session* cur = sessions_[current_session_ & 7].get();
  const Session* nxt = sessions_[index & 7].get();
  if (!nxt) return;  // never switch to an empty slot
  const Nanos cur_time = timers_.session_times[current_session_ & 7];
  const Nanos new_time = timers_.session_times[index & 7];
  bool switch_now = false;
  if (!cur) {
    switch_now = true;
  } else if (new_time > cur_time) {
    switch_now = true;
  } else if (new_time == cur_time && (nxt->pq_marker() != 0 || cur->pq_marker() == 0)) {
    switch_now = true;
  } else if (holds_data_back(*cur) && nxt->pq_marker() == 2) {
    switch_now = true;
  }
  if (!switch_now) return;
  current_session_ = index;
  ZQ_LOG_TO(log_, Debug, kNoiseLog, log_name_ + " - Switched to new session", {"session", index});
}

void Tunnel::install_session(std::shared_ptr<Session> session, BootTime now) {
  // Any session already in the slot is replaced, and the slot's time is stamped on the tunnel
  // clock.
  const size_t slot = session->local_index() & 7;
  sessions_[slot] = std::move(session);
  timers_.session_times[slot] = tunnel_clock(now);
}

// ---- Sending data ----

void Tunnel::queue_packet(std::span<const uint8_t> packet, BootTime now) {
  queue_.push_back(packet, now);
}

TunnelResult Tunnel::encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> out,
                                 BootTime now, SealJob* job) {
  refresh_now(now);
  Session* session = sessions_[current_session_ & 7].get();
  // A session at the message ceiling counts as missing: the packet waits in the queue and an
  // initiation is tried instead.
  if (!session || session->sending_counter() >= message_ceiling_) {
    queue_packet(packet, now);
    return send_handshake_initiation(out, now, {});
  }
  // Empty packets (keepalives) pass the post-quantum gate; data does not.
  if (!packet.empty() && holds_data_back(*session)) {
    queue_packet(packet, now);
    return TunnelResult::done();
  }
  // Only the first IPv4 packet is recorded: version nibble 4, at least a 20-byte header, source
  // address at bytes 12..16.
  if (packet.size() >= 20 && (packet[0] >> 4) == 4 && !own_ipv4_) {
    std::array<uint8_t, 4> src{};
    std::memcpy(src.data(), packet.data() + 12, 4);
    own_ipv4_ = src;
  }
  const Key* mask = mask_.on ? &send_mask_key_ : nullptr;
  const size_t packet_len = packet.size();
  auto prepared = session->prepare(packet, out, mask, random_);
  if (!prepared) return TunnelResult::err(prepared.error());
  last_type_sent_ = kDataMessageType;
  const size_t len = kDataOverhead + prepared->plaintext_len;
  // With a job the sealing is deferred; the key pointer remains valid as long as the session.
  if (job) {
    job->message = *prepared;
    job->key = session->sending_key().get();
  } else {
    Session::seal(*prepared, *session->sending_key(), out);
  }
  timers_.on_sent();
  // Keepalives are counted apart, and only data lengths enter the size ring.
  if (packet_len > 0) {
    timers_.stamp(kTimerDataSent);
    size_ring_.push(len);
  } else {
    counters_.tx_keepalives += 1;
  }
  counters_.tx_payload_bytes += packet_len;
  counters_.tx_bytes += len;
  counters_.tx_packets += 1;
  return TunnelResult::send(out, len);
}

size_t Tunnel::seal_job(const SealJob& job, std::span<uint8_t> out) {
  return Session::seal(job.message, *job.key, out);
}

TunnelResult Tunnel::send_queued_packet(std::span<uint8_t> out, BootTime now) {
  // The post-quantum exchange sends its frames first.
  if (pq_.mode() != PqMode::Off) {
    auto r = pq_tick(out, now);
    if (r.is_send()) return r;
  }
  const Session* session = sessions_[current_session_ & 7].get();
  // While the session holds data back nothing is popped, so the queue stays intact.
  if (session && session->sending_counter() < message_ceiling_ && holds_data_back(*session))
    return TunnelResult::done();
  auto entry = queue_.pop_front(now);
  if (!entry) return TunnelResult::done();
  if (!session || session->sending_counter() >= message_ceiling_) {
    // Without a session the packet keeps its place at the front; only an initiation goes out.
    queue_.push_front(std::move(*entry));
    auto r = send_handshake_initiation(out, now, {});
    // Any result other than a send, an error included, is reported as Done here.
    return r.is_send() ? r : TunnelResult::done();
  }
  auto r = encapsulate(entry->packet, out, now);
  if (r.is_send()) return r;
  // A failed seal puts the packet back at the front, keeping its order.
  if (r.is_error()) queue_.push_front(std::move(*entry));
  return TunnelResult::done();
}

// ---- Receiving data ----

TunnelResult Tunnel::receive(std::span<uint8_t> message, std::span<uint8_t> out, bool masked,
                             BootTime now) {
  // Bytes 1..3 of every message type must be zero; byte 0 alone picks the handler.
  if (message.size() < 4 || message[1] != 0 || message[2] != 0 || message[3] != 0)
    return TunnelResult::err(TunnelError::WrongPacketType);
  switch (message[0]) {
    case kInitiationType:
    case kResponseType:
    case kCookieReplyType:
      return handle_handshake_packet(message, out, masked, now);
    case kDataMessageType:
      return decapsulate(message, out, now);
    default:
      return TunnelResult::err(TunnelError::WrongPacketType);
  }
}

}  // namespace zq::tunnel
