// zq-fuzz: wire
// The CONNECT proxy's answer fed straight to its reader, with no TLS around it, split into
// pieces by the first byte as a proxy's records would split it. The reader must keep exactly
// what was fed, stop at the first verdict, agree only to a head of a 200 answer that ends at the
// first blank line within kProxyMaxHead bytes, and ask for more only while neither applies.
#include "wire/proxy_answer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

using namespace zq::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] * 37u;
  std::vector<uint8_t> answer;
  ProxyAnswerStep verdict;
  size_t fed = 0;
  for (size_t at = 1; at < size; at += step) {
    const size_t n = std::min(step, size - at);
    verdict = read_proxy_answer(answer, {data + at, n});
    fed += n;
    if (answer.size() != fed) std::abort();
    if (verdict.kind != ProxyAnswerStep::Kind::More) break;
  }
  if (fed != 0 && std::memcmp(answer.data(), data + 1, fed) != 0) std::abort();
  const std::string_view all(reinterpret_cast<const char*>(answer.data()), answer.size());
  const size_t blank = all.find("\r\n\r\n");
  switch (verdict.kind) {
    case ProxyAnswerStep::Kind::More:
      if (blank != std::string_view::npos || answer.size() >= kProxyMaxHead) std::abort();
      break;
    case ProxyAnswerStep::Kind::Agreed:
      if (blank == std::string_view::npos || verdict.rest_at != blank + 4) std::abort();
      if (blank >= kProxyMaxHead || verdict.rest_at > answer.size()) std::abort();
      if (all.substr(0, 5) != "HTTP/" || all.substr(8, 4) != " 200") std::abort();
      if (!proxy_agreed(all.substr(0, blank))) std::abort();
      break;
    case ProxyAnswerStep::Kind::Refused:
      if (blank == std::string_view::npos
              ? answer.size() < kProxyMaxHead
              : blank < kProxyMaxHead && proxy_agreed(all.substr(0, blank)))
        std::abort();
      break;
  }
  return 0;
}
