/*
 * Converts a post-quantum mode between its enum and the words off, respond and require. Parsing
 * trims and lowercases the text first.
 */
#include "tunnel/pq_mode.h"

#include "base/text.h"

namespace zq::tunnel {

tl::expected<PqMode, std::string> parse_pq_mode(std::string_view text) {
  const std::string lower = ascii_lower(trim(text));
  if (lower == "off") return PqMode::Off;
  if (lower == "respond") return PqMode::Respond;
  if (lower == "require") return PqMode::Require;
  return tl::make_unexpected(std::string("invalid post-quantum mode"));
}

std::string_view pq_mode_text(PqMode m) {
  switch (m) {
    case PqMode::Off:
      return "off";
    case PqMode::Respond:
      return "respond";
    case PqMode::Require:
      return "require";
  }
  // Reached only for a value outside the three enumerators, which then reads as off.
  return "off";
}

}  // namespace zq::tunnel
