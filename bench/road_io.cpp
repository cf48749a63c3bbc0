// zq-bench: device
// The road set's I/O half per packet and per tick: `account_road_datagram` (what the receive
// path runs for every authenticated datagram of a peer with roads) followed by a drain that finds
// nothing to do, and one `probe_tick` (what the device's 250 ms tick runs for every such peer),
// each with 8 roads in steady state, beside a ChaCha20-Poly1305 seal of one 1,420-byte packet
// measured in the same run. Each road benchmark reports its time as a ratio to that seal
// ("x_seal") and its allocations per operation ("allocs", goal 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "crypto/crypto.h"
#include "device/roads/road_accounting.h"
#include "device/roads/road_drain.h"
#include "device/roads/road_probe.h"
#include "device/roads/road_search.h"
#include "device/roads/road_signals.h"
#include "support/road_events.h"
#include "support/road_specs.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
void* (*volatile g_malloc)(std::size_t) = std::malloc;
void (*volatile g_free)(void*) = std::free;
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = g_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { g_free(p); }
void operator delete(void* p, std::size_t) noexcept { g_free(p); }

namespace {

using namespace zq::device::roads;
namespace t = zq::device::testing;
using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 1420;

double seal_ns() {
  static const double ns = [] {
    zq::crypto::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i + 1);
    const zq::crypto::ChaChaPoly aead(key);
    std::vector<uint8_t> buf(kPacket + zq::crypto::kAeadTag, 0x5A);
    const uint8_t header[16] = {4};
    constexpr int kRounds = 200000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto r = aead.seal(zq::crypto::ChaChaPoly::counter_nonce(uint64_t(i)), header, buf, kPacket);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(buf.data());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  }();
  return ns;
}

// Eight roads, road 0 current with a measured round trip and confirmed data.
RoadSet steady_set() {
  std::vector<RoadSpec> specs = {
      t::udp4_road(1),
      t::udp6_road(1),
      t::tcp_road(2),
      t::carrier_road(RoadKind::Transit, 40001),
      t::carrier_road(RoadKind::Cdn, 40002),
      t::carrier_road(RoadKind::Meet, 40003),
      t::udp4_road(3, 0, true),
      t::tcp_road(4),
  };
  RoadSetOptions o;
  o.challenge_capable = true;
  o.seed = 1;
  RoadSet s = create_road_set(specs, o);
  on_road_opened(s, Nanos{0}, 0);
  s.road(0).last_tx = t::ms(1);
  s.last_activity = t::ms(1);
  s.handshake_rtt = t::ms(20);
  on_road_signal(s, t::ms(21), 0, RoadSignal::Handshake);
  on_road_signal(s, t::ms(22), 0, RoadSignal::Confirmed);
  s.actions.clear();
  s.retry_at = Nanos::max();
  return s;
}

void report(benchmark::State& state, Clock::time_point start, uint64_t allocs) {
  const double per_op = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                        double(state.iterations());
  state.counters["x_seal"] = per_op / seal_ns();
  state.counters["allocs"] = double(allocs) / double(state.iterations());
}

void ChaChaPolySeal1420(benchmark::State& state) {
  zq::crypto::Key key{};
  const zq::crypto::ChaChaPoly aead(key);
  std::vector<uint8_t> buf(kPacket + zq::crypto::kAeadTag, 0x5A);
  const uint8_t header[16] = {4};
  uint64_t counter = 0;
  for (auto _ : state) {
    auto r = aead.seal(zq::crypto::ChaChaPoly::counter_nonce(counter++), header, buf, kPacket);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPacket));
}

void OnRoadDatagramEmptyDrain(benchmark::State& state) {
  RoadSet s = steady_set();
  t::FakeRoadIo io;
  DatagramFacts f;
  f.source = s.road(0).address;
  f.signal = RoadSignal::Confirmed;
  Nanos now = t::ms(30);
  seal_ns();
  const uint64_t before = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    now += std::chrono::microseconds(100);
    Road& r = s.road(0);
    r.last_tx = now;
    if (!r.pending_since) r.pending_since = now;
    s.last_activity = now;
    account_road_datagram(s, now + std::chrono::microseconds(50), f, "peer(bench)");
    s.actions.clear();
    drain_road_actions(s, io);
    benchmark::DoNotOptimize(s);
  }
  report(state, start, g_allocations.load() - before);
  if (s.current != 0 || s.failover) state.SkipWithError("the steady state was left");
}

void ProbeTick8Roads(benchmark::State& state) {
  RoadSet s = steady_set();
  t::FakeRoadIo io;
  io.at = t::ms(30);
  seal_ns();
  const uint64_t before = g_allocations.load();
  const auto start = Clock::now();
  for (auto _ : state) {
    io.at += std::chrono::milliseconds(250);
    // Data keeps coming back on the current road, as on a working road.
    s.road(0).last_confirmed = s.road(0).last_traffic = io.at;
    s.road(0).pending_since.reset();
    s.last_activity = io.at;
    auto d = probe_tick(&s, io);
    benchmark::DoNotOptimize(d);
    io.sent.clear();
  }
  report(state, start, g_allocations.load() - before);
  if (s.current != 0) state.SkipWithError("the steady state was left");
}

BENCHMARK(ChaChaPolySeal1420);
BENCHMARK(OnRoadDatagramEmptyDrain);
BENCHMARK(ProbeTick8Roads);

}  // namespace
