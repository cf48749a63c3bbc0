// zq-fuzz: agent
// The control server's handling of one request line without a socket: the bytes arrive in reads
// of sizes taken from the first byte, then the line's checks and parse. Nothing may crash, the
// reader never takes more than 4097 bytes, and an accepted request names one of the verbs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent/ctl_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t taken = 0;
  CtlLine line = read_ctl_line([&](char* buf, size_t n) -> ssize_t {
    const size_t k = std::min({n, step, rest.size()});
    std::memcpy(buf, rest.data(), k);
    rest.remove_prefix(k);
    taken += k;
    return static_cast<ssize_t>(k);
  });
  if (taken > kCtlMaxRequest + 1 || line.text.size() > kCtlMaxRequest + 1) std::abort();
  auto request = check_ctl_line(line);
  if (request && ctl_verb(*request).empty()) std::abort();
  if (request && line.too_long) std::abort();
  return 0;
}
