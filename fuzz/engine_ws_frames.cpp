// zq-fuzz: engine_host
// What a server sends on an engine tunnel (route 40) once TLS has opened it, fed straight to the
// tunnel's reading with no TLS around it: the upgrade answer to the key of bytes 0..15 (unless the
// first byte's low bit starts the tunnel already open), then frames. The rest of the first byte
// chooses the pieces the bytes arrive in, then the data ends. Read in pieces or whole, the bytes
// give the same events (a refusal without a length keeps only the body that came with its head)
// and the same replies; messages stay within the body cap; a failure comes at most once, last,
// with 6, 7 or 8; every reply is a masked final pong or close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "engine_host/engine_conn.h"
#include "service/api_route.h"
#include "wire/ws_test_util.h"

using namespace zq;
using namespace zq::engine_host;

namespace {

struct TunnelRun {
  std::deque<EngineConnEvent> events;
  std::vector<uint8_t> replies;
  bool closed = false;
};

TunnelRun read_tunnel(std::span<const uint8_t> in, bool open, size_t piece) {
  const uint32_t cap = service::api_route(service::route::kSessionSocket)->body_cap;
  EngineConn::Tunnel t;
  t.key = wire::test::counting_key();
  t.frames.max_message = cap;
  if (open) t.state = EngineConn::Tunnel::State::Open;
  wire::WsMaskPool pool;
  const wire::test::CountingRandom rnd;
  const wire::WsRandom random = rnd.source();
  TunnelRun run;
  const TunnelOutput out{run.events, run.closed, run.replies, pool, random};
  for (size_t at = 0; at < in.size() && !run.closed; at += piece)
    tunnel_read(t, in.subspan(at, std::min(piece, in.size() - at)), out);
  (void)tunnel_eof(t, out);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool open = (data[0] & 1) != 0;
  const size_t piece = 1 + (data[0] >> 1) % 64;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const TunnelRun whole = read_tunnel(in, open, in.size() + 1);
  const TunnelRun pieces = read_tunnel(in, open, piece);
  if (whole.events.size() != pieces.events.size() || whole.replies != pieces.replies) std::abort();
  for (size_t i = 0; i < whole.events.size(); ++i) {
    // A refusal without a length is handed over with the body that came with its head.
    const auto* w = std::get_if<EngineConnEvent::Response>(&whole.events[i].body);
    const auto* p = std::get_if<EngineConnEvent::Response>(&pieces.events[i].body);
    if (w != nullptr && p != nullptr) {
      if (w->status != p->status || w->headers != p->headers || p->body.size() > w->body.size() ||
          !std::equal(p->body.begin(), p->body.end(), w->body.begin()))
        std::abort();
    } else if (whole.events[i] != pieces.events[i]) {
      std::abort();
    }
  }
  if (whole.closed != pieces.closed) std::abort();

  const uint32_t cap = service::api_route(service::route::kSessionSocket)->body_cap;
  bool failed = false;
  for (const auto& e : whole.events) {
    if (failed) std::abort();
    if (const auto* m = std::get_if<EngineConnEvent::Message>(&e.body)) {
      if (m->bytes.size() > cap) std::abort();
    } else if (const auto* f = std::get_if<EngineConnEvent::Failed>(&e.body)) {
      failed = true;
      if (f->code != FailureCode::Closed && f->code != FailureCode::Protocol &&
          f->code != FailureCode::TooLarge)
        std::abort();
    } else if (const auto* r = std::get_if<EngineConnEvent::Response>(&e.body)) {
      if (r->body.size() > cap) std::abort();
    }
  }
  if (failed && !whole.closed) std::abort();
  std::vector<uint8_t> out = whole.replies;
  while (!out.empty()) {
    const wire::test::ClientFrame f = wire::test::take_client_frame(out);
    if (!f.ok || (f.opcode != wire::ws_opcode::kPong && f.opcode != wire::ws_opcode::kClose))
      std::abort();
  }
  return 0;
}
