// Report and observation tokens: anonymous, publicly verifiable tokens (RFC 9578 type 0x0002,
// blind RSA of RFC 9474) that authorise the router's session observations (issuer: the sess
// host) and route-report batches (issuer: the route host) without naming the router.
//
//   token input (98 bytes) -> blind_token -> the issuer's blind signature -> finish_token
//   -> token (input || signature) -> private_token_header -> "Authorization"
//
// The issuer names come from the same build-time host setting as the route table, so a token
// can never be made for an issuer the requests do not go to. finish_token verifies every token
// under the issuer key it is given (the catalog's) and checks that it carries the input that was
// asked for: no caller can hold or present a token that was not verified. Tokens and blinding
// secrets live in wiped buffers and have no formatter. Pure functions; no I/O, no logging.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/secret.h"
#include "service/device_key.h"

namespace zq::service {

inline constexpr uint16_t kTokenType = 0x0002;
inline constexpr size_t kTokenInputLen = 98;

using TokenInput = std::array<uint8_t, kTokenInputLen>;
using TokenNonce = std::array<uint8_t, 32>;
using TokenKeyId = std::array<uint8_t, 32>;

// The challenge a token answers: type 0x0002, the issuer name with its two-byte length, an
// empty redemption context and an empty origin list. 7 bytes plus the name; none for a name
// longer than 65,535 bytes.
std::optional<std::vector<uint8_t>> encode_token_challenge(std::string_view issuer_name);

// 0x0002 || nonce || SHA-256(challenge) || key id, for any encoded challenge.
TokenInput token_input_for_challenge(std::span<const uint8_t> challenge, const TokenNonce& nonce,
                                     const TokenKeyId& key_id);
// The same over the challenge of `issuer_name`; none when the name cannot be encoded.
std::optional<TokenInput> token_input(std::string_view issuer_name, const TokenNonce& nonce,
                                      const TokenKeyId& key_id);
// Observation tokens: the issuer is the sess host.
TokenInput session_token_input(const TokenNonce& nonce, const TokenKeyId& key_id);
// Report tokens: the issuer is the route host.
TokenInput route_token_input(const TokenNonce& nonce, const TokenKeyId& key_id);

// SHA-256 of the key bytes exactly as given (the DER the catalog publishes, unchanged).
TokenKeyId token_key_id(std::span<const uint8_t> key_bytes);

// True when `received` is not 98 bytes long or differs from `expected` in any byte.
bool token_input_differs(std::span<const uint8_t, kTokenInputLen> expected,
                         std::span<const uint8_t> received);

// "PrivateToken token=" and the token in URL-safe base64 without padding, unquoted. The value
// authorises a request on its own: never log it.
std::string private_token_header(std::span<const uint8_t> token);

// A report key's `spki` text (standard padded base64) as DER bytes; none when it does not
// decode.
std::optional<std::vector<uint8_t>> decode_report_key_spki(std::string_view spki);

// A token input blinded under an issuer key, kept in memory until the issuer answers.
struct BlindedToken {
  TokenInput input{};
  std::vector<uint8_t> blinded;  // modulus length, sent to the issuer
  SecretBytes blind_secret;      // the inverse of the blinding factor; never leaves the router
};

enum class TokenFault : uint8_t {
  BadKey,         // the issuer key is not an RSA public key this code accepts
  RandomFailed,   // the random source refused; nothing weaker was used
  BadSignature,   // the blind signature has the wrong length or is not below the modulus
  Unverified,     // the finished signature does not verify under the issuer key
  InputMismatch,  // the token does not carry the input that was asked for
  Internal,
};
std::string_view token_fault_name(TokenFault f);

// Blinds `input` under the issuer key (DER SubjectPublicKeyInfo) with a fresh salt and blinding
// factor drawn from `fill`.
tl::expected<BlindedToken, TokenFault> blind_token(const TokenInput& input,
                                                   std::span<const uint8_t> issuer_key,
                                                   const RandomFill& fill = system_random_fill());

// The token, input followed by the unblinded signature, from the issuer's blind signature: the
// signature's length and range are checked, it is unblinded, verified under `issuer_key` over
// the blinded input, and the token's input compared with `asked_for`. Any failure gives no
// token at all.
tl::expected<SecretBytes, TokenFault> finish_token(const TokenInput& asked_for,
                                                   const BlindedToken& blinded,
                                                   std::span<const uint8_t> blind_sig,
                                                   std::span<const uint8_t> issuer_key);

}  // namespace zq::service
