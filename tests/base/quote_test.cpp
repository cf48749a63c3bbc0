#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace zq {
namespace {

TEST(QuoteText, EachStyleEscapesWhatItsReaderNeeds) {
  const struct {
    std::string in;
    std::string json;
    std::string debug;
  } cases[] = {
      {"", "\"\"", "\"\""},
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
      {"\b\f", "\"\\b\\f\"", "\"\\u{8}\\u{c}\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\"", "\"\\u{1}\\u{1f}\""},
      {std::string(1, '\0'), "\"\\u0000\"", "\"\\u{0}\""},
      {"\x7f", "\"\x7f\"", "\"\\u{7f}\""},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_text(c.in, QuoteStyle::Json), c.json);
    EXPECT_EQ(quote_text(c.in, QuoteStyle::Debug), c.debug);
  }
}

}  // namespace
}  // namespace zq
