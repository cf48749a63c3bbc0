#include "tunnel/trailer.h"

#include <algorithm>
#include <vector>

#include "base/bytes.h"
#include "tunnel/labels.h"

namespace zq::tunnel {
namespace {

crypto::Mac16 pair_mac(const Key& key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  crypto::Mac16 out;
  crypto::blake2s_keyed(key, {a, b}, out);
  return out;
}

// Reads every byte, with no early exit on the first nonzero one.
bool all_zero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// Checks received ranges one by one, then as a set; none on any failure.
std::optional<PortSet> ranges_to_set(std::span<const uint8_t> raw, size_t n) {
  // Each (first, last) pair is checked and in.ok() turns truncated input into a failure; then the
  // whole list is validated as a set.
  std::vector<PortRange> ranges;
  ranges.reserve(n);
  ByteReader in(raw);
  for (size_t i = 0; i < n; ++i) {
    const uint16_t first = in.u16le();
    const uint16_t last = in.u16le();
    auto r = check_port_range(first, last);
    if (!in.ok() || !r) return std::nullopt;
    ranges.push_back(*r);
  }
  auto set = validate_port_set(std::move(ranges));
  if (!set) return std::nullopt;
  return std::move(*set);
}

std::span<const uint8_t, 40> head40(std::span<const uint8_t> message) {
  return message.first<40>();
}

std::optional<PortSet> read_plain_block(const Key& key, std::span<const uint8_t> msg, size_t b) {
  const size_t at = b + kTrailerSize;
  // The block starts right after the trailer; n at offset 4 gives 4 range bytes each, the MAC
  // right after them: n = 2 puts the MAC at at + 16.
  if (msg.size() < at + kPortsBlockFixed || ByteReader(msg).at(at).u32le() != kPortsMagicPlain) {
    return std::nullopt;
  }
  const size_t n = ByteReader(msg).at(at + 4).u16le();
  if (msg.size() - at < kPortsBlockFixed + 4 * n) return std::nullopt;
  const auto block = msg.subspan(at, 8 + 4 * n);
  const auto mac = pair_mac(key, msg.first(8), block);
  if (!crypto::ct_equal(mac, msg.subspan(at + 8 + 4 * n, 16))) return std::nullopt;
  return ranges_to_set(block.subspan(8), n);
}

// `ks` holds at least 16 keystream bytes; more are made here when the block needs them.
std::optional<PortSet> read_masked_ports_block(const Key& key, std::span<const uint8_t> msg,
                                               size_t b) {
  const size_t at = b + kTrailerSize;
  if (msg.size() < at + kPortsBlockFixed) return std::nullopt;
  // Keystream bytes 0..7 belong to the trailer, so the block uses them from offset 8; first only
  // its 8-byte header is unmasked to read magic and n.
  std::array<uint8_t, 16 + 4 * kMaxMaskedRanges> ks{};
  trailer_keystream(key, head40(msg), std::span(ks).first(16));
  std::array<uint8_t, 8 + 4 * kMaxMaskedRanges> block{};
  for (size_t i = 0; i < 8; ++i) block[i] = msg[at + i] ^ ks[8 + i];
  if (ByteReader(block).u32le() != kPortsMagicMasked) return std::nullopt;
  const size_t n = ByteReader(block).at(4).u16le();
  // n is capped so the fixed arrays hold the block; the keystream is then made again at full
  // length, its first 16 bytes unchanged since each 16-byte block depends only on its index.
  if (n > kMaxMaskedRanges || msg.size() - at < kPortsBlockFixed + 4 * n) return std::nullopt;
  trailer_keystream(key, head40(msg), std::span(ks).first(16 + 4 * n));
  for (size_t i = 8; i < 8 + 4 * n; ++i) block[i] = msg[at + i] ^ ks[8 + i];
  const auto plain = std::span<const uint8_t>(block).first(8 + 4 * n);
  // The MAC is checked over the unmasked block, as the writer computed it before masking.
  const auto mac = pair_mac(key, msg.first(8), plain);
  if (!crypto::ct_equal(mac, msg.subspan(at + 8 + 4 * n, 16))) return std::nullopt;
  return ranges_to_set(plain.subspan(8), n);
}

}  // namespace

std::string_view style_name(HandshakeStyle s) {
  return s == HandshakeStyle::Obfuscated ? "Obfuscated" : "Plain";
}

ObfuscationMode effective_trailer_mode(PqMode pq, ObfuscationMode obfuscation) {
  return pq == PqMode::Require ? ObfuscationMode::Required : obfuscation;
}

tl::expected<HandshakeStyle, TunnelError> trailer_gate(ObfuscationMode effective, size_t length,
                                                       size_t base_size) {
  const bool longer = length > base_size;
  if (longer && effective == ObfuscationMode::Off) {
    return tl::unexpected(TunnelError::InvalidPacket);
  }
  if (length == base_size && effective == ObfuscationMode::Required) {
    return tl::unexpected(TunnelError::InvalidPacket);
  }
  return longer ? HandshakeStyle::Obfuscated : HandshakeStyle::Plain;
}

HandshakeStyle initiation_style(PqMode pq, ObfuscationMode obfuscation, bool mask_forced,
                                PeerTrailers peer, bool force, bool kick,
                                std::optional<HandshakeStyle> previous) {
  if (pq == PqMode::Require) return HandshakeStyle::Obfuscated;
  switch (obfuscation) {
    case ObfuscationMode::Off:
      return HandshakeStyle::Plain;
    case ObfuscationMode::Required:
      return HandshakeStyle::Obfuscated;
    case ObfuscationMode::Auto:
      break;
  }
  if (mask_forced || peer == PeerTrailers::Used) return HandshakeStyle::Obfuscated;
  if (peer == PeerTrailers::NotUsed) return HandshakeStyle::Plain;
  if (force && !kick && previous == HandshakeStyle::Obfuscated) return HandshakeStyle::Plain;
  return HandshakeStyle::Obfuscated;
}

HandshakeStyle response_style(PqMode pq, ObfuscationMode obfuscation, HandshakeStyle received) {
  if (pq == PqMode::Require || obfuscation == ObfuscationMode::Required) {
    return HandshakeStyle::Obfuscated;
  }
  return obfuscation == ObfuscationMode::Auto ? received : HandshakeStyle::Plain;
}

PeerTrailers learn_peer_trailers(PqMode pq, ObfuscationMode obfuscation, PeerTrailers current,
                                 HandshakeStyle style) {
  // The peer's style is learned only in Auto without required PQ; otherwise the stored value
  // stays.
  if (obfuscation != ObfuscationMode::Auto || pq == PqMode::Require) return current;
  return style == HandshakeStyle::Obfuscated ? PeerTrailers::Used : PeerTrailers::NotUsed;
}

void trailer_keystream(const Key& trailer_key, std::span<const uint8_t, 40> head,
                       std::span<uint8_t> out) {
  std::array<uint8_t, 16> label{};
  std::copy(labels::kTrailer.begin(), labels::kTrailer.end(), label.begin());
  // Block i is the MAC of the label, its last byte set to i, and the 40-byte head; 24 output bytes
  // take all of block 0 and 8 bytes of block 1.
  for (size_t off = 0, i = 0; off < out.size(); off += 16, ++i) {
    label[15] = static_cast<uint8_t>(i);
    const auto block = pair_mac(trailer_key, label, head);
    const size_t n = std::min<size_t>(16, out.size() - off);
    std::copy_n(block.begin(), n, out.begin() + static_cast<ptrdiff_t>(off));
  }
}

void SentInitiations::record(SentInitiation s) {
  // A matching sender index is replaced in place; a new one pushes newest to older and drops the
  // previous older. Recording A, B, then A keeps both, A updated.
  if (newest_ && newest_->sender_index == s.sender_index) {
    newest_ = s;
  } else if (older_ && older_->sender_index == s.sender_index) {
    older_ = s;
  } else {
    older_ = newest_;
    newest_ = s;
  }
}

std::optional<SentInitiation> SentInitiations::find(uint32_t sender_index) const {
  if (newest_ && newest_->sender_index == sender_index) return newest_;
  if (older_ && older_->sender_index == sender_index) return older_;
  return std::nullopt;
}

TailResult write_handshake_tail(const Key& trailer_key, const TailParams& p, std::span<uint8_t> buf,
                                const RandomFill& random) {
  const size_t b = p.base_size;
  TailResult result;
  result.type = buf[0];
  result.length = b;
  const auto mac2 = buf.subspan(b - 16, 16);
  // An all-zero mac2 would mark every masked message as cookie-less: random bytes look like a
  // real mac2 to an observer. A real mac2 is kept.
  if (p.header_mask_key != nullptr && all_zero(mac2)) random(mac2);

  if (p.trailer_enabled && p.style == HandshakeStyle::Obfuscated) {
    if (p.padding.active() && all_zero(mac2)) random(mac2);
    size_t end = b;
    // No trailer without capability bits or room for it; padding below may still be added.
    if (p.capabilities != 0 && buf.size() >= b + kTrailerSize) {
      const bool initiation = b == kInitiationSize;
      const bool masked = p.masked;
      const auto trailer = buf.subspan(b, kTrailerSize);
      ByteWriter(trailer)
          .u32le(masked ? kTrailerMagicMasked : kTrailerMagicPlain)
          .u32le(p.capabilities);
      // The trailer MAC covers the first 8 message bytes and the unmasked magic and capabilities.
      const auto tmac = pair_mac(trailer_key, buf.first(8), trailer.first(8));
      std::copy(tmac.begin(), tmac.end(), trailer.begin() + 8);
      end = b + kTrailerSize;

      size_t block_ranges = 0;
      bool block_written = false;
      if (p.advertised != nullptr && !p.advertised->empty()) {
        const size_t n = p.advertised->ranges().size();
        // The count must fit its u16 field and the block the buffer; a masked block is also held
        // to kMaxMaskedRanges, which the reader enforces. Otherwise the trailer goes out without a
        // block.
        if (n < 65536 && buf.size() >= b + kTrailerSize + kPortsBlockFixed + 4 * n &&
            !(masked && n > kMaxMaskedRanges)) {
          const auto block = buf.subspan(end, kPortsBlockFixed + 4 * n);
          ByteWriter w(block);
          w.u32le(masked ? kPortsMagicMasked : kPortsMagicPlain);
          w.u16le(static_cast<uint16_t>(n)).u16le(0);
          for (const PortRange& r : p.advertised->ranges()) w.u16le(r.first).u16le(r.last);
          const auto bmac = pair_mac(trailer_key, buf.first(8), block.first(8 + 4 * n));
          std::copy(bmac.begin(), bmac.end(), block.begin() + static_cast<ptrdiff_t>(8 + 4 * n));
          end += kPortsBlockFixed + 4 * n;
          block_ranges = n;
          block_written = true;
        }
      }

      // Masks the trailer head with keystream bytes 0..7 and the block header and ranges from byte
      // 8 on, leaving both MACs as computed over plaintext.
      const auto apply_keystream = [&] {
        std::vector<uint8_t> ks(16 + 4 * block_ranges);
        // The keystream uses the first 40 bytes as they stand before the header masking at the end
        // of this function.
        trailer_keystream(trailer_key, buf.first<40>(), ks);
        for (size_t i = 0; i < 8; ++i) buf[b + i] ^= ks[i];
        if (block_written) {
          for (size_t i = 0; i < 8 + 4 * block_ranges; ++i) {
            buf[b + kTrailerSize + i] ^= ks[8 + i];
          }
        }
      };
      if (initiation) {
        if (masked) apply_keystream();
        // Sender index from message offset 4 and whether the tail was masked, for matching the
        // response later.
        result.sent = SentInitiation{ByteReader(buf).at(4).u32le(), masked};
      } else if (p.peer_capabilities != 0) {
        // A response carries a readable trailer only when the peer's capabilities are nonzero.
        if (masked) apply_keystream();
      } else {
        // A peer that sent no valid trailer cannot read one: random bytes keep the length and
        // look like padding.
        random(buf.subspan(b, end - b));
      }
    }

    if (p.padding.active()) {
      std::array<uint8_t, 4> rb{};
      random(rb);
      const size_t n = padding_amount(p.padding, ByteReader(rb).u32le());
      // Padding that does not fit is dropped entirely, not cut.
      if (n > 0 && buf.size() - end >= n) {
        random(buf.subspan(end, n));
        end += n;
      }
    }
    result.length = end;
  }

  // Header masking comes last and receives the full length, tail included.
  if (p.header_mask_key != nullptr) mask_header(*p.header_mask_key, buf.first(result.length));
  return result;
}

std::optional<TrailerInfo> read_trailer(const Key& trailer_key, std::span<const uint8_t> msg,
                                        size_t b) {
  // b of at least 40 guarantees the 40 bytes the keystream needs.
  if (msg.size() < b + kTrailerSize || b < 40) return std::nullopt;
  const auto trailer = msg.subspan(b, kTrailerSize);
  TrailerInfo info;
  if (ByteReader(trailer).u32le() == kTrailerMagicPlain) {
    const auto mac = pair_mac(trailer_key, msg.first(8), trailer.first(8));
    if (!crypto::ct_equal(mac, trailer.subspan(8, 16))) return std::nullopt;
    info.capabilities = ByteReader(trailer).at(4).u32le();
    info.masked = false;
    // A missing or bad ports block leaves ports empty without rejecting the trailer.
    info.ports = read_plain_block(trailer_key, msg, b);
    return info;
  }
  // Not the plain magic: try the masked form, unmasking magic and capabilities first.
  std::array<uint8_t, 8> ks{};
  trailer_keystream(trailer_key, head40(msg), ks);
  std::array<uint8_t, 8> plain{};
  for (size_t i = 0; i < 8; ++i) plain[i] = trailer[i] ^ ks[i];
  if (ByteReader(plain).u32le() != kTrailerMagicMasked) return std::nullopt;
  const auto mac = pair_mac(trailer_key, msg.first(8), plain);
  if (!crypto::ct_equal(mac, trailer.subspan(8, 16))) return std::nullopt;
  info.capabilities = ByteReader(plain).at(4).u32le();
  info.masked = true;
  info.ports = read_masked_ports_block(trailer_key, msg, b);
  return info;
}

bool ignore_response_trailer(const SentInitiations& sent, uint32_t receiver_index,
                             const TrailerInfo& trailer) {
  const auto s = sent.find(receiver_index);
  // Only a plain trailer answering an initiation sent masked is ignored; an unknown receiver index
  // never is.
  return s && s->masked && !trailer.masked;
}

}  // namespace zq::tunnel
