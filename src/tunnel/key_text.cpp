/*
 * Converts 32-byte keys to and from text. The writers produce base64, hex, and a short form for
 * logs. The two parsers choose a decoder by length: 43 or 44 characters for base64, 64 for hex.
 * They differ in trimming, in whether unpadded base64 is tried, and in their error texts. Decoded
 * bytes always pass through take_key or decode_hex_key, which wipe temporaries and partial output.
 */
#include "tunnel/key_text.h"

#include <cstring>

#include "base/encoding.h"
#include "base/secret.h"
#include "base/text.h"

namespace zq::tunnel {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits to 32 bytes; false on any non-hex character.
bool decode_hex_key(std::string_view text, Key& out) {
  // Both callers check for exactly 64 characters first, so every index here is in range. On a bad
  // digit, the partly filled key is wiped before returning false.
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      secure_wipe(out.data(), out.size());
      return false;
    }
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

// Copies a decoded buffer into a key and wipes the temporary, which may hold a private key.
bool take_key(std::optional<std::vector<uint8_t>>& decoded, Key& out) {
  if (!decoded) return false;
  // A decode of the wrong length, for example 33 bytes, yields false, but its buffer is still
  // wiped and released.
  bool ok = decoded->size() == out.size();
  if (ok) std::memcpy(out.data(), decoded->data(), out.size());
  secure_wipe(decoded->data(), decoded->size());
  decoded.reset();
  return ok;
}

}  // namespace

std::string key_to_base64(const Key& key) { return base64_encode(key); }

std::string key_to_hex(const Key& key) { return hex_encode(key); }

std::string key_short(const Key& key) {
  uint8_t acc = 0;
  for (uint8_t b : key) acc |= b;
  if (acc == 0) return "<zero>";
  // The unpadded form (43 characters): its last four are key material, never the "=".
  std::string b64 = base64_encode(key);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  // 32 bytes encode to 43 characters once the single '=' is stripped, so both substr calls stay in
  // range. The ellipsis is a multi-byte UTF-8 sequence.
  return b64.substr(0, 4) + "\u2026" + b64.substr(b64.size() - 4);
}

tl::expected<Key, std::string> parse_uapi_key(std::string_view text) {
  Key key{};
  // Padded decoding is tried first, and only if it rejects the text does the unpadded decoder get
  // a turn. That is how a 43-character text without '=' can pass. A padded decode of the wrong
  // size is not retried and reports an illegal character.
  if (text.size() == 43 || text.size() == 44) {
    auto padded = base64_decode(text);
    if (padded) {
      if (take_key(padded, key)) return key;
      return tl::make_unexpected(std::string("Illegal character in key"));
    }
    auto unpadded = base64_decode_unpadded(text);
    if (take_key(unpadded, key)) return key;
    return tl::make_unexpected(std::string("Illegal character in key"));
  }
  if (text.size() == 64) {
    if (decode_hex_key(text, key)) return key;
    return tl::make_unexpected(std::string("Illegal character in key"));
  }
  return tl::make_unexpected(std::string("Illegal key size"));
}

tl::expected<Key, std::string> parse_key(std::string_view text) {
  // Surrounding whitespace is removed before the length checks. Unlike the UAPI form, no unpadded
  // retry follows a failed base64 decode.
  text = trim(text);
  Key key{};
  if (text.size() == 43 || text.size() == 44) {
    auto decoded = base64_decode(text);
    if (!decoded) return tl::make_unexpected(std::string("invalid base64 key"));
    if (take_key(decoded, key)) return key;
    return tl::make_unexpected(std::string("invalid key length"));
  }
  if (text.size() == 64) {
    if (decode_hex_key(text, key)) return key;
    return tl::make_unexpected(std::string("invalid hex key"));
  }
  return tl::make_unexpected(std::string("invalid key length"));
}

}  // namespace zq::tunnel
