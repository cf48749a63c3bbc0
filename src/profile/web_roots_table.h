// The production profile's web trust anchors: the public web roots, one base64 DER certificate
// per entry, kept in their own committed file because a script writes it.
#pragma once

#include <span>
#include <string_view>

namespace zq::profile {

std::span<const std::string_view> production_web_roots();

}  // namespace zq::profile
