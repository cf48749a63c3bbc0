// zq-bench: device
// Simulated time for whole devices: two devices (the real listener, TUN read and tick handlers,
// tunnels and send path) exchange traffic over the simulated network of tests/support/sim_link.h
// with a 20 ms one-way delay. A's host sends one packet every `interval` of simulated time
// and B's answers each once it has heard from A, so handshakes, rekeys, keepalives, ledgers and
// idle stretches all run. The figure is the simulated seconds carried per wall second ("sim_s" as a
// rate), against a baseline of the same run with a packet every simulated second.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/log.h"
#include "support/device_peers.h"
#include "support/sim_link.h"

using namespace zq;
using namespace zq::device;
using namespace std::chrono_literals;
namespace sim = zq::device::testing;

namespace {

struct TwoDevices {
  sim::SimNet net{7};
  size_t a = 0, b = 0;
  TwoDevices() {
    a = net.add_device("zqbenchva0");
    b = net.add_device("zqbenchvb0");
    sim::LinkConfig c;
    c.delay = 20ms;
    net.set_link(a, b, c);
    sim::sim_key(net, a, 1);
    sim::sim_key(net, b, 2);
    sim::SimPeer to_b;
    to_b.key = 2;
    to_b.allowed = "10.0.0.2/32";
    to_b.endpoint = net.address(b);
    sim::sim_peer(net, a, to_b);
    sim::SimPeer to_a;
    to_a.key = 1;
    to_a.allowed = "10.0.0.1/32";
    sim::sim_peer(net, b, to_a);
  }
};

void run_devices(benchmark::State& state, sim::SimNanos interval) {
  const int64_t seconds = state.range(0);
  int64_t simulated = 0;
  uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<TwoDevices>();
    state.ResumeTiming();
    uint8_t mark = 0;
    while (pair->net.elapsed() < std::chrono::seconds(seconds)) {
      pair->net.send_from_host(pair->a, sim::ipv4_udp(0x0A000001, 0x0A000002, 1200, ++mark));
      // B answers once it has heard from A (before that it knows no endpoint).
      if (!pair->net.tun_written(pair->b).empty())
        pair->net.send_from_host(pair->b, sim::ipv4_udp(0x0A000002, 0x0A000001, 1200, mark));
      pair->net.run_for(interval);
    }
    simulated += seconds;
    delivered += pair->net.tun_written(pair->a).size() + pair->net.tun_written(pair->b).size();
    state.PauseTiming();
    pair.reset();
    state.ResumeTiming();
  }
  state.counters["sim_s"] =
      benchmark::Counter(static_cast<double>(simulated), benchmark::Counter::kIsRate);
  state.counters["packets"] =
      static_cast<double>(delivered) / static_cast<double>(state.iterations());
}

void BM_TwoDevicesPacketEverySecond(benchmark::State& state) { run_devices(state, 1s); }
void BM_TwoDevicesPacketEvery10ms(benchmark::State& state) { run_devices(state, 10ms); }

struct QuietLogs {
  QuietLogs() { zq::log::init(stderr, false, *zq::log::Filter::parse("error")); }
} quiet;

}  // namespace

BENCHMARK(BM_TwoDevicesPacketEverySecond)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoDevicesPacketEvery10ms)->Arg(60)->Unit(benchmark::kMillisecond);
