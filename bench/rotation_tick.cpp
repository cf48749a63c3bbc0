// zq-bench: device
// The device tick runs rotation_tick and the tunnel's update_timers for every peer every 250 ms,
// so their cost grows with the number of peers. This measures rotation_tick per peer (the
// observation, the step and the execution of no events) for a settled peer on a primary flow,
// beside update_timers per peer measured in the same run ("x_timers"), and reports the bytes of
// one rotation record.
#include "device/rotation/rotation_tick.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "device/device_tick.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/flows.h"
#include "rotation_bench.h"
#include "support/loopback.h"
#include "wall_per_call.h"

namespace {

using namespace zq;
using namespace zq::device;

double g_timers_ns = 0;

// A settled peer's device with the rotation ladder on and a 120 s interval.
struct Setup : zq::bench::RotationBenchPeer {
  Setup()
      : RotationBenchPeer("zqbtick0", [](RotationBenchPeer& b) {
          b.d->settings.port_rotation_interval_s = 120;
          b.d->settings.rotation_ladder = true;
        }) {}
};

// Draws nothing the step would act on: the settled peer's deadline lies far ahead.
class Zero final : public DialRandom {
 public:
  uint32_t next_u32() override { return 0; }
};

void BM_UpdateTimersPerPeer(benchmark::State& state) {
  Setup s;
  std::lock_guard g(s.peer->lock);
  std::array<uint8_t, 2048> out;
  BootTime now = BootTime::now();
  g_timers_ns = zq::bench::wall_per_call(state, [&] {
    now = now + std::chrono::milliseconds(250);
    benchmark::DoNotOptimize(run_tunnel_timers(*s.peer, out, now));
  });
}
BENCHMARK(BM_UpdateTimersPerPeer);

void BM_RotationTickPerPeer(benchmark::State& state) {
  Setup s;
  std::lock_guard g(s.peer->lock);
  auto f = open_flow_socket(
      *s.d, *s.peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), s.home_port), BootTime::now());
  if (!f) {
    state.SkipWithError("no flow socket");
    return;
  }
  s.peer->rotation.flows->primary = std::move(*f);
  Zero random;
  BootTime now = BootTime::now();
  MonoTime mono{now.ns};
  const double ns = zq::bench::wall_per_call(state, [&] {
    now = now + std::chrono::milliseconds(250);
    mono = mono + std::chrono::milliseconds(250);
    rotation_tick(*s.d, *s.peer, now, mono, kernel_io(), random);
  });
  if (g_timers_ns > 0) state.counters["x_timers"] = ns / g_timers_ns;
  state.counters["rotation_record_bytes"] = sizeof(RotationRecord);
}
BENCHMARK(BM_RotationTickPerPeer);

}  // namespace
