/*
 * Walks the text byte by byte. The switch escapes the five characters both styles share and moves
 * on, and every other byte falls through to the style's rules for control bytes.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace zq {

std::string quote_text(std::string_view text, QuoteStyle style) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (style == QuoteStyle::Json) {
      if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20) {
        out += fmt::format("\\u{:04x}", c);
      } else {
        out += ch;
      }
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace zq
