// zq-fuzz: tools
// What reaches the vantage from outside: the catalog file, ".budget", sweep file names, a
// child's output and standard error, and the map's suspects answer. The first byte picks the
// reader. Never a crash; a catalog gives sorted, unique, plain ids; a shadow line that reads is
// re-rendered into a line that reads back to itself; a summary has at most 16 plain words.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/vantage.h"
#include "tools/vantage_map.h"

namespace {

bool plain(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      const auto nodes = zq::tools::catalog_nodes(text);
      if (!nodes) return 0;
      if (nodes->empty() || !std::is_sorted(nodes->begin(), nodes->end())) std::abort();
      if (std::adjacent_find(nodes->begin(), nodes->end()) != nodes->end()) std::abort();
      if (!std::all_of(nodes->begin(), nodes->end(), plain)) std::abort();
      return 0;
    }
    case 1: {
      const auto shadow = zq::tools::shadow_of_output(text);
      if (shadow && zq::tools::shadow_of_output(*shadow) != shadow) std::abort();
      return 0;
    }
    case 2: {
      const auto v = zq::tools::verdict_of_output(text, "n1", "udp");
      if (v && v->kib_bucket > 54) std::abort();
      return 0;
    }
    case 3: {
      const auto nodes = zq::tools::suspects_of(text);
      (void)nodes;
      return 0;
    }
    case 4: {
      (void)zq::tools::budget_count_of(text, 20436);
      const auto t = zq::tools::sweep_file_time(text);
      if (t && text.size() != 28) std::abort();
      return 0;
    }
    default: {
      const std::string summary = zq::tools::stderr_summary(text);
      if (std::count(summary.begin(), summary.end(), ' ') > 15) std::abort();
      return 0;
    }
  }
}
