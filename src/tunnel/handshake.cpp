/*
 * Builds and opens the two Noise IKpsk2 handshake messages. Each step mixes the same values into
 * the running hash and chaining key in the same order on both sides, so the AEAD keys and
 * associated data agree. The initiator calls write_initiation. The responder calls
 * open_initiation_static, which needs only its own keys and yields the peer's static key; it then
 * calls open_initiation_timestamp with that peer's static shared secret. write_response then
 * derives the transport keys, and open_response tries each preshared-key candidate in turn.
 * Intermediate secrets are kept in SecretKey values.
 */
#include "tunnel/handshake.h"

#include <cstring>

#include "base/bytes.h"
#include "base/fatal.h"

namespace zq::tunnel {

using noise::Bytes;

namespace {

// Mixes data into the running hash; the plain hash output is wiped once it has been copied into a
// SecretKey.
SecretKey mix_hash(const SecretKey& h, Bytes data) {
  auto out = noise::blake2s_hash(h.span(), data);
  SecretKey s(out);
  secure_wipe(out.data(), out.size());
  return s;
}

SecretKey from_array(const noise::Key& k) { return SecretKey(k); }

}  // namespace

std::optional<ChainState> write_initiation(const StaticKeys& keys, const SecretKey& ephemeral,
                                           uint32_t sender_index, const noise::Timestamp& timestamp,
                                           std::span<uint8_t> msg) {
  // A short buffer is a caller error, not bad input, so it is fatal. Zeroing clears the reserved
  // bytes and leaves zeros in the mac fields.
  if (msg.size() < kInitiationLen) fatal("handshake initiation buffer shorter than 148 bytes");
  std::memset(msg.data(), 0, kInitiationLen);
  msg[0] = kInitiationType;
  ByteWriter(msg).at(4).u32le(sender_index);
  ChainState cs;
  // The initiator mixes the peer's public key here; open_initiation_static mixes own_public at the
  // same point, so both hashes start the same.
  cs.hash = mix_hash(SecretKey(noise::kInitialHash), keys.peer_public);
  Key eph_public = noise::public_key_of(ephemeral);
  std::memcpy(msg.data() + 8, eph_public.data(), 32);
  cs.hash = mix_hash(cs.hash, eph_public);
  cs.chain = noise::kdf1(from_array(noise::kInitialChainKey), eph_public);
  auto es = noise::dh(ephemeral, keys.peer_public);
  // A low-order result means no handshake is possible with this key.
  if (!es) return std::nullopt;
  auto k1 = noise::kdf2(cs.chain, es->span());
  cs.chain = k1.t1;
  // The static public key is encrypted into bytes 40..88 (32 bytes plus a 16-byte tag), with the
  // hash as associated data; the ciphertext is then mixed into the hash.
  noise::aead_seal_handshake(k1.t2, keys.own_public, cs.hash.array(), msg.subspan(40, 48));
  cs.hash = mix_hash(cs.hash, msg.subspan(40, 48));
  auto k2 = noise::kdf2(cs.chain, keys.static_shared.span());
  cs.chain = k2.t1;
  // The timestamp is encrypted into bytes 88..116 (12 bytes plus a tag). Bytes 116..148 are left
  // for the mac fields.
  noise::aead_seal_handshake(k2.t2, timestamp, cs.hash.array(), msg.subspan(88, 28));
  cs.hash = mix_hash(cs.hash, msg.subspan(88, 28));
  return cs;
}

tl::expected<InitiationStatic, TunnelError> open_initiation_static(const SecretKey& own_private,
                                                                   const Key& own_public,
                                                                   std::span<const uint8_t> msg) {
  // The length is checked before any subspan, so a short packet fails here rather than reading
  // past its end.
  if (msg.size() < kInitiationLen) return tl::make_unexpected(TunnelError::IncorrectPacketLength);
  InitiationStatic r;
  r.sender_index = ByteReader(msg).at(4).u32le();
  std::memcpy(r.peer_ephemeral.data(), msg.data() + 8, 32);
  r.cs.hash = mix_hash(SecretKey(noise::kInitialHash), own_public);
  r.cs.hash = mix_hash(r.cs.hash, r.peer_ephemeral);
  r.cs.chain = noise::kdf1(from_array(noise::kInitialChainKey), r.peer_ephemeral);
  auto se = noise::dh(own_private, r.peer_ephemeral);
  // A low-order ephemeral key is reported the same way as a failed open.
  if (!se) return tl::make_unexpected(TunnelError::InvalidAeadTag);
  auto k = noise::kdf2(r.cs.chain, se->span());
  r.cs.chain = k.t1;
  auto opened =
      noise::aead_open_handshake(k.t2, msg.subspan(40, 48), r.cs.hash.array(), r.peer_static);
  if (!opened) return tl::make_unexpected(opened.error());
  r.cs.hash = mix_hash(r.cs.hash, msg.subspan(40, 48));
  return r;
}

tl::expected<noise::Timestamp, TunnelError> open_initiation_timestamp(
    InitiationStatic& init, const SecretKey& static_shared, std::span<const uint8_t> msg) {
  auto k = noise::kdf2(init.cs.chain, static_shared.span());
  noise::Timestamp ts{};
  // init.cs is updated only after a successful open, so a failure leaves it as it was.
  auto opened = noise::aead_open_handshake(k.t2, msg.subspan(88, 28), init.cs.hash.array(), ts);
  if (!opened) return tl::make_unexpected(opened.error());
  init.cs.chain = k.t1;
  init.cs.hash = mix_hash(init.cs.hash, msg.subspan(88, 28));
  return ts;
}

std::optional<TransportKeys> write_response(const InitiationReceived& received,
                                            const Key& peer_static, const SecretKey& ephemeral,
                                            uint32_t sender_index, const SecretKey& psk,
                                            std::span<uint8_t> msg) {
  if (msg.size() < kResponseLen) fatal("handshake response buffer shorter than 92 bytes");
  std::memset(msg.data(), 0, kResponseLen);
  msg[0] = kResponseType;
  // The sender index goes at 4..8, the initiator's index at 8..12 and the ephemeral key at 12..44.
  ByteWriter(msg).at(4).u32le(sender_index).u32le(received.peer_index);
  Key eph_public = noise::public_key_of(ephemeral);
  std::memcpy(msg.data() + 12, eph_public.data(), 32);
  SecretKey h = mix_hash(received.cs.hash, eph_public);
  SecretKey c = noise::kdf1(received.cs.chain, eph_public);
  auto ee = noise::dh(ephemeral, received.peer_ephemeral);
  if (!ee) return std::nullopt;
  c = noise::kdf1(c, ee->span());
  auto se = noise::dh(ephemeral, peer_static);
  if (!se) return std::nullopt;
  c = noise::kdf1(c, se->span());
  // kdf3 over the preshared key gives the chaining key (t1), a value mixed into the hash (t2) and
  // the key (t3) that seals an empty payload into the 16-byte tag at 44..60.
  auto k = noise::kdf3(c, psk.span());
  h = mix_hash(h, k.t2.span());
  noise::aead_seal_handshake(k.t3, {}, h.array(), msg.subspan(44, 16));
  // The responder receives with T1 and sends with T2; open_response swaps them so the two sides
  // match.
  auto t = noise::kdf2(k.t1, {});
  return TransportKeys{t.t1, t.t2};
}

tl::expected<ResponseOpened, TunnelError> open_response(const InitiationSent& sent,
                                                        const SecretKey& own_private,
                                                        std::span<const uint8_t> msg) {
  if (msg.size() < kResponseLen) return tl::make_unexpected(TunnelError::IncorrectPacketLength);
  Key peer_eph{};
  std::memcpy(peer_eph.data(), msg.data() + 12, 32);
  SecretKey h = mix_hash(sent.cs.hash, peer_eph);
  SecretKey c = noise::kdf1(sent.cs.chain, peer_eph);
  auto ee = noise::dh(sent.ephemeral_private, peer_eph);
  if (!ee) return tl::make_unexpected(TunnelError::InvalidAeadTag);
  c = noise::kdf1(c, ee->span());
  auto se = noise::dh(own_private, peer_eph);
  if (!se) return tl::make_unexpected(TunnelError::InvalidAeadTag);
  c = noise::kdf1(c, se->span());
  // Every candidate starts from the same c and h, and the first whose tag opens identifies the
  // preshared key. If none opens, or the list is empty, the result is InvalidAeadTag.
  for (size_t i = 0; i < sent.candidates.size(); ++i) {
    auto k = noise::kdf3(c, sent.candidates[i].key.span());
    SecretKey hi = mix_hash(h, k.t2.span());
    auto opened = noise::aead_open_handshake(k.t3, msg.subspan(44, 16), hi.array(), {});
    if (!opened) continue;
    auto t = noise::kdf2(k.t1, {});
    return ResponseOpened{i, TransportKeys{t.t2, t.t1}};
  }
  return tl::make_unexpected(TunnelError::InvalidAeadTag);
}

}  // namespace zq::tunnel
