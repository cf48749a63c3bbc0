// zq-bench: wire
// What the wire connection's layers cost in memory, with OpenSSL servers over memory BIOs:
// plaintext through the direct layout and through the proxy layout (TLS inside TLS), beside one
// bare TlsSession feeding the same server, so the connection's own overhead reads as the ratio
// (each figure includes the server's decryption).
// Last, the heap one freshly dialled connection holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "wire/wire_rig.h"

namespace {

using namespace zq::wire;
using namespace zq::wire::test;

constexpr size_t kChunk = 16384;

SharedTlsClientConfig any_server() {
  static const auto cfg = accept_any_config(std::make_shared<AcceptAnyVerifier>());
  return cfg;
}

void rates(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  state.counters["cpu_ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChunk),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareSession(benchmark::State& state) {
  auto client = TlsSession::create(any_server(), "bench.test").value();
  MemServer server("bench.test");
  handshake_with(*client, server);
  const std::vector<uint8_t> chunk(kChunk, 0x42);
  std::vector<uint8_t> wire;
  for (auto _ : state) {
    (void)client->write(chunk);
    wire = client->take_output();
    server.s().feed(wire.data(), wire.size());
    benchmark::DoNotOptimize(server.s().read_all());
  }
  rates(state);
}
BENCHMARK(BM_BareSession);

void BM_DirectLayout(benchmark::State& state) {
  const auto first = any_server();
  WireDial d;
  d.first_name = "bench.test";
  auto c = wire_dial(d, WireConfigs{first, nullptr, nullptr}, 0).value();
  MemServer server("bench.test");
  for (int i = 0; i < 8; ++i) {
    const auto out = wire_take_output(c);
    server.s().feed(out.data(), out.size());
    std::vector<uint8_t> back;
    server.s().take_output(back);
    wire_feed(c, back);
  }
  if (!wire_ready(c)) state.SkipWithError("not ready");
  const std::vector<uint8_t> chunk(kChunk, 0x42);
  for (auto _ : state) {
    wire_send(c, chunk);
    const auto out = wire_take_output(c);
    server.s().feed(out.data(), out.size());
    benchmark::DoNotOptimize(server.s().read_all());
  }
  rates(state);
}
BENCHMARK(BM_DirectLayout);

void BM_ProxyLayout(benchmark::State& state) {
  const auto first = any_server();
  const auto target = any_server();
  WireDial d;
  d.connect_target = "target.test:443";
  d.first_name = "proxy.test";
  d.target_name = "target.test";
  auto c = wire_dial(d, WireConfigs{first, nullptr, target}, 0).value();
  ProxyRig rig;
  run(c, rig);
  if (!wire_ready(c)) state.SkipWithError("not ready");
  const std::vector<uint8_t> chunk(kChunk, 0x42);
  for (auto _ : state) {
    wire_send(c, chunk);
    const auto out = wire_take_output(c);
    rig.proxy.s().feed(out.data(), out.size());
    const std::string inner = rig.proxy.s().read_all();
    rig.target.s().feed(reinterpret_cast<const uint8_t*>(inner.data()), inner.size());
    benchmark::DoNotOptimize(rig.target.s().read_all());
  }
  rates(state);
}
BENCHMARK(BM_ProxyLayout);

long heap_in_use() { return static_cast<long>(mallinfo2().uordblks); }

// Heap held per connection right after dialing (its session and first flight included), beside
// a bare session; 64 of each are held at once so the figure is an average.
void BM_HeapPerConnection(benchmark::State& state) {
  const auto first = any_server();
  double bare = 0, conn = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TlsSession>> sessions;
    long before = heap_in_use();
    for (int i = 0; i < 64; ++i)
      sessions.push_back(TlsSession::create(first, "bench.test").value());
    bare = static_cast<double>(heap_in_use() - before) / 64;
    std::vector<WireConn> conns;
    conns.reserve(64);
    before = heap_in_use();
    WireDial d;
    d.first_name = "bench.test";
    for (int i = 0; i < 64; ++i)
      conns.push_back(wire_dial(d, {first, nullptr, nullptr}, 0).value());
    conn = static_cast<double>(heap_in_use() - before) / 64;
  }
  state.counters["bare_session_heap_bytes"] = bare;
  state.counters["connection_heap_bytes"] = conn;
}
BENCHMARK(BM_HeapPerConnection)->Iterations(3);

}  // namespace
