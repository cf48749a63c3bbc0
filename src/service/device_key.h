// The router's identity towards its service: an Ed25519 device key, the device identifier the
// service knows it by, and the signed headers that authenticate every account and device API
// request. The seed lives in a wiped buffer and has no formatter: the only text a DeviceKey
// gives is its device identifier. The signed header values are not to be logged either (a nonce
// and signature can be replayed within their minute).
//
// Every operation that draws random bytes takes the fill function to draw them with (the
// kernel's by default; tests pass fixed bytes or a refusing source). A refusal gives
// cp.internal and nothing else: no key, no headers, never a weaker value; a caller that cannot
// sign sends nothing.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/secret.h"
#include "crypto/crypto.h"
#include "service/reason_code.h"

namespace zq::service {

// Fills the span with random bytes; false when the source refuses.
using RandomFill = std::function<bool(std::span<uint8_t>)>;
// The kernel's source (try_fill_random).
RandomFill system_random_fill();

class DeviceKey {
 public:
  // The key of a 32-byte seed; derives the public half.
  explicit DeviceKey(const Secret<32>& seed);

  const Secret<32>& seed() const { return seed_; }
  const crypto::Ed25519Public& public_key() const { return public_; }

 private:
  Secret<32> seed_;
  crypto::Ed25519Public public_;
};

// A new key from 32 random bytes; cp.internal when the source refuses.
tl::expected<DeviceKey, ReasonCode> generate_device_key(
    const RandomFill& fill = system_random_fill());
// The key of a stored seed. Cannot fail.
DeviceKey device_key_from_secret(std::span<const uint8_t, 32> seed);

// 64 lowercase hex digits: SHA-256 of the 32-byte public key.
std::string device_id(const DeviceKey& key);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The canonical text a request signature covers: method, path, body, nonce hex and minute
// joined by line feeds, no line feed after the last.
std::string canonical_request_text(std::string_view method, std::string_view path,
                                   std::string_view body, std::string_view nonce_hex,
                                   uint64_t minute);

// "X-ZQ-Nonce" (16 fresh random bytes, hex), "X-ZQ-Min" (now / 60), "X-ZQ-Sig" (hex of the
// pure Ed25519 signature over the SHA-256 digest of the canonical text) and, when
// `with_device`, "X-ZQ-Device" (device_id), in that order. cp.internal when the source refuses.
tl::expected<Headers, ReasonCode> sign_request_headers(
    const DeviceKey& key, std::string_view method, std::string_view path, std::string_view body,
    uint64_t now_unix_s, bool with_device, const RandomFill& fill = system_random_fill());

// The shared encodings under the names the service documents use, over base's codecs.
using zq::hex_encode;  // lowercase, high nibble first
// A 32-byte value as standard padded base64 (44 characters).
std::string encode_key_b64(std::span<const uint8_t, 32> value);
// URL-safe base64 without padding; the decoder refuses "=".
inline std::string encode_b64url(std::span<const uint8_t> data) { return base64url_encode(data); }
inline std::optional<std::vector<uint8_t>> decode_b64url(std::string_view text) {
  return base64url_decode(text);
}

// 32 random bytes; cp.internal when the source refuses.
tl::expected<Secret<32>, ReasonCode> random_secret32(const RandomFill& fill = system_random_fill());

}  // namespace zq::service

// The one way to print a DeviceKey: its device identifier.
template <>
struct fmt::formatter<zq::service::DeviceKey> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zq::service::DeviceKey& key, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zq::service::device_id(key), ctx);
  }
};
