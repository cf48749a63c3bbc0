// The capabilities trailer and ports block that handshake initiations and responses may carry
// after their base message, in plain ("QOB1"/"QPRT") and masked ("QOB2"/"QPR2") form, plus the
// small per-tunnel decisions around them (the trailer gate, the style of the next message, the
// records of sent initiations).
//
// Layout after the base message (offset B = 148 or 92):
//   trailer, 24 bytes: magic u32 LE, capabilities u32 LE,
//                      MAC = keyed_mac_pair(trailer key, message[0..8], trailer[0..8] plain)
//   ports block, 24 + 4n bytes: magic u32 LE, n u16 LE, zero u16, n x (first u16 LE, last u16
//                      LE), MAC = keyed_mac_pair(trailer key, message[0..8], block[0..8+4n] plain)
// Masked form: trailer[0..8] ^= keystream[0..8], block[0..8+4n] ^= keystream[8..16+4n]; the
// MACs stay unmasked. The keystream is
//   K_i = keyed_mac_pair(trailer key, trailer label || byte i, message[0..40]), i = 0, 1, ...
// The trailer key is the tunnel's static shared secret X25519(own private, peer public).
// Message bytes 0..40 are always read unmasked: before the header mask (sender), after it was
// removed (receiver).
//
// I/O contract: pure functions over caller buffers; random bytes come from the caller's
// RandomFill. Nothing here fails: a reader answers "no trailer" or "no ports", a writer leaves
// out what does not fit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tl/expected.hpp>

#include "crypto/crypto.h"
#include "tunnel/header_mask.h"
#include "tunnel/padding.h"
#include "tunnel/port_set.h"
#include "tunnel/pq_mode.h"
#include "tunnel/tunnel_error.h"

namespace zq::tunnel {

inline constexpr uint32_t kTrailerMagicPlain = 0x31424F51;   // "QOB1"
inline constexpr uint32_t kTrailerMagicMasked = 0x32424F51;  // "QOB2"
inline constexpr uint32_t kPortsMagicPlain = 0x54525051;     // "QPRT"
inline constexpr uint32_t kPortsMagicMasked = 0x32525051;    // "QPR2"
inline constexpr size_t kTrailerSize = 24;
// Ports block without its ranges: 8-byte head and 16-byte MAC.
inline constexpr size_t kPortsBlockFixed = 24;
// A masked ports block carries at most this many ranges.
inline constexpr size_t kMaxMaskedRanges = 64;

// Capability bits.
namespace caps {
inline constexpr uint32_t kInnerFrames = 0x01;    // own word: obfuscation not off or pq require
inline constexpr uint32_t kRotationReady = 0x04;  // own word
inline constexpr uint32_t kNotHomePort = 0x08;    // own word
inline constexpr uint32_t kPqResponder = 0x10;    // extra, responses in pq "respond"
inline constexpr uint32_t kPqOffer = 0x20;        // extra, initiations in pq "require"
inline constexpr uint32_t kNextKeyHeld = 0x40;    // extra, with kPqOffer when a next key is held
}  // namespace caps

// Whether a handshake message carries the trailer (sent) or is longer than its base size
// (received).
enum class HandshakeStyle : uint8_t { Plain = 0, Obfuscated = 1 };
// "Plain" or "Obfuscated", for log fields.
std::string_view style_name(HandshakeStyle s);

// What "auto" has learnt about the peer.
enum class PeerTrailers : uint8_t { Unknown = 0, Used = 1, NotUsed = 2 };

// ---- Per-tunnel decisions ----

// "required" when the pq mode is Require, else the obfuscation mode.
ObfuscationMode effective_trailer_mode(PqMode pq, ObfuscationMode obfuscation);

// The gate every received initiation, response and cookie reply passes first. `base_size` is
// 148, 92 or 64. A longer message while the effective mode is Off, or a message of exactly the
// base size while it is Required: InvalidPacket (drop the message). Otherwise the style of the
// received message.
tl::expected<HandshakeStyle, TunnelError> trailer_gate(ObfuscationMode effective, size_t length,
                                                       size_t base_size);

// Style of the next initiation. `previous` is the style of the last initiation sent (none
// before the first). pq Require: Obfuscated. Off: Plain. Required: Obfuscated. Auto: Obfuscated
// when the mask is forced or the peer uses trailers, Plain when it does not; unknown: Obfuscated,
// except that a forced resend that is not a kick goes Plain after an Obfuscated one (timer
// retries alternate until the peer's answer shows which it accepts).
HandshakeStyle initiation_style(PqMode pq, ObfuscationMode obfuscation, bool mask_forced,
                                PeerTrailers peer, bool force, bool kick,
                                std::optional<HandshakeStyle> previous);

// Style of a response: Obfuscated with pq Require or obfuscation Required; with Auto the style of
// the initiation answered; with Off Plain.
HandshakeStyle response_style(PqMode pq, ObfuscationMode obfuscation, HandshakeStyle received);

// What auto learns from a completed exchange (a response sent or received, a cookie reply): with
// obfuscation Auto and pq not Require, Used or NotUsed by `style`; otherwise `current` unchanged.
PeerTrailers learn_peer_trailers(PqMode pq, ObfuscationMode obfuscation, PeerTrailers current,
                                 HandshakeStyle style);

// ---- Trailer bytes ----

// `out.size()` bytes of the trailer keystream for this trailer key and message bytes 0..40.
void trailer_keystream(const Key& trailer_key, std::span<const uint8_t, 40> head,
                       std::span<uint8_t> out);

// The two most recent initiations that carried a trailer, so that a plain trailer in the answer
// to a masked initiation can be ignored.
struct SentInitiation {
  uint32_t sender_index = 0;
  bool masked = false;
  bool operator==(const SentInitiation&) const = default;
};
class SentInitiations {
 public:
  // A record with the same sender index is overwritten; else the older record gives way.
  void record(SentInitiation s);
  std::optional<SentInitiation> find(uint32_t sender_index) const;

 private:
  std::optional<SentInitiation> older_;
  std::optional<SentInitiation> newest_;
};

// What the writer needs of the tunnel for one message.
struct TailParams {
  // 148 for an initiation, 92 for a response.
  size_t base_size = kInitiationSize;
  // pq Require or obfuscation not Off: the trailer path is reachable at all.
  bool trailer_enabled = false;
  HandshakeStyle style = HandshakeStyle::Plain;
  // Extra bits of this message OR the tunnel's own capability word.
  uint32_t capabilities = 0;
  // Initiation: use-masked-trailer; response: answered-initiation-masked.
  bool masked = false;
  // The tunnel's advertised port set, if any.
  const PortSet* advertised = nullptr;
  // Responses only: the peer's capabilities from its initiation (0 when it sent no valid
  // trailer; then the trailer bytes are replaced by random ones).
  uint32_t peer_capabilities = 0;
  PaddingRange padding;
  // The tunnel's sending mask key when the header mask is on, else null.
  const Key* header_mask_key = nullptr;
};

struct TailResult {
  // Final message length.
  size_t length = 0;
  // Type byte of the message before masking: the tunnel's "last type sent".
  uint8_t type = 0;
  // Initiations that carried a trailer: record it in the tunnel's SentInitiations.
  std::optional<SentInitiation> sent;
};

// Finishes a handshake message whose base bytes 0..base_size are written in `buffer` (whose size
// is the capacity): randomises a zero mac2 when the header mask is on (or when a trailer is sent
// with active padding), appends the trailer, ports block and padding as the params ask, applies
// the trailer keystream, and finally masks the header when header_mask_key is set.
TailResult write_handshake_tail(const Key& trailer_key, const TailParams& params,
                                std::span<uint8_t> buffer, const RandomFill& random);

// A valid trailer read from a received message.
struct TrailerInfo {
  uint32_t capabilities = 0;
  bool masked = false;
  // The ports block, when present and valid.
  std::optional<PortSet> ports;
};

// Reads the trailer of a received initiation or response (`message` with its header unmasked,
// `base_size` 148 or 92). None when the message is shorter than base_size + 24 or holds no
// trailer whose MAC checks under this trailer key. A bad ports block only loses the ports.
std::optional<TrailerInfo> read_trailer(const Key& trailer_key, std::span<const uint8_t> message,
                                        size_t base_size);

// The rule for responses: the answer to an initiation whose trailer was masked comes with a
// valid plain trailer -> ignore it (the peer's capabilities become 0, its port set is kept).
bool ignore_response_trailer(const SentInitiations& sent, uint32_t receiver_index,
                             const TrailerInfo& trailer);

}  // namespace zq::tunnel
