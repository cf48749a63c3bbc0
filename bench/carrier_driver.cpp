// zq-bench: carrier
// The carrier driver's per-tick and per-outcome work: `driver_tick` (the path watch: the
// adapter's road snapshot, the post-quantum watch, the dead-time counters, the classification
// and the place sample) for an exit peer with eight roads, in microseconds beside the bare
// snapshot call it makes ("x_snapshot"); and `note_road_outcome` in nanoseconds, once filing a
// new outcome into a road outcome ring every call and once finding the outcome already filed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "carrier/driver_adapter.h"
#include "carrier/path_watch.h"
#include "carrier/road_outcomes.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"

namespace {

using namespace zq;
using namespace zq::carrier;
namespace rd = zq::device::roads;
using Clock = std::chrono::steady_clock;

std::vector<rd::HopEndpoint> eight_rows() {
  std::vector<rd::HopEndpoint> rows;
  for (int i = 0; i < 5; ++i)
    rows.push_back(
        {rd::UdpWire{*SocketAddr::parse("192.0.2." + std::to_string(i + 1) + ":51820")}});
  rows.push_back({rd::TcpWire{*SocketAddr::parse("192.0.2.20:443"), "pin"}});
  rows.push_back({rd::CdnWire{"wss://cdn.example/q"}});
  rows.push_back({rd::TransitWire{*SocketAddr::parse("192.0.2.9:7000")}});
  return rows;
}

struct ExitPeer {
  ExitPeer() {
    crypto::Key own{};
    own[0] = 9;
    (void)device::set_identity_key(*device, device::Identity::Session, Secret<32>(own),
                                   BootTime::now());
    key[0] = 0x42;
    device::PeerSection s;
    s.public_key = key;
    s.endpoint = SocketAddr::parse("192.0.2.1:51820");
    (void)device::update_peer(*device, s, BootTime::now(), WallTime::now());
    adapter = std::make_shared<DeviceRoadAdapter>(device, key, device::kernel_io());
    (void)adapter->road_io().attach_roads(rows, {}, nullptr);
  }
  std::shared_ptr<device::Device> device =
      std::make_shared<device::Device>("zc2bench0", device::DeviceConfig{});
  crypto::Key key{};
  std::vector<rd::HopEndpoint> rows = eight_rows();
  std::shared_ptr<DeviceRoadAdapter> adapter;
};

double snapshot_ns(DriverAdapter& a) {
  constexpr int kCalls = 20000;
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto s = a.road_snapshot();
    benchmark::DoNotOptimize(s);
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCalls;
}

void report_ns(benchmark::State& state, Clock::time_point start, const char* name) {
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters[name] = name[0] == 'u' ? ns / 1000.0 : ns;
}

void BM_AdapterSnapshot8Roads(benchmark::State& state) {
  ExitPeer p;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto s = p.adapter->road_snapshot();
    benchmark::DoNotOptimize(s);
  }
  report_ns(state, start, "us");
}
BENCHMARK(BM_AdapterSnapshot8Roads);

void BM_DriverTick8Roads(benchmark::State& state) {
  ExitPeer p;
  PathWatch w;
  PersistPlaceSample place = [](uint64_t s) { benchmark::DoNotOptimize(s); };
  WatchInputs in;
  in.snapshot = [&p] { return p.adapter->road_snapshot(); };
  in.endpoints = p.rows;
  in.persist_place_sample = &place;
  std::chrono::nanoseconds elapsed{0};
  const auto start = Clock::now();
  for (auto _ : state) {
    elapsed += std::chrono::seconds(1);  // every call runs the whole watch
    driver_tick(w, in, elapsed, false);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  const double snap = snapshot_ns(*p.adapter);
  state.counters["us"] = ns / 1000.0;
  state.counters["snapshot_us"] = snap / 1000.0;
  state.counters["x_snapshot"] = ns / snap;
}
BENCHMARK(BM_DriverTick8Roads);

// arg 0: a new outcome every call (filed and pushed); arg 1: the same outcome (found filed).
void BM_NoteRoadOutcome(benchmark::State& state) {
  const bool repeat = state.range(0) != 0;
  const auto rows = eight_rows();
  RecordRing ring;
  SeenOutcomes seen;
  seen.enabled = true;
  seen.sink = ring_sink(ring);
  uint8_t outcome = 4;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!repeat) outcome = outcome == 4 ? 5 : 4;
    note_road_outcome(seen, rows, 0x1234, 5, outcome_code(outcome, 0), 0, 1'800'000'000'000);
  }
  report_ns(state, start, "ns");
  if (record_ring_total(ring) == 0) state.SkipWithError("nothing was filed");
}
BENCHMARK(BM_NoteRoadOutcome)->Arg(0)->Arg(1);

}  // namespace
