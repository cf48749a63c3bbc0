// zq-bench: engine_host
// What an engine connection costs over the wire in memory, against an OpenSSL server over
// memory BIOs with TLS 1.3: GET exchanges with a 4 KiB answer on one kept-alive connection, and
// 1 KiB tunnel messages each way, beside the same bytes through a bare TlsSession, so the
// connection's own overhead (request writer, answer reader, frame reader) reads as the ratio.
#include "engine_host/engine_conn.h"

#include <benchmark/benchmark.h>

#include <vector>

#include "service/api_route.h"
#include "wire/wire_rig.h"

namespace {

using namespace zq;
using namespace zq::engine_host;
using namespace zq::wire::test;

const std::string& answer_4k() {
  static const std::string a =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n" +
      std::string(4096, 'a');
  return a;
}

wire::SharedTlsConfig shared() {
  static const auto v = std::make_shared<AcceptAnyVerifier>();
  return {wire::CustomVerifier{v}, accept_any_config(v)};
}

// Runs the connection against the server until both are quiet; the server answers with `reply`
// whenever it has read something.
template <typename Reply>
void exchange(EngineConn& c, MemServer& server, Reply reply) {
  for (int i = 0; i < 16; ++i) {
    std::vector<uint8_t> out;
    conn_take_output(c, out);
    server.s().feed(out.data(), out.size());
    const std::string got = server.s().read_all();
    if (!got.empty()) reply(got);
    std::vector<uint8_t> back;
    server.s().take_output(back);
    if (out.empty() && back.empty()) return;
    conn_feed(c, back, 0);
  }
}

void say(MemServer& server, std::string_view s) {
  server.s().write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void BM_EngineGet4k(benchmark::State& state) {
  // A GET whose route accepts a 4 KiB answer.
  const service::ApiRequest req{"GET", "api.test", "/v1/access/edges", {}, {}};
  auto c = ws_connect(engine::PlanFront{"api.test"}, service::route::kAccessEdges, std::nullopt,
                      shared(), req, 0)
               .value();
  MemServer server("api.test");
  const auto reply = [&](const std::string&) { say(server, answer_4k()); };
  exchange(c, server, reply);
  for (auto _ : state) {
    while (conn_next_event(c)) {
    }
    if (!conn_reuse(c, req, service::route::kAccessEdges, 0)) {
      state.SkipWithError("not reusable");
      break;
    }
    exchange(c, server, reply);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineGet4k);

// The same request and answer bytes through one TlsSession and the same server.
void BM_BareSessionGet4k(benchmark::State& state) {
  auto client = wire::TlsSession::create(shared().client, "api.test").value();
  MemServer server("api.test");
  handshake_with(*client, server);
  const std::string request = "GET /v1/access/edges HTTP/1.1\r\nhost: api.test\r\n\r\n";
  std::vector<uint8_t> plain(65536);
  for (auto _ : state) {
    (void)client->write({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    const auto out = client->take_output();
    server.s().feed(out.data(), out.size());
    benchmark::DoNotOptimize(server.s().read_all());
    say(server, answer_4k());
    std::vector<uint8_t> back;
    server.s().take_output(back);
    (void)client->feed(back);
    benchmark::DoNotOptimize(client->read(plain));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareSessionGet4k);

void BM_EngineTunnel1k(benchmark::State& state) {
  auto c = ws_connect(engine::PlanFront{"api.test"}, service::route::kSessionSocket, std::nullopt,
                      shared(), {"GET", "api.test", "/ws/s", {}, {}}, 0)
               .value();
  MemServer server("api.test");
  std::string request;
  exchange(c, server, [&](const std::string& got) {
    request += got;
    if (request.find("\r\n\r\n") != std::string::npos)
      say(server, answer_101(request_key(request)));
  });
  if (!tunnel_open(c)) state.SkipWithError("tunnel not open");
  const std::vector<uint8_t> message(1024, 0x42);
  const auto frame = server_frame(wire::ws_opcode::kBinary, std::string(1024, 'b'));
  for (auto _ : state) {
    (void)conn_send_message(c, message);
    exchange(c, server, [&](const std::string&) { server.s().write(frame.data(), frame.size()); });
    while (auto e = conn_next_event(c)) benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EngineTunnel1k);

void BM_BareSessionTunnel1k(benchmark::State& state) {
  auto client = wire::TlsSession::create(shared().client, "api.test").value();
  MemServer server("api.test");
  handshake_with(*client, server);
  const std::vector<uint8_t> message(1024 + 8, 0x42);  // a masked frame's size
  const auto frame = server_frame(wire::ws_opcode::kBinary, std::string(1024, 'b'));
  std::vector<uint8_t> plain(65536);
  for (auto _ : state) {
    (void)client->write(message);
    const auto out = client->take_output();
    server.s().feed(out.data(), out.size());
    benchmark::DoNotOptimize(server.s().read_all());
    server.s().write(frame.data(), frame.size());
    std::vector<uint8_t> back;
    server.s().take_output(back);
    (void)client->feed(back);
    benchmark::DoNotOptimize(client->read(plain));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BareSessionTunnel1k);

}  // namespace
