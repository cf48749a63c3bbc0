// The built-in web trust anchors (public web roots), compiled in.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zq::wire {

// The program's table: base64 DER certificates, the anchors of its service profile (the public
// web roots, or the test CA alone in a program built for the test bed).
std::span<const std::string_view> web_root_table();

// A fresh copy of the anchors as DER, for one configuration's root store.
std::vector<std::vector<uint8_t>> builtin_web_anchors();

}  // namespace zq::wire
