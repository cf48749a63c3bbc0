// zq-fuzz: agent
// The self-test's answer reader: the bytes arrive in reads of sizes taken from the first byte.
// Nothing may crash; the head kept never passes its limit; the answer read in pieces is the answer
// read whole; an accepted answer had a 2xx status line and counts exactly the bytes after its
// first blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::agent;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  SelftestResponse pieces;
  for (size_t at = 0; at < answer.size(); at += step) pieces.feed(answer.substr(at, step));
  SelftestResponse whole;
  whole.feed(answer);
  const auto a = pieces.finish();
  const auto b = whole.finish();
  if (a != b) std::abort();
  if (a) {
    const size_t blank = answer.find("\r\n\r\n");
    if (blank == std::string_view::npos || blank + 4 > kSelftestHeadLimit) std::abort();
    if (*a != answer.size() - blank - 4) std::abort();
    const uint16_t status = parse_status_line(answer.substr(0, blank + 4));
    if (status < 200 || status > 299) std::abort();
  }
  return 0;
}
