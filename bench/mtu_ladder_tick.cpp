// zq-bench: device
// The MTU ladder's share of the 250 ms tick runs for every peer on every tick, running or not.
// This measures it per peer for a peer that never asked for a run (the common case: only the
// frame-size limit is refreshed) and for a peer whose run is between two probes, beside the
// tunnel's own update_timers per peer measured in the same run ("x_update_timers"), and reports
// the bytes of one MtuLadder, which every peer carries.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "device/datapath/mtu_ladder_run.h"
#include "device/io/batched_send.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "support/loopback.h"
#include "tunnel/trailer.h"
#include "tunnel/tunnel_test_util.h"
#include "wall_per_call.h"

namespace {

using namespace zq;
using namespace zq::device;
using namespace std::chrono_literals;

double g_timers_ns = 0;

struct Setup {
  std::shared_ptr<Device> d = std::make_shared<Device>("zqbladder0", DeviceConfig{});
  std::shared_ptr<Peer> peer;
  tunnel::testing::TunnelPair pair;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(9'281);
  int far_fd = -1;

  Setup() : pair(options(), options()) {
    uint16_t port = 0;
    d->udp.listener_v4 = UniqueFd(zq::testing::udp_loopback(port));
    far_fd = zq::testing::udp_loopback(port);
    d->mtu->store(1420);
    set_identity_key(*d, Identity::Session, zq::testing::private_key(1), BootTime::now());
    PeerSection section;
    section.public_key = zq::testing::public_key(2);
    update_peer(*d, section, BootTime::now(), WallTime::now());
    peer = find_peer(*d, Identity::Session, zq::testing::public_key(2));
    pair.b->set_rotation_bits(tunnel::caps::kRotationReady);
    pair.handshake(*pair.a, *pair.b);
    std::lock_guard g(peer->lock);
    peer->tunnel = std::move(pair.a);
    set_endpoint(*peer, SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port), pair.now);
  }
  ~Setup() {
    ::close(far_fd);
    d->udp.listener_v4.reset();
  }
  static tunnel::testing::Options options() {
    tunnel::testing::Options o;
    o.obfuscation = tunnel::ObfuscationMode::Auto;
    return o;
  }
};

void BM_UpdateTimersPerPeer(benchmark::State& state) {
  Setup s;
  std::lock_guard g(s.peer->lock);
  const BootTime now = s.pair.now + 1s;
  g_timers_ns = zq::bench::wall_per_call(
      state, [&] { benchmark::DoNotOptimize(s.peer->tunnel->update_timers(s.scratch, now)); });
}
BENCHMARK(BM_UpdateTimersPerPeer);

void run(benchmark::State& state, bool running) {
  Setup s;
  std::lock_guard g(s.peer->lock);
  BootTime now = s.pair.now;
  if (running) {
    build_mtu_ladder(s.peer->mtu.ladder, 1420);
    // The first probe has left; every measured tick falls before the next one is due.
    tick_mtu_ladder(*s.d, *s.peer, s.scratch, now, kernel_io());
    now = now + 100ms;
  }
  const double ns = zq::bench::wall_per_call(
      state, [&] { tick_mtu_ladder(*s.d, *s.peer, s.scratch, now, kernel_io()); });
  if (g_timers_ns > 0) state.counters["x_update_timers"] = ns / g_timers_ns;
  state.counters["mtu_ladder_bytes"] = sizeof(MtuLadder);
}

void BM_MtuLadderTickNoRun(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_MtuLadderTickNoRun);

void BM_MtuLadderTickRunning(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_MtuLadderTickRunning);

}  // namespace
