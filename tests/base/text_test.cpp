/*
 * Tests for the byte-level text helpers. trim and trim_start cut only the six ASCII blanks.
 * split_list splits on a separator, comma by default, trims each item and drops items that end up
 * empty. ascii_lower and ascii_iequals fold only the letters A to Z. strip_control_chars keeps
 * line feeds and well-formed printable UTF-8, and drops control characters and malformed
 * sequences.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq {
namespace {

TEST(Text, TrimTakesTheSixAsciiBlanksAndNothingElse) {
  EXPECT_EQ(trim(" \t\n\r\v\fkey = value\f\v\r\n\t "), "key = value");
  // An input made only of blanks, or an empty one, trims to the empty string.
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  // A no-break space in UTF-8 ends in 0xA0; cutting it would leave a broken character.
  EXPECT_EQ(trim("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  // trim_start keeps the trailing blanks and the inner space.
  EXPECT_EQ(trim_start("  a b  "), "a b  ");
}

TEST(Text, SplitListTrimsItemsAndSkipsEmptyOnes) {
  struct Case {
    std::string text;
    std::vector<std::string_view> items;
  };
  // Only the ends of each item are trimmed, so "a b" keeps its inner space, and leading, doubled
  // or trailing separators add no items.
  const Case cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" 10.0.0.0/8 ,\t192.168.0.0/16,", {"10.0.0.0/8", "192.168.0.0/16"}},
      {",a,,b,", {"a", "b"}},
      {"a b, c", {"a b", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_list(c.text), c.items) << "[" << c.text << "]";
  // The second argument takes the place of the comma as the separator.
  EXPECT_EQ(split_list("x;y ; z", ';'), (std::vector<std::string_view>{"x", "y", "z"}));
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
  // Only ASCII letters change; the two bytes 0xC3 0x84 pass through as they are.
  EXPECT_EQ(ascii_lower("Sec-WebSocket-Accept \xC3\x84"), "sec-websocket-accept \xC3\x84");
  EXPECT_TRUE(ascii_iequals("UPGRADE", "upgrade"));
  // A difference in length alone makes the strings unequal.
  EXPECT_FALSE(ascii_iequals("upgrade", "upgrades"));
  // '@' and '`' sit next to the letters; a sloppy fold by bit 0x20 would match them.
  EXPECT_FALSE(ascii_iequals("@", "`"));
}

TEST(Text, StripControlCharsKeepsLineFeedAndPrintableCharactersOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text and line feeds stay", "CODE 1234\nnext line\n", "CODE 1234\nnext line\n"},
      {"a terminal escape loses its ESC only", "\x1b[2JAB", "[2JAB"},
      {"tab, carriage return, NUL and BEL go", std::string("a\tb\rc\0d\x07", 9), "abcd"},
      {"DEL and the C1 range go", "x\x7f\xc2\x80\xc2\x9by\xc2\x9f", "xy"},
      {"the first character past C1 stays", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
      {"three- and four-byte characters stay", "\xe2\x82\xac \xf0\x9f\x94\x91",
       "\xe2\x82\xac \xf0\x9f\x94\x91"},
      {"stray and cut bytes go", "a\x80\xc3z\xe2\x82", "az"},
      {"overlong forms and surrogates go", "\xc0\x8a\xed\xa0\x80ok", "ok"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_control_chars(c.in), c.want);
  }
}

}  // namespace
}  // namespace zq
