// zq-fuzz: agent
// Outside text as session.conf's installed-session header: no crash; whatever reads is written
// back in the line's own form and reads as the same header.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/session_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto header = read_installed_header(text);
  if (!header) return 0;
  const std::string line =
      fmt::format("{}hops={} wide_dial={} transit_veto={} rotation_secs={}\n",
                  kInstalledHeaderPrefix, header->hops, header->wide_dial ? "true" : "false",
                  header->transit_veto ? "true" : "false", header->rotation.interval_secs);
  const auto again = read_installed_header(line);
  if (!again || !(*again == *header)) std::abort();
  return 0;
}
