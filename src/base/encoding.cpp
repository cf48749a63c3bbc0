/*
 * Converts bytes to and from hex and base64 text, and checks strict UTF-8. A single encoder serves
 * both base64 alphabets, and only the standard one adds "=" padding. Every base64 decoder ends in
 * decode_unpadded, which looks up each character in a 256-entry reverse table built at compile
 * time from its alphabet. base64_decode first strips and checks up to two "=" and then hands over
 * the rest. Hex output is lowercase, while hex input may use either case.
 */
#include "base/encoding.h"

#include <array>

namespace zq {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kInvalid = -1;

// Any byte outside the 64 alphabet characters, "=" among them, maps to kInvalid, so the decoders
// refuse it with a single table lookup.
constexpr std::array<int8_t, 256> reverse_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStdReverse = reverse_table(kStdAlphabet);
constexpr auto kUrlReverse = reverse_table(kUrlAlphabet);

// Returns -1 for anything that is not a hex digit, so one check in hex_decode covers both
// characters of a pair.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string encode(std::span<const uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Reserves four characters per started group of three bytes, the padded length: 4 bytes give (4
  // + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Each group of three bytes becomes 24 bits, read from the top as four 6-bit indexes.
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  // One leftover byte needs two characters (12 bits, with the low 4 zero), and two leftover bytes
  // need three (18 bits, with the low 2 zero). Padding fills the group up to four characters.
  if (rest == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes a text without padding characters. A final group of one character cannot hold a
// byte, and the bits a final group carries beyond its bytes must be zero, so every byte string
// has exactly one accepted text.
std::optional<std::vector<uint8_t>> decode_unpadded(std::string_view text,
                                                    const std::array<int8_t, 256>& rev) {
  // One character carries only 6 bits, too few for a byte, so a length of 1 mod 4 can never be
  // valid.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = rev[static_cast<uint8_t>(c)];
    if (v == kInvalid) return std::nullopt;
    // Each character adds 6 bits. Once 8 or more are pending, the top 8 become a byte and are
    // masked off, so acc always holds fewer than 8 bits. For example, a final pair of characters
    // gives 12 bits, one byte, and 4 leftover bits.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // After a full group acc is 0. After a final group of two or three characters, the 4 or 2
  // leftover bits must be zero.
  if (acc != 0) return std::nullopt;  // non-canonical trailing bits
  return out;
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

void write_hex_nibbles(std::string& text, std::span<const uint8_t> values) {
  for (uint8_t v : values)
    if (v < 16) text.push_back(kHexDigits[v]);
}

// An odd length is refused, and a single bad character refuses the whole text rather than yielding
// a partial result.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> data) {
  return encode(data, kStdAlphabet, true);
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // Padding only completes a final group of two or three characters; "=" anywhere else (a third
  // "=", or one inside the text) fails the alphabet check below.
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_unpadded(body, kStdReverse);
}

// The reverse table maps "=" to kInvalid, so a padded text fails here.
std::optional<std::vector<uint8_t>> base64_decode_unpadded(std::string_view text) {
  return decode_unpadded(text, kStdReverse);
}

std::string base64url_encode(std::span<const uint8_t> data) {
  return encode(data, kUrlAlphabet, false);
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
  return decode_unpadded(text, kUrlReverse);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte's high bits give the length and its payload bits. A continuation byte
    // (10xxxxxx) or a byte of 0xF8 or more in the lead position is refused.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused.
    if (i + len > n) return false;
    for (size_t j = 1; j < len; ++j) {
      const auto cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

}  // namespace zq
