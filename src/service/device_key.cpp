/*
 * Builds the router's Ed25519 device key from a seed that is either drawn through a RandomFill or
 * stored, derives its device identifier, and signs requests. sign_request_headers draws a nonce,
 * builds the canonical text, hashes it and signs the digest. A refusal from the fill source
 * becomes cp.internal.
 */
#include "service/device_key.h"

#include <fmt/format.h>

#include "base/random.h"

namespace zq::service {

RandomFill system_random_fill() {
  return [](std::span<uint8_t> out) { return try_fill_random(out); };
}

// The public half is derived once, from the copied seed's bytes, and stored beside it.
DeviceKey::DeviceKey(const Secret<32>& seed)
    : seed_(seed), public_(crypto::ed25519_public_key(seed.array())) {}

tl::expected<DeviceKey, ReasonCode> generate_device_key(const RandomFill& fill) {
  auto seed = random_secret32(fill);
  if (!seed) return tl::unexpected(seed.error());
  return DeviceKey(*seed);
}

DeviceKey device_key_from_secret(std::span<const uint8_t, 32> seed) {
  return DeviceKey(Secret<32>(seed));
}

std::string device_id(const DeviceKey& key) { return hex_encode(crypto::sha256(key.public_key())); }

std::string canonical_request_text(std::string_view method, std::string_view path,
                                   std::string_view body, std::string_view nonce_hex,
                                   uint64_t minute) {
  std::string text;
  // Four line feeds plus at most 20 digits for a uint64_t minute make up the 24 extra bytes.
  text.reserve(method.size() + path.size() + body.size() + nonce_hex.size() + 24);
  text.append(method).append("\n").append(path).append("\n").append(body).append("\n");
  text.append(nonce_hex).append("\n").append(std::to_string(minute));
  return text;
}

tl::expected<Headers, ReasonCode> sign_request_headers(const DeviceKey& key,
                                                       std::string_view method,
                                                       std::string_view path, std::string_view body,
                                                       uint64_t now_unix_s, bool with_device,
                                                       const RandomFill& fill) {
  std::array<uint8_t, 16> nonce{};
  if (!fill(nonce)) return tl::unexpected(ReasonCode::CpInternal);
  const std::string nonce_hex = hex_encode(nonce);
  // Only the minute is signed and sent, not the second: now_unix_s 125 gives minute 2.
  const uint64_t minute = now_unix_s / 60;
  const std::string text = canonical_request_text(method, path, body, nonce_hex, minute);
  const auto digest =
      crypto::sha256(crypto::Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // The signature covers the 32-byte SHA-256 digest of the text, not the text itself.
  const auto sig = crypto::ed25519_sign(key.seed().array(), digest);
  Headers headers;
  headers.emplace_back("X-ZQ-Nonce", nonce_hex);
  headers.emplace_back("X-ZQ-Min", std::to_string(minute));
  headers.emplace_back("X-ZQ-Sig", hex_encode(sig));
  if (with_device) headers.emplace_back("X-ZQ-Device", device_id(key));
  return headers;
}

std::string encode_key_b64(std::span<const uint8_t, 32> value) { return base64_encode(value); }

tl::expected<Secret<32>, ReasonCode> random_secret32(const RandomFill& fill) {
  Secret<32> out;
  // On refusal the buffer is wiped, so no partly filled bytes are left behind in it.
  if (!fill(out.mut_span())) {
    out.wipe();
    return tl::unexpected(ReasonCode::CpInternal);
  }
  return out;
}

}  // namespace zq::service
