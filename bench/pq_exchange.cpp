// zq-bench: tunnel
// One whole post-quantum exchange between two in-process tunnels ("require" and "respond"):
// the control-key handshake, the encapsulation key and the answer in fragments, the handshake
// redone with the next key and its keepalive. Reports the wall time of the whole run and the
// bytes it puts on the wire, against a plain handshake measured in the same run as baseline
// (counters "wire_bytes" and "bytes_added" per exchange).
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

#include "base/log.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_test_util.h"

using namespace zq;
using namespace zq::tunnel;

namespace {

RandomFill seeded(uint64_t seed) { return tunnel::testing::seeded_random(seed); }
Secret<32> fixed_key(uint8_t seed) { return tunnel::testing::key_pair(seed).priv; }

std::unique_ptr<Tunnel> make(uint8_t own, uint8_t peer, uint32_t index, PqMode mode, BootTime now,
                             uint64_t seed) {
  TunnelConfig c;
  c.static_private = fixed_key(own);
  c.peer_public = noise::public_key_of(fixed_key(peer));
  c.local_index = index << 8;
  c.obfuscation = mode == PqMode::Off ? ObfuscationMode::Off : ObfuscationMode::Auto;
  c.now = now;
  auto t = std::make_unique<Tunnel>(c, seeded(seed));
  t->set_pq_mode(mode);
  return t;
}

// Runs the two tunnels until `done` holds: A starts with a forced initiation, every message is
// delivered at once, queues are drained and both tunnels step every 250 ms. Returns the wire
// bytes of every message sent.
template <typename Done>
uint64_t exchange_until(Tunnel& a, Tunnel& b, BootTime& now, Done done) {
  std::deque<std::pair<bool, std::vector<uint8_t>>> wire;  // (to b, bytes)
  std::vector<uint8_t> out(4096);
  uint64_t bytes = 0;
  auto push = [&](bool to_b, const TunnelResult& r) {
    if (!r.is_send()) return;
    bytes += r.data.size();
    wire.emplace_back(to_b, std::vector<uint8_t>(r.data.begin(), r.data.end()));
  };
  push(true, a.send_handshake_initiation(out, now, {.force = true}));
  for (int step = 0; step < 200 && !done(); ++step) {
    while (!wire.empty()) {
      auto [to_b, msg] = std::move(wire.front());
      wire.pop_front();
      now = now + std::chrono::microseconds(100);
      Tunnel& t = to_b ? b : a;
      auto r = t.receive(msg, out, false, now);
      push(!to_b, r);
      if (r.is_error()) continue;
      for (int i = 0; i < 16; ++i) {
        auto q = t.send_queued_packet(out, now);
        if (!q.is_send()) break;
        push(!to_b, q);
      }
    }
    if (done()) break;
    now = now + std::chrono::milliseconds(250);
    push(true, a.update_timers(out, now));
    push(false, b.update_timers(out, now));
  }
  return bytes;
}

void BM_PlainHandshake(benchmark::State& state) {
  BootTime now = BootTime::from_s(1000);
  uint64_t bytes = 0;
  uint64_t seed = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = make(1, 2, 1, PqMode::Off, now, ++seed);
    auto b = make(2, 1, 2, PqMode::Off, now, ++seed);
    state.ResumeTiming();
    bytes = exchange_until(*a, *b, now, [&] { return b->current_session() != nullptr; });
  }
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}

void BM_FullExchange(benchmark::State& state) {
  BootTime now = BootTime::from_s(1000);
  // Baseline in the same run: the plain handshake's bytes.
  uint64_t plain = 0;
  {
    auto a = make(1, 2, 1, PqMode::Off, now, 3);
    auto b = make(2, 1, 2, PqMode::Off, now, 4);
    plain = exchange_until(*a, *b, now, [&] { return b->current_session() != nullptr; });
  }
  uint64_t bytes = 0;
  uint64_t seed = 100;
  bool agreed = true;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = make(1, 2, 1, PqMode::Require, now, ++seed);
    auto b = make(2, 1, 2, PqMode::Respond, now, ++seed);
    state.ResumeTiming();
    bytes = exchange_until(*a, *b, now, [&] {
      auto s = b->current_session();
      return a->pq().state() == PqExchange::State::On && s && s->pq_marker() == 2;
    });
    agreed = agreed && a->pq().state() == PqExchange::State::On;
  }
  if (!agreed) state.SkipWithError("the exchange did not complete");
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.counters["bytes_added"] = static_cast<double>(bytes - plain);
  state.counters["bytes_ratio"] =
      plain ? static_cast<double>(bytes) / static_cast<double>(plain) : 0;
}

BENCHMARK(BM_PlainHandshake)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  zq::log::init(stderr, false, *zq::log::Filter::parse("error"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
