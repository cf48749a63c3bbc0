// zq-fuzz: engine
// A sequence of engine inputs decoded from the bytes: catalog texts, requests, stream responses
// with any headers and bodies, stream closes and peers, labels, queue items and socket sends.
// Nothing may crash, and the engine's bounds hold after every step: at most 16 pending
// requests, 4 idle connections, and sockets only on the two socket routes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "service/api_route.h"

namespace {

using namespace zq::engine;

// Same exhaustion rule as elsewhere: byte gives 0 once the input is used up.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  // The length byte is read first and then clamped to what remains: length 10 with 4 bytes left
  // gives a 4-byte string.
  std::string text() {
    size_t len = byte();
    len = len < n ? len : n;
    std::string out(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return out;
  }
};

// Picks one of the service's hosts by the byte modulo their count.
std::string host_of(uint8_t b) {
  const auto hosts = zq::service::service_hosts();
  return std::string(hosts[b % hosts.size()].host);
}

// Checks the engine's bounds on pending requests, the idle pool and socket routes.
void check(const EngineState& s) {
  if (s.pending.size() > 16 || s.idle_pool.size() > 4) std::abort();
  for (const auto& [id, sock] : s.sockets)
    if (sock.route != zq::service::route::kSessionSocket &&
        sock.route != zq::service::route::kSyncSocket)
      std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zq::RecordRing ring;
  int64_t now = 1'000'000;
  // The send callback accepts every buffer, so sends never fail here.
  EngineState s =
      engine_fresh(true, 1, now, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
  Reader r{data, size};
  // Each op first reads an op byte, an id byte and a time delta. Ids are 0 to 255, so later ops
  // often hit streams opened earlier.
  while (r.n > 0) {
    const uint8_t op = r.byte();
    const uint64_t id = r.byte();
    now += r.byte();
    switch (op % 9) {
      case 0:
        // Braced arguments are evaluated left to right, so the three texts are taken from the
        // input in order.
        engine_handle(s, input::Catalog{r.text(), r.text(), r.text()}, now);
        break;
      case 1: {
        const std::string host = host_of(r.byte());
        const uint8_t method = r.byte();
        engine_handle(
            s,
            input::Request{
                {method & 1 ? "POST" : "GET", host, r.text(), {}, r.text()}, id, now + 30'000},
            now);
        // Place it on a stream as the dispatch would, so the stream events below reach it.
        if (!s.pending.empty() && !s.pending.back().dispatched) {
          PendingRequest& p = s.pending.back();
          p.dispatched = true;
          p.stream_id = id;
          p.dispatch_generation = s.network_generation;
          // Bit 2 of the method byte gives the request a direct road choice to its own host. Bit 4
          // sets the host stream's third field.
          if (method & 2) p.choice = RoadChoice{EngineRoad{}, PlanDirect{p.request.host, false}};
          s.host_streams[id] = HostStream{p.route, false, (method & 4) != 0, std::nullopt};
        }
        break;
      }
      case 2: {
        zq::service::ApiResponse answer;
        // Status is a multiple of 3 up to 765; byte 67 gives 201.
        answer.status = static_cast<uint16_t>(r.byte() * 3);
        const uint8_t headers = r.byte() % 4;
        for (uint8_t i = 0; i < headers; ++i) answer.headers.emplace_back(r.text(), r.text());
        answer.body = r.text();
        engine_handle(s, input::StreamEvent{id, stream::Response{std::move(answer)}}, now);
        break;
      }
      case 3:
        // Any byte is cast to a failure code, unchecked.
        engine_handle(s, input::StreamEvent{id, stream::Closed{static_cast<FailureCode>(r.byte())}},
                      now);
        break;
      case 4:
        engine_handle(s, input::StreamEvent{id, stream::Connected{r.text()}}, now);
        break;
      case 5: {
        std::optional<std::string> text;
        // Only an odd id carries a text.
        if (id & 1) text = r.text();
        engine_handle(s, HostEvent{static_cast<HostEventKind>(r.byte() % 6), r.byte(), 0, text},
                      now);
        break;
      }
      case 6: {
        input::Queue q;
        q.report_code = r.text();
        q.request = {"POST", host_of(3), r.text(), {{r.text(), r.text()}}, r.text()};
        q.id = id;
        // Expiry ranges from now up to now plus 25,500,000.
        q.expiry = now + r.byte() * 100'000;
        engine_handle(s, std::move(q), now);
        break;
      }
      case 7: {
        const std::string bytes = r.text();
        engine_handle(s, input::StreamSend{Bytes(bytes.begin(), bytes.end()), id}, now);
        break;
      }
      default:
        // Sends two data bytes on the stream, then a tick.
        engine_handle(s, input::StreamEvent{id, stream::Data{{1, 2}}}, now);
        engine_handle(s, input::Tick{}, now);
        break;
    }
    // Bounds are checked after every input, not only at the end.
    check(s);
  }
  return 0;
}
