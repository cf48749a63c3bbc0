// zq-fuzz: wire
// Server bytes after a valid upgrade answer, into a client with a 64-byte message limit. The
// first input byte chooses where the rest is split, so partial frames are walked too. No
// message may exceed the limit, a text must be valid UTF-8, and every frame the client writes
// must be a masked final pong or close.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "wire/ws_client.h"
#include "wire/ws_test_util.h"

using namespace zq::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr size_t kMax = 64;
  WsClient c = test::open_client(kMax);
  const size_t step = 1 + data[0] % 32;
  std::vector<WsEvent> events;
  size_t at = 1;
  while (at < size) {
    const size_t n = std::min(step, size - at);
    auto fed = c.feed({data + at, n}, events);
    at += n;
    if (!fed) break;
  }
  for (const auto& e : events) {
    if (e.data.size() > kMax) std::abort();
    if (e.tag == WsEvent::Tag::Text &&
        !zq::is_valid_utf8({reinterpret_cast<const char*>(e.data.data()), e.data.size()})) {
      std::abort();
    }
  }
  auto out = c.take_output();
  while (!out.empty()) {
    const test::ClientFrame f = test::take_client_frame(out);
    if (!f.ok || (f.opcode != ws_opcode::kPong && f.opcode != ws_opcode::kClose)) std::abort();
  }
  return 0;
}
