/*
 * Two key parsers are run on one table of inputs and held to their own exact error messages:
 * parse_uapi_key, whose messages are capitalised, and parse_key, whose messages are lower-case.
 * Any input that parses must give the reference key, which counting_key builds. The writers
 * key_to_base64 and key_to_hex produce the text inputs, so the parsers and writers are tested
 * against each other. Further tests pin the writers' output format and the short form that
 * key_short gives for logs.
 */
#include "tunnel/key_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::tunnel {
namespace {

// Byte i holds i*7+1, so the bytes run 1, 8, 15 and on. Each byte differs from its neighbours, so
// a parser that reorders or shifts bytes cannot match this key by chance.
Key counting_key() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

// One input and both parsers' expected outcomes; name becomes the test's suffix, so it must be a
// valid identifier.
struct KeyTextCase {
  const char* name;
  std::string text;
  // Expected results: empty string means the key parses to counting_key().
  std::string uapi_error;
  // Same convention as uapi_error, applied to parse_key.
  std::string config_error;
};

class KeyTextTable : public ::testing::TestWithParam<KeyTextCase> {};

// The same text goes through both parsers independently, so each case checks two outcomes. A
// failed assertion streams the parser's own message.
TEST_P(KeyTextTable, ParsersGiveTheirExactMessages) {
  const auto& c = GetParam();
  auto uapi = parse_uapi_key(c.text);
  if (c.uapi_error.empty()) {
    ASSERT_TRUE(uapi.has_value()) << uapi.error();
    EXPECT_EQ(*uapi, counting_key());
  } else {
    ASSERT_FALSE(uapi.has_value());
    EXPECT_EQ(uapi.error(), c.uapi_error);
  }
  auto conf = parse_key(c.text);
  if (c.config_error.empty()) {
    ASSERT_TRUE(conf.has_value()) << conf.error();
    EXPECT_EQ(*conf, counting_key());
  } else {
    ASSERT_FALSE(conf.has_value());
    EXPECT_EQ(conf.error(), c.config_error);
  }
}

std::string b64() { return key_to_base64(counting_key()); }
std::string hex_lower() { return key_to_hex(counting_key()); }
// Only a to f are changed and digits stay as they are, so this checks that both parsers accept
// upper-case hex.
std::string hex_upper() {
  std::string s = hex_lower();
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

// The parsers differ in the rows below. A 43-character unpadded base64 key passes only the UAPI
// parser. Surrounding spaces fail the UAPI size check but pass parse_key. A bad character reads as
// a bad character to the UAPI parser, but as a bad encoding to parse_key. Empty, short and
// over-long input fail the length check in both parsers.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyTextTable,
    ::testing::Values(
        KeyTextCase{"padded_base64", b64(), "", ""},
        KeyTextCase{"unpadded_base64_43", b64().substr(0, 43), "", "invalid base64 key"},
        // 44 base64 characters without padding decode to 33 bytes.
        KeyTextCase{"base64_33_bytes", b64().substr(0, 43) + "A", "Illegal character in key",
                    "invalid key length"},
        KeyTextCase{"spaces_around", " " + b64() + " ", "Illegal key size", ""},
        KeyTextCase{"hex_lower", hex_lower(), "", ""},
        KeyTextCase{"hex_upper", hex_upper(), "", ""},
        KeyTextCase{"hex_with_g", "g" + hex_lower().substr(1), "Illegal character in key",
                    "invalid hex key"},
        KeyTextCase{"base64_bad_char", "*" + b64().substr(1), "Illegal character in key",
                    "invalid base64 key"},
        KeyTextCase{"empty", "", "Illegal key size", "invalid key length"},
        KeyTextCase{"too_short", "abc", "Illegal key size", "invalid key length"},
        KeyTextCase{"too_long_hex", hex_lower() + "00", "Illegal key size", "invalid key length"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyText, WritersUseCanonicalForms) {
  Key zero{};
  EXPECT_EQ(key_to_base64(zero), std::string(43, 'A') + "=");
  EXPECT_EQ(key_to_hex(zero), std::string(64, '0'));
  Key ff{};
  ff.fill(0xAB);
  // The expected text is 32 "ab" pairs written over a 64-space string, so hex output must be lower
  // case with two digits per byte.
  EXPECT_EQ(key_to_hex(ff), std::string(32 * 2, ' ').replace(0, 64, [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ab";
    return s;
  }()));
}

// A key other than zero shortens to its first four base64 characters, an ellipsis, and characters
// 39 to 42 of the 44-character padded text.
TEST(KeyText, ShortFormForLogs) {
  Key zero{};
  EXPECT_EQ(key_short(zero), "<zero>");
  const std::string full = key_to_base64(counting_key());
  // The last four characters of the unpadded form: key material, not the padding "=".
  EXPECT_EQ(key_short(counting_key()), full.substr(0, 4) + "\u2026" + full.substr(39, 4));
}

}  // namespace
}  // namespace zq::tunnel
