#include "tunnel/pq_mode.h"

#include <cctype>

namespace zq::tunnel {

tl::expected<PqMode, std::string> parse_pq_mode(std::string_view text) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "off") return PqMode::Off;
  if (lower == "respond") return PqMode::Respond;
  if (lower == "require") return PqMode::Require;
  return tl::make_unexpected(std::string("invalid post-quantum mode"));
}

std::string_view pq_mode_text(PqMode m) {
  switch (m) {
    case PqMode::Off: return "off";
    case PqMode::Respond: return "respond";
    case PqMode::Require: return "require";
  }
  return "off";
}

}  // namespace zq::tunnel
