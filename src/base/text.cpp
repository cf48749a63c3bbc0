/*
 * Text helpers that act on ASCII bytes only, plus a UTF-8 filter. Trimming and case folding leave
 * every other byte alone, and split_list builds on trim. strip_control_chars decodes each
 * character with utf8_char, dropping malformed bytes and control characters.
 */
#include "base/text.h"

namespace zq {

std::string_view trim_start(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) noexcept {
  text = trim_start(text);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::vector<std::string_view> split_list(std::string_view text, char separator) {
  std::vector<std::string_view> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = trim(text.substr(start, end - start));
    // Items that are empty after trimming are dropped: "a, ,b," gives "a" and "b", and empty text
    // gives nothing.
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

namespace {

// The length of the well-formed UTF-8 character at the front of `text` and its code point; 0
// when the front byte starts none (stray continuation, overlong form, surrogate, beyond U+10FFFF).
size_t utf8_char(std::string_view text, char32_t& cp) noexcept {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  size_t len = 0;
  char32_t min = 0;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A character cut short by the end of the text counts as malformed.
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below min 0x80, so it is refused.
  // Surrogates and code points past U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    const size_t len = utf8_char(text, cp);
    // Only the one bad byte is skipped, so decoding resumes at the next byte, which may start a
    // valid character.
    if (len == 0) {
      text.remove_prefix(1);
      continue;
    }
    // Keeps newline and printable characters, and drops the C0 controls (tab and return included),
    // DEL and U+0080 to U+009F.
    if (cp == U'\n' || (cp >= 0x20 && (cp < 0x7F || cp > 0x9F))) out.append(text.substr(0, len));
    text.remove_prefix(len);
  }
  return out;
}

}  // namespace zq
