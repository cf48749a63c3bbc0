// zq-fuzz: agent
// Argument texts of `zq ctl` through parse_ctl_invocation: the first byte picks the verb and the
// rpcd switch, the rest is the text. Nothing may crash, and a request it accepts must write a
// line that the server's parser reads back to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/ctl_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  if (size == 0) return 0;
  const std::string_view verb = kCtlVerbs[data[0] % kCtlVerbs.size()];
  const bool rpcd = (data[0] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto request = parse_ctl_invocation(verb, text, rpcd);
  if (!request) return 0;
  if (ctl_verb(*request) != verb) std::abort();
  auto line = write_ctl_request(*request);
  if (!line) std::abort();
  auto object = parse_ctl_object(*line);
  if (!object) std::abort();
  object->erase("cmd");
  auto back = parse_ctl_request(verb, *object);
  if (!back || !(*back == *request)) std::abort();
  return 0;
}
