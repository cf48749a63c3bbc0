#include "driver/targets.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace zq::fuzz {

const Target* target_named(const char* argv0, const char* prefix) {
  std::string_view name(argv0 ? argv0 : "");
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  const std::string_view want(prefix);
  if (name.substr(0, want.size()) == want) {
    const std::string_view target = name.substr(want.size());
    for (size_t i = 0; i < kTargetCount; ++i)
      if (target == kTargets[i].name) return &kTargets[i];
  }
  std::fprintf(stderr,
               "%.*s: run this program as %s<target>, a link to it made by the build; the "
               "targets are:",
               static_cast<int>(name.size()), name.data(), prefix);
  for (size_t i = 0; i < kTargetCount; ++i) std::fprintf(stderr, " %s", kTargets[i].name);
  std::fprintf(stderr, "\n");
  return nullptr;
}

}  // namespace zq::fuzz
