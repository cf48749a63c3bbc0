// The Noise IKpsk2 messages of the tunnel handshake (types 1 and 2) and the handshake states a
// tunnel keeps between them. Pure functions: keys, indexes, timestamps and ephemeral keys come
// from the caller; nothing here reads a clock or a random source.
//
// Initiation (148 bytes): type 1, 3 zero bytes, sender index u32 LE, ephemeral public key (32),
// encrypted static public key (32 + 16), encrypted TAI64N timestamp (12 + 16), mac1, mac2.
// Response (92 bytes): type 2, 3 zero bytes, sender index, receiver index, ephemeral public key
// (32), encrypted nothing (16), mac1, mac2.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/secret.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel_error.h"

namespace zq::tunnel {

using crypto::Key;
using noise::SecretKey;

inline constexpr uint8_t kInitiationType = 1;
inline constexpr uint8_t kResponseType = 2;
inline constexpr uint8_t kCookieReplyType = 3;
inline constexpr size_t kInitiationLen = 148;
inline constexpr size_t kResponseLen = 92;
inline constexpr size_t kCookieReplyLen = 64;

// Which preshared key made a session (its pq_marker).
enum class PskKind : uint8_t { Base = 0, Control = 1, Next = 2 };

struct PskCandidate {
  PskKind kind = PskKind::Base;
  SecretKey key;
};

// The running hash and chaining key of one handshake.
struct ChainState {
  SecretKey hash;
  SecretKey chain;
};

struct InitiationSent {
  ChainState cs;
  SecretKey ephemeral_private;
  uint32_t sender_index = 0;
  BootTime sent_at{};
  bool pq_offer = false;
  bool next_key_flag = false;
  // In the order they are tried on a response: next key, control key, base key.
  std::vector<PskCandidate> candidates;
};

struct InitiationReceived {
  ChainState cs;
  Key peer_ephemeral{};
  uint32_t peer_index = 0;
};

struct HandshakeExpired {};

// none, initiation sent, initiation received, expired. Every state that is replaced or cleared
// wipes its keys (they live in SecretKey buffers).
using HandshakeState =
    std::variant<std::monostate, InitiationSent, InitiationReceived, HandshakeExpired>;

// The static keys of one tunnel.
struct StaticKeys {
  SecretKey own_private;
  Key own_public{};
  Key peer_public{};
  SecretKey static_shared;  // X25519(own private, peer public); also the trailer key
};

// Writes bytes 0..116 of an initiation (mac fields untouched) and returns the state to keep.
// nullopt when a key is of low order (no handshake is possible with it).
std::optional<ChainState> write_initiation(const StaticKeys& keys, const SecretKey& ephemeral,
                                           uint32_t sender_index, const noise::Timestamp& timestamp,
                                           std::span<uint8_t> msg);

// The first half of reading an initiation, needing only the own keys: the peer's static key
// and ephemeral key. InvalidAeadTag when it does not open.
struct InitiationStatic {
  ChainState cs;
  Key peer_static{};
  Key peer_ephemeral{};
  uint32_t sender_index = 0;
};
tl::expected<InitiationStatic, TunnelError> open_initiation_static(const SecretKey& own_private,
                                                                   const Key& own_public,
                                                                   std::span<const uint8_t> msg);
// The second half: the timestamp, with the static shared secret of that peer. Updates cs.
tl::expected<noise::Timestamp, TunnelError> open_initiation_timestamp(
    InitiationStatic& init, const SecretKey& static_shared, std::span<const uint8_t> msg);

// The responder's message: writes bytes 0..60 and returns the transport keys, receiving first
// (T1) then sending (T2). nullopt for a low-order peer ephemeral key.
struct TransportKeys {
  SecretKey receiving;
  SecretKey sending;
};
std::optional<TransportKeys> write_response(const InitiationReceived& received,
                                            const Key& peer_static, const SecretKey& ephemeral,
                                            uint32_t sender_index, const SecretKey& psk,
                                            std::span<uint8_t> msg);

// The initiator's side of a response: tries the candidates in order and returns the index of
// the first that opens with the transport keys (receiving = T2, sending = T1).
struct ResponseOpened {
  size_t candidate = 0;
  TransportKeys keys;
};
tl::expected<ResponseOpened, TunnelError> open_response(const InitiationSent& sent,
                                                        const SecretKey& own_private,
                                                        std::span<const uint8_t> msg);

}  // namespace zq::tunnel
