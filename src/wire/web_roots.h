// The built-in web trust anchors (public web roots), compiled in.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zq::wire {

// The compiled-in table: base64 DER certificates. It is the one place the set comes from, so a
// test build can link a table of its own (its test CA) in place of web_roots_table.cpp.
std::span<const std::string_view> web_root_table();

// A fresh copy of the anchors as DER, for one configuration's root store.
std::vector<std::vector<uint8_t>> builtin_web_anchors();

}  // namespace zq::wire
