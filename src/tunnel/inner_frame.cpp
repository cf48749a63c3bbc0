#include "tunnel/inner_frame.h"

namespace zq::tunnel {

std::string_view debug_name(InnerFrameError e) {
  switch (e) {
    case InnerFrameError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case InnerFrameError::InvalidPacket: return "InvalidPacket";
    case InnerFrameError::PayloadTooLarge: return "PayloadTooLarge";
  }
  return "InvalidPacket";
}

tl::expected<InnerFrame, TunnelError> parse_inner_frame(std::span<const uint8_t> p) {
  const auto bad = tl::make_unexpected(TunnelError::InvalidPacket);
  if (p.size() < kInnerHeaderSize || p[0] != kInnerFrameMarker) return bad;
  const size_t len = size_t{p[2]} << 8 | p[3];
  if (len + kInnerHeaderSize > p.size()) return bad;
  InnerFrame f;
  f.body_offset = kInnerHeaderSize;
  f.body_len = len;
  f.kind = p[1];
  switch (p[1]) {
    case kKindPacket: f.tag = InnerTag::Packet; break;
    case kKindKeepalive: f.tag = len == 0 ? InnerTag::Keepalive : InnerTag::Unknown; break;
    case kKindLedger: f.tag = InnerTag::Ledger; break;
    case kKindChainLedger: f.tag = InnerTag::ChainLedger; break;
    case kKindChallenge: f.tag = InnerTag::Challenge; break;
    case kKindAnswer: f.tag = InnerTag::Answer; break;
    case kKindPq: f.tag = InnerTag::PqFrame; break;
    default: f.tag = InnerTag::Unknown; break;
  }
  if ((f.tag == InnerTag::Challenge || f.tag == InnerTag::Answer) && len < kPathBodySize)
    return bad;
  if (f.tag == InnerTag::PqFrame && len < kPqFrameHeaderSize) return bad;
  return f;
}

tl::expected<InnerFrame, TunnelError> classify_plaintext(std::span<const uint8_t> p,
                                                         bool inner_frames) {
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
  if (body_len > 0xFFFF) return tl::make_unexpected(InnerFrameError::PayloadTooLarge);
  if (out.size() < kInnerHeaderSize + body_len)
    return tl::make_unexpected(InnerFrameError::DestinationBufferTooSmall);
  out[0] = kInnerFrameMarker;
  out[1] = kind;
  out[2] = static_cast<uint8_t>(body_len >> 8);
  out[3] = static_cast<uint8_t>(body_len);
  return kInnerHeaderSize;
}

std::optional<PathBody> parse_path_body(std::span<const uint8_t> b) {
  if (b.size() < kPathBodySize) return std::nullopt;
  PathBody p;
  p.token = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  p.flags = b[4];
  return p;
}

void write_path_body(std::span<uint8_t> out, const PathBody& body) {
  out[0] = static_cast<uint8_t>(body.token >> 24);
  out[1] = static_cast<uint8_t>(body.token >> 16);
  out[2] = static_cast<uint8_t>(body.token >> 8);
  out[3] = static_cast<uint8_t>(body.token);
  out[4] = body.flags;
  out[5] = out[6] = out[7] = 0;
}

}  // namespace zq::tunnel
