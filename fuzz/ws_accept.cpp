// zq-fuzz: wire
// A server's answer to the upgrade, as received so far. Whatever the verdict, an accepted head
// ends at its blank line within the limit, and the client fed the same bytes agrees with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "wire/ws_client.h"
#include "wire/ws_test_util.h"

using namespace zq::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const WsKey key = test::counting_key();
  const WsAccept v = check_ws_accept(in, key);
  if (v.kind == WsAccept::Kind::Accepted) {
    if (v.head_length > kWsMaxHead || v.head_length < 4) std::abort();
    const std::string_view s(reinterpret_cast<const char*>(data), v.head_length);
    if (s.substr(s.size() - 4) != "\r\n\r\n" || s.find("\r\n\r\n") != s.size() - 4) std::abort();
  }
  test::CountingRandom rnd;
  auto start = WsClient::create(test::simple_upgrade(), 2048, rnd.source());
  if (!start) std::abort();
  std::vector<WsEvent> events;
  auto fed = start->client.feed(in, events);
  const bool opened = !events.empty() && events[0].tag == WsEvent::Tag::Opened;
  if (opened != (v.kind == WsAccept::Kind::Accepted)) std::abort();
  if (v.kind == WsAccept::Kind::Rejected && (fed || fed.error().detail != v.status)) std::abort();
  return 0;
}
