// What a program named by a link to it is asked to run: the name after a prefix, as in
// fuzz_<target> or bench_<file>, the links the build makes to its one fuzz and benchmark
// programs.
#pragma once

#include <string_view>

namespace zq::testing {

// The part of argv0's file name after prefix; empty when the name does not start with it.
inline std::string_view name_after(const char* argv0, std::string_view prefix) {
  std::string_view name(argv0 ? argv0 : "");
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name.substr(0, prefix.size()) != prefix) return {};
  return name.substr(prefix.size());
}

}  // namespace zq::testing
