// zq-fuzz: tunnel
// Post-quantum frame bodies as a peer may send them inside its data messages: the header parser
// and the fragment collector. The input is a run of frames, each a 2-byte big-endian length
// (taken modulo 1100) and that many body bytes; every frame that parses goes to one collector,
// as fragments arriving on one of two sessions, half a second apart.
#include "tunnel/pq_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::tunnel;
  PqCollector collector;
  zq::BootTime now = zq::BootTime::from_s(1);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = (size_t{data[at]} << 8 | data[at + 1]) % 1100;
    at += 2;
    if (len > size - at) len = size - at;
    std::span<const uint8_t> body(data + at, len);
    at += len;
    auto h = parse_pq_header(body);
    if (!h) continue;
    const uint32_t session = (h->reason & 1) ? 0x101 : 0x202;
    const auto outcome = collector.collect(*h, body.subspan(kPqHeaderSize), session, now);
    if (outcome == PqCollector::Outcome::Complete) {
      // A complete collection is exactly 1568 bytes inside the buffer.
      uint8_t sum = 0;
      for (uint8_t b : collector.data()) sum ^= b;
      (void)sum;
      collector.clear();
    }
    if (outcome == PqCollector::Outcome::Discarded && collector.active()) std::abort();
    now = now + std::chrono::milliseconds(500);
  }
  return 0;
}
