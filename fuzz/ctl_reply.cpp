// zq-fuzz: agent
// Reply lines through the `zq ctl` client's parser: nothing may crash, and a reply it accepts
// prints (ctl_reply_json) to a line it accepts again, which prints the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/ctl_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  auto reply = parse_ctl_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  const std::string printed = ctl_reply_json(*reply);
  auto again = parse_ctl_reply(printed);
  if (!again) std::abort();
  if (ctl_reply_json(*again) != printed) std::abort();
  return 0;
}
