/*
 * Maps the name a program runs under to one entry of the fuzz target table by the text after the
 * prefix, printing every target's name to stderr when none matches.
 */
#include "driver/targets.h"

#include <cstdio>
#include <string_view>

#include "support/program_name.h"

namespace zq::fuzz {

const Target* target_named(const char* argv0, const char* prefix) {
  const std::string_view target = zq::testing::name_after(argv0, prefix);
  // An empty name after the prefix skips the search entirely, so it falls through to the listing
  // and returns null.
  for (size_t i = 0; i < kTargetCount && !target.empty(); ++i)
    if (target == kTargets[i].name) return &kTargets[i];
  std::fprintf(stderr,
               "%s: run this program as %s<target>, a link to it made by the build; the "
               "targets are:",
               argv0 ? argv0 : "", prefix);
  for (size_t i = 0; i < kTargetCount; ++i) std::fprintf(stderr, " %s", kTargets[i].name);
  std::fprintf(stderr, "\n");
  return nullptr;
}

}  // namespace zq::fuzz
