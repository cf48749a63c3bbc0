/*
 * Builds the 98-byte token inputs, blinds them under an issuer key and turns the issuer's blind
 * signature into a finished token. A challenge is encoded, then hashed into the input together
 * with the nonce and key id; the session and route variants take the issuer name from the service
 * host table. blind_token must run first, because its BlindedToken carries both the input and the
 * blinding inverse that finish_token needs to unblind the signature. finish_token then checks that
 * the token carries the input that was asked for. Errors from the blind RSA layer are turned into
 * TokenFault values by one mapping.
 */
#include "service/token.h"

#include <cstring>

#include "base/encoding.h"
#include "base/fatal.h"
#include "crypto/blind_rsa.h"
#include "crypto/crypto.h"
#include "service/api_route.h"

namespace zq::service {

namespace {

constexpr std::string_view kHeaderPrefix = "PrivateToken token=";

// Used only by the two wrappers below. A host name that fails to encode ends the process through
// fatal instead of returning none, which is why both wrappers can return a plain TokenInput.
TokenInput issuer_input(HostRole role, const TokenNonce& nonce, const TokenKeyId& key_id) {
  // Host names are checked at configure time (at most 253 bytes), so they always encode.
  auto in = token_input(service_host(role).host, nonce, key_id);
  if (!in) fatal("a service host name did not encode as a token input");
  return *in;
}

// BadInput from the blind RSA layer is reported as BadSignature; NotCoprime, Internal and any
// value outside the switch all become Internal.
TokenFault fault_of(crypto::BlindRsaError e) {
  switch (e) {
    case crypto::BlindRsaError::BadKey:
      return TokenFault::BadKey;
    case crypto::BlindRsaError::RandomFailed:
      return TokenFault::RandomFailed;
    case crypto::BlindRsaError::BadInput:
      return TokenFault::BadSignature;
    case crypto::BlindRsaError::InvalidSignature:
      return TokenFault::Unverified;
    case crypto::BlindRsaError::NotCoprime:
    case crypto::BlindRsaError::Internal:
      break;
  }
  return TokenFault::Internal;
}

}  // namespace

// Layout: 2 type bytes, 2 big-endian length bytes, the name, 1 empty redemption-context byte, then
// 2 empty origin-info length bytes. For example, a 10-byte name gives 17 bytes. The 0xFFFF limit
// is the most the two length bytes can hold.
std::optional<std::vector<uint8_t>> encode_token_challenge(std::string_view issuer_name) {
  if (issuer_name.size() > 0xFFFF) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(7 + issuer_name.size());
  out.push_back(static_cast<uint8_t>(kTokenType >> 8));
  out.push_back(static_cast<uint8_t>(kTokenType & 0xFF));
  out.push_back(static_cast<uint8_t>(issuer_name.size() >> 8));
  out.push_back(static_cast<uint8_t>(issuer_name.size() & 0xFF));
  out.insert(out.end(), issuer_name.begin(), issuer_name.end());
  out.push_back(0);  // redemption_context: none
  out.push_back(0);  // origin_info: none (two length bytes)
  out.push_back(0);
  return out;
}

// Offsets: type at 0–1, nonce at 2–33, SHA-256 of the challenge at 34–65, key id at 66–97, 98
// bytes in all. The challenge is hashed exactly as given, without re-encoding.
TokenInput token_input_for_challenge(std::span<const uint8_t> challenge, const TokenNonce& nonce,
                                     const TokenKeyId& key_id) {
  TokenInput in{};
  in[0] = static_cast<uint8_t>(kTokenType >> 8);
  in[1] = static_cast<uint8_t>(kTokenType & 0xFF);
  std::memcpy(in.data() + 2, nonce.data(), 32);
  const auto digest = crypto::sha256(challenge);
  std::memcpy(in.data() + 34, digest.data(), 32);
  std::memcpy(in.data() + 66, key_id.data(), 32);
  return in;
}

std::optional<TokenInput> token_input(std::string_view issuer_name, const TokenNonce& nonce,
                                      const TokenKeyId& key_id) {
  auto challenge = encode_token_challenge(issuer_name);
  if (!challenge) return std::nullopt;
  return token_input_for_challenge(*challenge, nonce, key_id);
}

TokenInput session_token_input(const TokenNonce& nonce, const TokenKeyId& key_id) {
  return issuer_input(HostRole::Sess, nonce, key_id);
}

TokenInput route_token_input(const TokenNonce& nonce, const TokenKeyId& key_id) {
  return issuer_input(HostRole::Route, nonce, key_id);
}

TokenKeyId token_key_id(std::span<const uint8_t> key_bytes) { return crypto::sha256(key_bytes); }

bool token_input_differs(std::span<const uint8_t, kTokenInputLen> expected,
                         std::span<const uint8_t> received) {
  // The length is checked first, so memcmp never reads past a shorter received span.
  if (received.size() != kTokenInputLen) return true;
  return std::memcmp(expected.data(), received.data(), kTokenInputLen) != 0;
}

std::string private_token_header(std::span<const uint8_t> token) {
  return std::string(kHeaderPrefix) + base64url_encode(token);
}

std::optional<std::vector<uint8_t>> decode_report_key_spki(std::string_view spki) {
  return base64_decode(spki);
}

std::string_view token_fault_name(TokenFault f) {
  switch (f) {
    case TokenFault::BadKey:
      return "bad issuer key";
    case TokenFault::RandomFailed:
      return "random source refused";
    case TokenFault::BadSignature:
      return "blind signature of the wrong length or range";
    case TokenFault::Unverified:
      return "signature does not verify";
    case TokenFault::InputMismatch:
      return "token input differs from the one asked for";
    case TokenFault::Internal:
      return "internal";
  }
  return "internal";
}

// The key is parsed before the random source is checked, so a bad key reports BadKey even when
// fill is empty. A fill that tests false gives RandomFailed without calling blind. The blinded
// value is what goes to the issuer, while the inverse is kept in blind_secret for finish_token.
tl::expected<BlindedToken, TokenFault> blind_token(const TokenInput& input,
                                                   std::span<const uint8_t> issuer_key,
                                                   const RandomFill& fill) {
  auto key = crypto::RsaPublicKey::from_spki(issuer_key);
  if (!key) return tl::unexpected(TokenFault::BadKey);
  if (!fill) return tl::unexpected(TokenFault::RandomFailed);
  auto blinded = crypto::blind(*key, input, fill);
  if (!blinded) return tl::unexpected(fault_of(blinded.error()));
  BlindedToken t;
  t.input = input;
  t.blinded = std::move(blinded->blinded);
  t.blind_secret = std::move(blinded->inv);
  return t;
}

// crypto::finalize unblinds and verifies using the input and inverse kept from blind_token. The
// token is then laid out as the 98 input bytes followed by the signature.
tl::expected<SecretBytes, TokenFault> finish_token(const TokenInput& asked_for,
                                                   const BlindedToken& blinded,
                                                   std::span<const uint8_t> blind_sig,
                                                   std::span<const uint8_t> issuer_key) {
  auto key = crypto::RsaPublicKey::from_spki(issuer_key);
  if (!key) return tl::unexpected(TokenFault::BadKey);
  auto sig = crypto::finalize(*key, blinded.input, blind_sig, blinded.blind_secret.span());
  if (!sig) return tl::unexpected(fault_of(sig.error()));
  // For example, a 256-byte signature gives a 354-byte token.
  SecretBytes token(kTokenInputLen + sig->size());
  std::memcpy(token.data(), blinded.input.data(), kTokenInputLen);
  std::memcpy(token.data() + kTokenInputLen, sig->data(), sig->size());
  // This catches a BlindedToken paired with the wrong request. On a mismatch the assembled token
  // is discarded, never returned.
  if (token_input_differs(asked_for, token.span().first(kTokenInputLen)))
    return tl::unexpected(TokenFault::InputMismatch);
  return token;
}

}  // namespace zq::service
