/*
 * Tests read_label and is_valid_cc_label. A label is read either from an object with exactly the
 * fields cc, d and sig, or from a three-element array in that order, and each failure message
 * names struct Label and the fault. The form check then requires a two-letter upper-case country
 * and an 86-character URL-safe base64 signature with no padding.
 */
#include "service/label.h"

#include <gtest/gtest.h>

#include <string>

namespace zq::service {
namespace {

const std::string kSig86(86, 'A');

// Builds a label object with d fixed at 20000; extra is spliced in just before the closing brace.
std::string label_text(std::string_view cc, std::string_view sig, std::string_view extra = "") {
  return std::string(R"({"cc":")") + std::string(cc) + R"(","d":20000,"sig":")" + std::string(sig) +
         "\"" + std::string(extra) + "}";
}

TEST(Label, ReadsExactlyItsThreeFields) {
  auto l = read_label(label_text("DE", kSig86));
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (Label{"DE", 20000, kSig86}));
  auto arr = read_label(R"(["FR", 7, "s"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, (Label{"FR", 7, "s"}));

  const struct {
    std::string text;
    std::string says;
  } bad[] = {
      {label_text("DE", kSig86, R"(,"x":1)"), "unknown field `x`"},
      {R"({"cc":"DE","d":1})", "missing field `sig`"},
      {R"({"cc":"DE","d":1,"sig":"a","d":2})", "duplicate field `d`"},
      {R"({"cc":1,"d":1,"sig":"a"})", "invalid type for field `cc`"},
      {R"({"cc":"DE","d":-1,"sig":"a"})", "invalid value for field `d`"},
      {R"({"cc":"DE","d":4294967296,"sig":"a"})", "invalid value for field `d`"},
      {R"({"cc":"DE","d":1.5,"sig":"a"})", "invalid value for field `d`"},
      {R"(["DE",1])", "3 elements"},
      {R"("DE")", "invalid type"},
      {label_text("DE", kSig86) + "x", ""},
  };
  // The last bad case has an empty expected phrase, which find always matches, so trailing text
  // after the object only has to fail and name struct Label.
  for (const auto& c : bad) {
    auto r = read_label(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find("struct Label"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
  }
  // 4294967295 is the largest accepted d; one more is refused above, as are negative and
  // fractional values.
  EXPECT_TRUE(read_label(R"({"cc":"DE","d":4294967295,"sig":"a"})"));
}

TEST(Label, FormOfCountryAndSignature) {
  const struct {
    std::string cc;
    std::string sig;
    bool valid;
  } cases[] = {
      {"DE", kSig86, true},
      {"DE", std::string(43, 'a') + std::string(40, '0') + "-_Z", true},
      {"de", kSig86, false},
      {"DEU", kSig86, false},
      {"D", kSig86, false},
      {"D1", kSig86, false},
      {"", kSig86, false},
      {"DE", std::string(85, 'A'), false},
      {"DE", std::string(87, 'A'), false},
      {"DE", std::string(85, 'A') + "+", false},
      {"DE", std::string(85, 'A') + "/", false},
      {"DE", std::string(85, 'A') + "=", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_cc_label(Label{c.cc, 0, c.sig}), c.valid) << c.cc << " " << c.sig;
}

}  // namespace
}  // namespace zq::service
