// Inner frames: control messages carried inside ordinary data messages, sealed and counted like
// data, so that on the wire they cannot be told apart from traffic.
//
// Envelope (the whole plaintext): marker 0x01 | kind u8 | body length L u16 big-endian | body (L
// bytes) | random fill, ignored by the reader.
//
// Kinds: 1 wrapped packet (an IP packet or a chain forwarding frame), 2 framed keepalive (L = 0;
// with a body it is an unknown kind), 3 ledger (40 bytes), 4 chain ledger, 5 path challenge and
// 6 path answer (at least 8 bytes: token u32 BE, flag byte, 3 zero bytes), 7 post-quantum frame
// (at least its 12-byte header). Other kinds are reported as unknown with their kind byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "tunnel/tunnel_error.h"

namespace zq::tunnel {

inline constexpr uint8_t kInnerFrameMarker = 0x01;
inline constexpr size_t kInnerHeaderSize = 4;
inline constexpr size_t kPathBodySize = 8;
inline constexpr size_t kPqFrameHeaderSize = 12;

enum InnerKind : uint8_t {
  kKindPacket = 1,
  kKindKeepalive = 2,
  kKindLedger = 3,
  kKindChainLedger = 4,
  kKindChallenge = 5,
  kKindAnswer = 6,
  kKindPq = 7,
};

// What a plaintext is, in the order of the kinds above (Unknown last).
enum class InnerTag : uint8_t {
  Packet = 0,
  Keepalive = 1,
  Ledger = 2,
  ChainLedger = 3,
  Challenge = 4,
  Answer = 5,
  PqFrame = 6,
  Unknown = 7,
};

struct InnerFrame {
  size_t body_offset = 0;  // inside the plaintext
  size_t body_len = 0;
  InnerTag tag = InnerTag::Packet;
  uint8_t kind = 0;  // the kind byte as received (0 for an unframed plaintext)
};

// Errors of the frame writers; their debug texts are the variant names.
enum class InnerFrameError : uint8_t { DestinationBufferTooSmall, InvalidPacket, PayloadTooLarge };
std::string_view debug_name(InnerFrameError e);

// Parses an envelope. InvalidPacket for an empty plaintext, a first byte other than 0x01, fewer
// than 4 bytes, a body running past the plaintext, a challenge or answer body below 8 bytes or a
// post-quantum body below 12 bytes.
tl::expected<InnerFrame, TunnelError> parse_inner_frame(std::span<const uint8_t> plaintext);

// What a session's opened plaintext is. Without inner frames an empty plaintext is a keepalive
// and one not starting with 0x01 a plain packet; everything else is parsed as an envelope.
tl::expected<InnerFrame, TunnelError> classify_plaintext(std::span<const uint8_t> plaintext,
                                                         bool inner_frames);

// Writes the 4-byte envelope header for a body of `body_len` bytes.
tl::expected<size_t, InnerFrameError> write_inner_header(std::span<uint8_t> out, uint8_t kind,
                                                         size_t body_len);

// Body of a path challenge or answer.
struct PathBody {
  uint32_t token = 0;
  uint8_t flags = 0;
};
std::optional<PathBody> parse_path_body(std::span<const uint8_t> body);
// Writes the 8-byte body; `out` must hold 8 bytes.
void write_path_body(std::span<uint8_t> out, const PathBody& body);

}  // namespace zq::tunnel
