// zq-bench: device
// rotation_execute runs under the peer's lock for every datagram (or batch) sent to a peer
// without roads, so its cost rides on every packet. This measures it per call for a peer
// without flows (the default socket: a map lookup for the listener the peer last spoke on) and
// for a peer with a primary flow, beside plan_send for a peer without a rotation record
// measured in the same run ("x_plain"), and reports the bytes of one flow record.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "device/datapath/send_path.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/rotation/flows.h"
#include "device/rotation/rotation_execute.h"
#include "rotation_bench.h"
#include "support/loopback.h"
#include "wall_per_call.h"

namespace {

using namespace zq;
using namespace zq::device;

double g_plain_ns = 0;

// The peer last spoke on the main listener, which the device knows as a local address.
struct SendChoiceSetup : zq::bench::RotationBenchPeer {
  SendChoiceSetup()
      : RotationBenchPeer("zqbrot0", [](RotationBenchPeer& b) {
          b.d->udp.local_addresses[SocketAddr::v4(*IpAddress::parse("127.0.0.1"), b.main_port)] =
              LocalAddressKind{0, 0};
        }) {
    std::lock_guard g(peer->lock);
    peer->paths.last_local = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), main_port);
  }
};

void BM_ChooseSendPathWithoutRotation(benchmark::State& state) {
  SendChoiceSetup s;
  std::lock_guard g(s.peer->lock);
  SendRequest req;
  req.cls = DatagramClass::BatchData;
  req.count = 64;
  const BootTime now = BootTime::now();
  g_plain_ns = zq::bench::wall_per_call(
      state, [&] { return plan_send(*s.d, *s.peer, req, kernel_io(), now).target; });
}
BENCHMARK(BM_ChooseSendPathWithoutRotation);

void run_execute(benchmark::State& state, bool with_flow) {
  SendChoiceSetup s;
  std::lock_guard g(s.peer->lock);
  RotationRecord rec;
  rec.home_port = s.home_port;
  s.peer->rotation.record = rec;
  if (with_flow) {
    auto f = open_flow_socket(*s.d, *s.peer, s.endpoint, BootTime::now());
    if (!f) {
      state.SkipWithError("no flow socket");
      return;
    }
    s.peer->rotation.flows->primary = std::move(*f);
  }
  SystemDialRandom random;
  const BootTime now = BootTime::now();
  const double ns = zq::bench::wall_per_call(state, [&] {
    return rotation_execute(*s.d, *s.peer, RotationClass::Data, s.endpoint, kernel_io(), now,
                            random);
  });
  if (g_plain_ns > 0) state.counters["x_plain"] = ns / g_plain_ns;
  state.counters["flow_record_bytes"] = sizeof(FlowRecord);
}

void BM_RotationExecuteWithoutFlows(benchmark::State& state) { run_execute(state, false); }
BENCHMARK(BM_RotationExecuteWithoutFlows);

void BM_RotationExecutePrimaryFlow(benchmark::State& state) { run_execute(state, true); }
BENCHMARK(BM_RotationExecutePrimaryFlow);

}  // namespace
