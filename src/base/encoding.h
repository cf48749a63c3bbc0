// Hex and base64 codecs. Decoders are strict: they refuse any character outside the alphabet,
// wrong padding and non-canonical trailing bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

std::string hex_encode(std::span<const uint8_t> data);  // lowercase
// Appends the lowercase hex digit of each value below 16; a value of 16 or more appends nothing.
void write_hex_nibbles(std::string& text, std::span<const uint8_t> values);
// Upper or lower case digits, even length.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);
// Standard alphabet without padding (a text with "=" is refused).
std::optional<std::vector<uint8_t>> base64_decode_unpadded(std::string_view text);
// URL-safe alphabet ("-", "_") without padding.
std::string base64url_encode(std::span<const uint8_t> data);
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

}  // namespace zq
