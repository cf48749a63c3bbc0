// zq-fuzz: agent
// The POST bodies of the status page: read_settings_patch and read_exit_location must not crash
// on any bytes, and a patch is only ever read from a JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/portal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto patch = zq::agent::read_settings_patch(body);
  if (patch && body.find('{') == std::string_view::npos) std::abort();
  if (patch && patch->dns && body.find("dns") == std::string_view::npos) std::abort();
  auto location = zq::agent::read_exit_location(body);
  if (!location.empty() && body.find("location") == std::string_view::npos) std::abort();
  return 0;
}
