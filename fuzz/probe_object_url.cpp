// zq-fuzz: tools
// The probe's --url: never a crash; an accepted URL has a host, a port above 0 and a path that
// begins with "/" and holds no "#".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = zq::tools::parse_object_url(text);
  if (!url) return 0;
  if (url->host.empty() || url->port == 0 || !url->path.starts_with('/') ||
      url->path.find('#') != std::string_view::npos)
    std::abort();
  return 0;
}
