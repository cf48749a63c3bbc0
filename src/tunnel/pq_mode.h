// The post-quantum mode of a tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace zq::tunnel {

enum class PqMode : uint8_t { Off = 0, Respond = 1, Require = 2 };

// Trimmed, ASCII case-insensitive: "off", "respond" or "require"; else
// "invalid post-quantum mode".
tl::expected<PqMode, std::string> parse_pq_mode(std::string_view text);
std::string_view pq_mode_text(PqMode m);

}  // namespace zq::tunnel
