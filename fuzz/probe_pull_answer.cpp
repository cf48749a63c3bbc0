// zq-fuzz: tools
// The probe's pull reader: the answer arrives in reads of sizes taken from the first byte, and
// the body wanted from the second. Nothing may crash; the answer read in pieces is the answer
// read whole up to where the reader stopped; a status needs a blank line within the head limit,
// and the body counted is never more than the bytes after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/probe_hop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::tools;
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 97;
  const uint64_t want = 1 + data[1] * 64u;
  const std::string_view answer(reinterpret_cast<const char*>(data + 2), size - 2);
  PullAnswer pieces(want);
  size_t fed = 0;
  for (size_t at = 0; at < answer.size(); at += step) {
    fed = at + step;
    if (!pieces.feed(answer.substr(at, step))) break;
  }
  PullAnswer whole(want);
  whole.feed(answer.substr(0, fed));
  if (pieces.status() != whole.status() || pieces.body() != whole.body()) std::abort();
  if (pieces.status() != 0) {
    const size_t blank = answer.find("\r\n\r\n");
    if (blank == std::string_view::npos || blank + 4 > kProbeHeadLimit) std::abort();
    if (pieces.body() > answer.size() - blank - 4) std::abort();
    if (probe_status_line(answer.substr(0, blank + 4)) != pieces.status()) std::abort();
  } else if (pieces.body() != 0) {
    std::abort();
  }
  return 0;
}
