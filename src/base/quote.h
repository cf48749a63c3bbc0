// Quoting text for output that a reader must be able to take apart again: JSON strings, and the
// debug form error messages use to show an operator's text exactly (control bytes visible).
#pragma once

#include <string>
#include <string_view>

namespace zq {

enum class QuoteStyle {
  Json,   // "\b", "\f" too; other control bytes as \u00XX; DEL as is
  Debug,  // other control bytes and DEL as \u{X}
};

// The text in double quotes with '"', '\\', newline, return and tab escaped, and the other
// control bytes as the style says. Bytes from 0x80 up pass unchanged.
std::string quote_text(std::string_view text, QuoteStyle style);

}  // namespace zq
