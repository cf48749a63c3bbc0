/*
 * Reads and writes the envelope that wraps inner frames in a session's plaintext.
 * classify_plaintext is the entry for opened plaintexts. With inner frames off, it settles
 * keepalive and plain packet itself and passes only marker-led plaintexts on to parse_inner_frame.
 * parse_inner_frame checks the 4-byte header, bounds the body, maps the kind byte to a tag and
 * enforces per-kind minimum body sizes. write_inner_header and write_path_body produce the
 * matching bytes on the sending side.
 */
#include "tunnel/inner_frame.h"

#include "base/bytes.h"

namespace zq::tunnel {

std::string_view debug_name(InnerFrameError e) {
  switch (e) {
    case InnerFrameError::DestinationBufferTooSmall:
      return "DestinationBufferTooSmall";
    case InnerFrameError::InvalidPacket:
      return "InvalidPacket";
    case InnerFrameError::PayloadTooLarge:
      return "PayloadTooLarge";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a stray integer.
  return "InvalidPacket";
}

tl::expected<InnerFrame, TunnelError> parse_inner_frame(std::span<const uint8_t> p) {
  const auto bad = tl::make_unexpected(TunnelError::InvalidPacket);
  // The size check comes before any byte is read, so p[1] and the 16-bit length at offset 2 are
  // always in range.
  if (p.size() < kInnerHeaderSize || p[0] != kInnerFrameMarker) return bad;
  const size_t len = ByteReader(p).at(2).u16be();
  // len is at most 65535, so the sum cannot overflow. Example: a 10-byte plaintext passes with len
  // 6 but fails with len 7. Bytes after 4 + len are fill and are not looked at.
  if (len + kInnerHeaderSize > p.size()) return bad;
  InnerFrame f;
  f.body_offset = kInnerHeaderSize;
  f.body_len = len;
  f.kind = p[1];
  switch (p[1]) {
    case kKindPacket:
      f.tag = InnerTag::Packet;
      break;
    case kKindKeepalive:
      // A keepalive kind that carries a body is tagged Unknown rather than rejected. Its kind byte
      // is kept in f.kind.
      f.tag = len == 0 ? InnerTag::Keepalive : InnerTag::Unknown;
      break;
    case kKindLedger:
      f.tag = InnerTag::Ledger;
      break;
    case kKindChainLedger:
      f.tag = InnerTag::ChainLedger;
      break;
    case kKindChallenge:
      f.tag = InnerTag::Challenge;
      break;
    case kKindAnswer:
      f.tag = InnerTag::Answer;
      break;
    case kKindPq:
      f.tag = InnerTag::PqFrame;
      break;
    default:
      f.tag = InnerTag::Unknown;
      break;
  }
  // Minimum sizes are checked after tagging, so only challenge, answer and post-quantum bodies
  // have a floor. The other kinds accept any length, including zero.
  if ((f.tag == InnerTag::Challenge || f.tag == InnerTag::Answer) && len < kPathBodySize)
    return bad;
  if (f.tag == InnerTag::PqFrame && len < kPqFrameHeaderSize) return bad;
  return f;
}

tl::expected<InnerFrame, TunnelError> classify_plaintext(std::span<const uint8_t> p,
                                                         bool inner_frames) {
  // An unframed result has body_offset 0 and kind 0. A plaintext starting with the marker still
  // falls through to the envelope parser.
  if (!inner_frames) {
    InnerFrame f;
    f.body_len = p.size();
    if (p.empty()) {
      f.tag = InnerTag::Keepalive;
      return f;
    }
    if (p[0] != kInnerFrameMarker) {
      f.tag = InnerTag::Packet;
      return f;
    }
  }
  return parse_inner_frame(p);
}

tl::expected<size_t, InnerFrameError> write_inner_header(std::span<uint8_t> out, uint8_t kind,
                                                         size_t body_len) {
  // The length field is 16 bits, so 65535 is the largest body. The check covers header plus body
  // even though only the 4 header bytes are written here. The caller writes the body right after
  // them.
  if (body_len > 0xFFFF) return tl::make_unexpected(InnerFrameError::PayloadTooLarge);
  if (out.size() < kInnerHeaderSize + body_len)
    return tl::make_unexpected(InnerFrameError::DestinationBufferTooSmall);
  ByteWriter(out).u8(kInnerFrameMarker).u8(kind).u16be(static_cast<uint16_t>(body_len));
  return kInnerHeaderSize;
}

std::optional<PathBody> parse_path_body(std::span<const uint8_t> b) {
  // Only the first 5 bytes are read, and the three trailing bytes are not checked for zero.
  if (b.size() < kPathBodySize) return std::nullopt;
  PathBody p;
  p.token = ByteReader(b).u32be();
  p.flags = b[4];
  return p;
}

void write_path_body(std::span<uint8_t> out, const PathBody& body) {
  // Writes exactly 8 bytes: token, flags, then three zeros. The size of `out` is not checked here.
  ByteWriter(out).u32be(body.token).u8(body.flags).fill(3, 0);
}

}  // namespace zq::tunnel
