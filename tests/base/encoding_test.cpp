/*
 * Checks the text codecs of base/encoding against the RFC 4648 vectors, random round trips and a
 * table of inputs the strict decoders must refuse. The codecs are padded and unpadded standard
 * base64, base64url without padding, and lower-case hex. Each decoder returns an optional that is
 * empty on malformed text, including text with non-canonical trailing bits. A last test checks
 * is_valid_utf8 against overlong forms, surrogates, code points past U+10FFFF and cut-short
 * sequences.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/random.h"

namespace zq {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Removes every trailing '=' so a padded vector can also feed the unpadded and URL forms.
std::string strip_padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

struct Vector {
  std::string plain;
  std::string b64;
  std::string hex;
};

// RFC 4648 section 10, with the base16 texts in lower case as this codec writes them.
const Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "66"},
    {"fo", "Zm8=", "666f"},
    {"foo", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "666f6f62"},
    {"fooba", "Zm9vYmE=", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "666f6f626172"},
};

TEST(Encoding, Rfc4648VectorsInEveryForm) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    auto data = bytes(v.plain);
    EXPECT_EQ(base64_encode(data), v.b64);
    EXPECT_EQ(base64_decode(v.b64), data);
    // The unpadded decoder takes the stripped text, and base64url writes that same stripped form.
    EXPECT_EQ(base64_decode_unpadded(strip_padding(v.b64)), data);
    EXPECT_EQ(base64url_encode(data), strip_padding(v.b64));
    EXPECT_EQ(base64url_decode(strip_padding(v.b64)), data);
    EXPECT_EQ(hex_encode(data), v.hex);
    EXPECT_EQ(hex_decode(v.hex), data);
    // The decoder also takes upper-case hex digits, though the encoder writes lower case.
    std::string upper = v.hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex_decode(upper), data);
  }
}

// 0xfb 0xff 0xbf splits into the six-bit groups 62, 63, 62, 63, the two digits where the alphabets
// differ, so each decoder must refuse the other's text.
TEST(Encoding, AlphabetsDifferOnlyInTheLastTwoDigits) {
  const std::vector<uint8_t> data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_EQ(base64_decode("+/+/"), data);
  EXPECT_EQ(base64url_decode("-_-_"), data);
  EXPECT_FALSE(base64_decode("-_-_"));
  EXPECT_FALSE(base64url_decode("+/+/"));
}

TEST(Encoding, KeySizedTexts) {
  const std::vector<uint8_t> zero(32, 0);
  EXPECT_EQ(base64_encode(zero), std::string(43, 'A') + "=");
  EXPECT_EQ(base64_decode(std::string(43, 'A') + "="), zero);
  // The unpadded key form is 43 characters; 44 without padding is 33 bytes.
  EXPECT_EQ(base64_decode_unpadded(std::string(43, 'A')), zero);
  // 44 characters carry 264 bits, exactly 33 bytes, so the unpadded decoder accepts that length;
  // 43 carry 258, giving 32 bytes plus two zero bits.
  auto longer = base64_decode_unpadded(std::string(44, 'A'));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 33u);
  EXPECT_EQ(hex_encode(zero), std::string(64, '0'));
}

// Lengths 0 through 70 cover each remainder mod 3 many times, so every padding shape is
// round-tripped.
TEST(Encoding, RandomBytesRoundTrip) {
  for (size_t n = 0; n <= 70; ++n) {
    std::vector<uint8_t> data(n);
    fill_random(data);
    EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
    EXPECT_EQ(base64_decode_unpadded(strip_padding(base64_encode(data))), data) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data) << n;
    EXPECT_EQ(hex_decode(hex_encode(data)), data) << n;
  }
}

enum class Codec { Padded, Unpadded, Url, Hex };

std::optional<std::vector<uint8_t>> decode(Codec c, std::string_view text) {
  switch (c) {
    case Codec::Padded:
      return base64_decode(text);
    case Codec::Unpadded:
      return base64_decode_unpadded(text);
    case Codec::Url:
      return base64url_decode(text);
    case Codec::Hex:
      return hex_decode(text);
  }
  // Reached only for a Codec value outside the four enumerators, since every case returns.
  return std::nullopt;
}

// "Zh==" is refused because h holds 100001, whose low four bits, past the single decoded byte, are
// not zero. "Zg==" differs only there and decodes to f.
TEST(Encoding, StrictDecodersRefuse) {
  struct Case {
    Codec codec;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {Codec::Padded, "Zg", "padding missing"},
      {Codec::Padded, "Zg=", "padding short"},
      {Codec::Padded, "Zg===", "padding long"},
      {Codec::Padded, "Z===", "one character cannot hold a byte"},
      {Codec::Padded, "====", "padding only"},
      {Codec::Padded, "Zg=A", "padding inside"},
      {Codec::Padded, "Zg==Zg==", "padding before the end"},
      {Codec::Padded, "Zh==", "non-canonical trailing bits"},
      {Codec::Padded, "Zm9=", "non-canonical trailing bits"},
      {Codec::Padded, "Zm9v\n", "line feed"},
      {Codec::Padded, " Zm9v", "leading space"},
      {Codec::Padded, "Zm-v", "URL-safe digit"},
      {Codec::Padded, std::string("Zm\0v", 4), "NUL byte"},
      {Codec::Padded, "Zm9v\xc3\xa9", "non-ASCII"},
      {Codec::Unpadded, "Zg==", "padding present"},
      {Codec::Unpadded, "Z", "one character cannot hold a byte"},
      {Codec::Unpadded, "Zm9vY", "one character cannot hold a byte"},
      {Codec::Unpadded, "Zh", "non-canonical trailing bits"},
      {Codec::Unpadded, "Zm9", "non-canonical trailing bits"},
      {Codec::Unpadded, "Zm_v", "URL-safe digit"},
      {Codec::Url, "Zg==", "padding present"},
      {Codec::Url, "Zm+v", "standard digit"},
      {Codec::Url, "Zh", "non-canonical trailing bits"},
      {Codec::Url, "Z", "one character cannot hold a byte"},
      {Codec::Hex, "abc", "odd length"},
      {Codec::Hex, "zz", "not a digit"},
      {Codec::Hex, "0x12", "prefix"},
      {Codec::Hex, "12 ", "space"},
      {Codec::Hex, "1g", "not a digit"},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.codec, c.text)) << c.text << ": " << c.why;
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Beyond the byte patterns, F4 90 80 80 lies above U+10FFFF, C0 AF spends two bytes on a character
// that needs one, and ED A0 80 falls in the surrogate range.
TEST(Encoding, StrictUtf8) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "endpoint=192.0.2.1:51820\n", true},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"cut short", "\xE2\x80", false},
      {"bare continuation", "\x80", false},
      {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace zq
