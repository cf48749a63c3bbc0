// Small ASCII text steps that parsers of configuration, UAPI values, HTTP headers and stored
// files share, so that "blank" means the same six bytes everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zq {

// Space, tab, newline, return, vertical tab and form feed; never a byte of 0x80 and above, so
// UTF-8 text is not cut inside a character.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII blanks removed at the front, or at both ends.
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

// ASCII letters lower-cased, every other byte kept.
char ascii_lower(char c) noexcept;
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// The items of a list such as "a, b,,c": split at `separator`, blanks around each item trimmed,
// empty items skipped, order kept. The views point into `text`.
std::vector<std::string_view> split_list(std::string_view text, char separator = ',');

// Text from the service made safe for a terminal: keeps the line feed and every character from
// U+0020 up except U+007F to U+009F; drops every other character (tab and carriage return
// included), and every byte that does not belong to a well-formed UTF-8 character.
std::string strip_control_chars(std::string_view text);

}  // namespace zq
