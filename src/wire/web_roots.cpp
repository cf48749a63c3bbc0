#include "wire/web_roots.h"

#include <string>

#include "base/encoding.h"
#include "base/fatal.h"
#include "base/service_profile.h"

namespace zq::wire {

std::span<const std::string_view> web_root_table() { return service_profile().web_anchors; }

std::vector<std::vector<uint8_t>> builtin_web_anchors() {
  std::vector<std::vector<uint8_t>> out;
  out.reserve(web_root_table().size());
  for (std::string_view b64 : web_root_table()) {
    auto der = base64_decode(b64);
    // The build checked every entry; one that does not decode is a broken build.
    if (!der) zq::fatal("built-in web anchor table is corrupt");
    out.push_back(std::move(*der));
  }
  return out;
}

}  // namespace zq::wire
