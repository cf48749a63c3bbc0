/*
 * Builds, seals and opens the data messages of one session. prepare lays out the header and
 * plaintext in the caller's buffer and takes a counter; seal (the shared key, under its lock) or
 * seal_with (a context the caller owns) then encrypts in place and masks the header when asked.
 * Opening runs either in one call, open, or as check, open_body or open_body_with, then
 * mark_received for jobs on other workers; both paths look the counter up before decrypting and
 * mark it only after the tag verified.
 */
#include "tunnel/session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/fatal.h"

namespace zq::tunnel {

Session::Session(SessionParams p)
    : local_index_(p.local_index),
      peer_index_(p.peer_index),
      receiving_key_(std::make_shared<KeyState>(p.receiving_key)),
      sending_key_(std::make_shared<KeyState>(p.sending_key)),
      padding_(p.padding),
      pq_marker_(p.pq_marker),
      inner_frames_(p.inner_frames),
      initiated_here_(p.initiated_here) {}

// Example: an unframed 100-byte packet needs 132 bytes, a framed one 136; a framed keepalive with
// keepalive_fill_max and padding bounds 10 and 50 needs 36 + 50 = 86, the larger bound whichever
// field holds it.
size_t Session::message_size(size_t packet_len, bool keepalive_fill_max) const {
  if (!inner_frames_) return packet_len + kDataOverhead;
  size_t n = packet_len + kDataOverhead + kInnerFrameHeader;
  if (packet_len == 0 && keepalive_fill_max && padding_.enabled)
    n += std::max(padding_.min, padding_.max);
  return n;
}

tl::expected<PreparedMessage, TunnelError> Session::prepare(std::span<const uint8_t> packet,
                                                            std::span<uint8_t> out,
                                                            const Key* mask_key,
                                                            const RandomFill& random) {
  size_t plaintext_len = 0;
  if (!inner_frames_) {
    if (out.size() < packet.size() + kDataOverhead)
      return tl::make_unexpected(TunnelError::DestinationBufferTooSmall);
    // memmove because the packet may overlap its destination; nothing moves when it already lies
    // at out[16..].
    if (!packet.empty() && packet.data() != out.data() + kDataHeaderSize)
      std::memmove(out.data() + kDataHeaderSize, packet.data(), packet.size());
    plaintext_len = packet.size();
  } else if (!packet.empty()) {
    // Packets are bounded by the tunnel MTU; a longer one cannot be framed.
    if (packet.size() > 0xFFFF) return tl::make_unexpected(TunnelError::InvalidPacket);
    if (out.size() < packet.size() + kDataOverhead + kInnerFrameHeader)
      return tl::make_unexpected(TunnelError::DestinationBufferTooSmall);
    uint8_t* body = out.data() + kDataHeaderSize + kInnerFrameHeader;
    if (packet.data() != body) std::memmove(body, packet.data(), packet.size());
    uint8_t* h = out.data() + kDataHeaderSize;
    // Data frame header: 0x01 0x01, then the packet length big-endian; a 1400-byte packet gives 01
    // 01 05 78.
    ByteWriter({h, kInnerFrameHeader})
        .u8(0x01)
        .u8(0x01)
        .u16be(static_cast<uint16_t>(packet.size()));
    plaintext_len = kInnerFrameHeader + packet.size();
  } else {
    if (out.size() < kDataOverhead + kInnerFrameHeader)
      return tl::make_unexpected(TunnelError::DestinationBufferTooSmall);
    size_t fill = 0;
    if (padding_.enabled) {
      uint32_t r = 0;
      random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&r), sizeof r));
      fill = padding_amount(padding_, r);
    }
    // The fill never runs past the caller's buffer: cut it to what fits.
    fill = std::min(fill, out.size() - kDataOverhead - kInnerFrameHeader);
    uint8_t* h = out.data() + kDataHeaderSize;
    // Keepalive header 0x01 0x02 with a zero length field: the fill after it is not counted there.
    h[0] = 0x01;
    h[1] = 0x02;
    h[2] = 0;
    h[3] = 0;
    if (fill > 0) random(std::span<uint8_t>(h + kInnerFrameHeader, fill));
    plaintext_len = kInnerFrameHeader + fill;
  }
  PreparedMessage m;
  // The counter is taken only after every size check passed, so a failed prepare consumes none;
  // fetch_add gives each concurrent caller its own value.
  m.counter = sending_counter_.fetch_add(1, std::memory_order_relaxed);
  m.plaintext_len = plaintext_len;
  // The header is written after the packet was moved, so source bytes inside out[0..16) are read
  // before being overwritten.
  ByteWriter(out).u32le(kDataMessageType).u32le(peer_index_).u64le(m.counter);
  // The mask key is copied into the message, so sealing later needs no pointer into the caller's
  // state.
  if (mask_key) {
    m.mask = true;
    m.mask_key = *mask_key;
  }
  return m;
}

size_t Session::seal(const PreparedMessage& m, KeyState& key, std::span<uint8_t> out) {
  std::lock_guard lock(key.mu);
  return seal_with(m, key.aead, out);
}

size_t Session::seal_with(const PreparedMessage& m, const crypto::ChaChaPoly& aead,
                          std::span<uint8_t> out) {
  // Example: a framed 100-byte packet has 104 plaintext bytes, so 16 + 104 + 16 = 136, the figure
  // message_size returns.
  size_t len = kDataHeaderSize + m.plaintext_len + crypto::kAeadTag;
  auto body = out.subspan(kDataHeaderSize, m.plaintext_len + crypto::kAeadTag);
  // Nonce from the message's counter, no associated data; the tag lands right after the
  // plaintext_len bytes of body.
  auto sealed = aead.seal(crypto::ChaChaPoly::counter_nonce(m.counter), {}, body, m.plaintext_len);
  // Sizes were checked by prepare; a failure here is a broken library, not an input.
  if (!sealed) fatal("sealing a prepared data message failed");
  if (m.mask) mask_header(m.mask_key, out.first(len));
  return len;
}

namespace {

tl::expected<void, TunnelError> verdict_error(ReplayWindow::Verdict v) {
  switch (v) {
    case ReplayWindow::Verdict::Invalid:
      return tl::make_unexpected(TunnelError::InvalidCounter);
    case ReplayWindow::Verdict::Duplicate:
      return tl::make_unexpected(TunnelError::DuplicateCounter);
    case ReplayWindow::Verdict::Accept:
      break;
  }
  return {};
}

}  // namespace

tl::expected<size_t, TunnelError> Session::open(std::span<uint8_t> message) {
  // A message shorter than header plus tag cannot hold a tag and is reported as InvalidAeadTag.
  if (message.size() < kDataOverhead) return tl::make_unexpected(TunnelError::InvalidAeadTag);
  ByteReader header(message);
  // The type field is skipped, not checked.
  const uint32_t receiver = header.skip(4).u32le();
  if (receiver != local_index_) return tl::make_unexpected(TunnelError::WrongIndex);
  const uint64_t counter = header.u64le();
  std::lock_guard lock(window_mu_);
  // The window check comes before decryption, so a stale or repeated counter costs no cipher work.
  if (auto v = verdict_error(window_.check(counter)); !v) return tl::make_unexpected(v.error());
  auto body = message.subspan(kDataHeaderSize);
  // The key lock is taken while the window lock is held: the order is window lock, then key lock.
  if (!open_body(*receiving_key_, counter, body))
    return tl::make_unexpected(TunnelError::InvalidAeadTag);
  // The check under this same lock just accepted the counter, so this mark is expected to succeed.
  if (window_.mark(counter) != ReplayWindow::Verdict::Accept)
    return tl::make_unexpected(TunnelError::InvalidCounter);
  // Plaintext length is the body minus the 16-byte tag; a 36-byte message yields 4.
  return body.size() - crypto::kAeadTag;
}

// Leaves the window unchanged; the returned key is not locked here, open_body takes its lock when
// decrypting.
tl::expected<KeyState*, TunnelError> Session::check(uint32_t receiver, uint64_t counter) const {
  if (receiver != local_index_) return tl::make_unexpected(TunnelError::WrongIndex);
  std::lock_guard lock(window_mu_);
  if (auto v = verdict_error(window_.check(counter)); !v) return tl::make_unexpected(v.error());
  return receiving_key_.get();
}

bool Session::open_body(KeyState& key, uint64_t counter, std::span<uint8_t> body) {
  // Too-short bodies are refused before the key lock is taken.
  if (body.size() < crypto::kAeadTag) return false;
  std::lock_guard lock(key.mu);
  return open_body_with(key.aead, counter, body);
}

bool Session::open_body_with(const crypto::ChaChaPoly& aead, uint64_t counter,
                             std::span<uint8_t> body) {
  if (body.size() < crypto::kAeadTag) return false;
  const bool ok = aead.open(crypto::ChaChaPoly::counter_nonce(counter), {}, body).has_value();
  // Whatever a failed open left in the buffer is keystream-derived: never leave it behind.
  if (!ok) secure_wipe(body.data(), body.size());
  return ok;
}

// The index is checked again because this call stands apart from check; the re-check inside mark
// catches a counter another worker marked meanwhile.
tl::expected<void, TunnelError> Session::mark_received(uint32_t receiver, uint64_t counter) {
  if (receiver != local_index_) return tl::make_unexpected(TunnelError::WrongIndex);
  std::lock_guard lock(window_mu_);
  if (window_.mark(counter) != ReplayWindow::Verdict::Accept)
    return tl::make_unexpected(TunnelError::InvalidCounter);
  return {};
}

// Both figures are read under one lock, so they describe the same window state.
Session::WindowView Session::window() const {
  std::lock_guard lock(window_mu_);
  return WindowView{window_.next(), window_.accepted()};
}

}  // namespace zq::tunnel
