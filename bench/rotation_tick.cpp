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

#include "device/device.h"
#include "device/device_tick.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/rotation/flows.h"
#include "support/loopback.h"
#include "wall_per_call.h"

namespace {

using namespace zq;
using namespace zq::device;

double g_timers_ns = 0;

struct Setup {
  std::shared_ptr<Device> d = std::make_shared<Device>("zqbtick0", DeviceConfig{});
  std::shared_ptr<Peer> peer;
  uint16_t main_port = 0;
  uint16_t home_port = 0;
  int home_fd = -1;

  Setup() {
    d->queues.shared.poll = *EventPoll::create();
    d->udp.listener_v4 = UniqueFd(zq::testing::udp_loopback(main_port));
    d->settings.port_rotation_interval_s = 120;
    d->settings.rotation_ladder = true;
    set_identity_key(*d, Identity::Session, zq::testing::private_key(2), BootTime::now());
    PeerSection section;
    section.public_key = zq::testing::public_key(1);
    update_peer(*d, section, BootTime::now(), WallTime::now());
    peer = find_peer(*d, Identity::Session, zq::testing::public_key(1));
    home_fd = zq::testing::udp_loopback(home_port);
    std::lock_guard g(peer->lock);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), home_port), BootTime::now());
  }
  ~Setup() {
    std::lock_guard g(peer->lock);
    if (peer->flows) close_flow_sockets(*peer->flows, BootTime::now());
    ::close(home_fd);
    d->udp.listener_v4.reset();
  }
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
  s.peer->flows->primary = std::move(*f);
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
