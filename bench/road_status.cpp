// zq-bench: uapi
// What the road list costs the readers of a peer with roads: `road_status_list` (the UAPI dump
// and the runtime's snapshot) and the adapter's probe tick (the carrier runtime's driver runs it
// per exit peer whenever the delay it returned has passed), each per call beside a
// ChaCha20-Poly1305 seal of one 1,420-byte packet in the same run ("x_seal"); and a UAPI "get"
// of 1,000 peers each with 8 roads beside the same 1,000 peers without roads, with the reply
// bytes of each and the bytes of one road set. The carrier driver's other per-peer calls,
// `adapter_road_snapshot` (with its tunnel reads) and a one-road
// `adapter_report_road_outcomes`, are shown in microseconds beside taking and releasing the
// read side and the peer lock alone ("x_lock").
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "device/peer_table.h"
#include "device/peers/peer.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"
#include "device/roads/road_io_adapter.h"
#include "device/roads/road_list.h"
#include "uapi/uapi_server.h"

namespace {

using namespace zq;
using namespace zq::device;
using Clock = std::chrono::steady_clock;
constexpr size_t kPacket = 1420;

double seal_ns() {
  static const double ns = [] {
    crypto::Key key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i + 1);
    const crypto::ChaChaPoly aead(key);
    std::vector<uint8_t> buf(kPacket + crypto::kAeadTag, 0x5A);
    const uint8_t header[16] = {4};
    constexpr int kRounds = 200000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto r = aead.seal(crypto::ChaChaPoly::counter_nonce(uint64_t(i)), header, buf, kPacket);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(buf.data());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  }();
  return ns;
}

std::vector<roads::HopEndpoint> eight_rows(int peer) {
  std::vector<roads::HopEndpoint> rows;
  for (int i = 0; i < 4; ++i)
    rows.push_back({roads::UdpWire{
        *SocketAddr::parse(fmt::format("10.{}.{}.{}:51820", peer >> 8, peer & 255, i + 1)),
        roads::EndpointSource::Explicit}});
  rows.push_back({roads::TcpWire{*SocketAddr::parse("192.0.2.1:443"), "pin"}});
  rows.push_back({roads::CdnWire{"wss://cdn.example/q"}});
  rows.push_back({roads::MeetWire{"https://meet.example/m", std::nullopt}});
  rows.push_back({roads::TransitWire{*SocketAddr::parse("192.0.2.9:7000")}});
  return rows;
}

crypto::Key key_of(int i) {
  crypto::Key k{};
  k[0] = uint8_t(i);
  k[1] = uint8_t(i >> 8);
  k[2] = 0x77;
  return k;
}

// A device with `n` peers, each with eight roads when `with_roads` is set.
std::shared_ptr<Device> device_with_peers(int n, bool with_roads) {
  auto d = std::make_shared<Device>("zqbrs0", DeviceConfig{});
  crypto::Key own{};
  own[0] = 9;
  (void)set_identity_key(*d, Identity::Session, Secret<32>(own), BootTime::now());
  for (int i = 0; i < n; ++i) {
    PeerSection s;
    s.public_key = key_of(i);
    s.endpoint = SocketAddr::parse(fmt::format("10.{}.{}.1:51820", i >> 8, i & 255));
    (void)update_peer(*d, s, BootTime::now(), WallTime::now());
    if (with_roads) {
      RoadIoAdapter adapter(*d, key_of(i), kernel_io());
      (void)adapter.attach_roads(eight_rows(i), {}, nullptr);
    }
  }
  return d;
}

void BM_RoadStatusList(benchmark::State& state) {
  auto d = device_with_peers(1, true);
  auto peer = find_peer(*d, Identity::Session, key_of(0));
  std::lock_guard g(peer->lock);
  const roads::RoadSet& s = *peer->roads;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto st = roads::road_status_list(s, roads::Nanos(std::chrono::seconds(10)));
    benchmark::DoNotOptimize(st);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / state.iterations();
  state.counters["x_seal"] = ns / seal_ns();
  state.counters["seal_ns"] = seal_ns();
}
BENCHMARK(BM_RoadStatusList);

void BM_AdapterProbeTick(benchmark::State& state) {
  auto d = device_with_peers(1, true);
  RoadIoAdapter adapter(*d, key_of(0), kernel_io());
  const auto start = Clock::now();
  for (auto _ : state) {
    auto next = adapter.adapter_probe_tick();
    benchmark::DoNotOptimize(next);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / state.iterations();
  state.counters["x_seal"] = ns / seal_ns();
  state.counters["seal_ns"] = seal_ns();
}
BENCHMARK(BM_AdapterProbeTick);

// The frame every adapter operation pays: the read side through the gate, the peer found by
// its key, the peer's lock.
double lock_frame_ns() {
  static const double ns = [] {
    auto d = device_with_peers(1, true);
    constexpr int kRounds = 200000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      ReadSide r(d->lock);
      auto peer = find_peer(*d, Identity::Session, key_of(0));
      std::lock_guard g(peer->lock);
      benchmark::DoNotOptimize(peer.get());
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  }();
  return ns;
}

template <typename Op>
void per_call_us(benchmark::State& state, Op&& op) {
  const auto start = Clock::now();
  for (auto _ : state) op();
  const double ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / state.iterations();
  state.counters["us"] = ns / 1000.0;
  state.counters["lock_us"] = lock_frame_ns() / 1000.0;
  state.counters["x_lock"] = ns / lock_frame_ns();
}

void BM_ReadSideAndPeerLock(benchmark::State& state) {
  auto d = device_with_peers(1, true);
  per_call_us(state, [&] {
    ReadSide r(d->lock);
    auto peer = find_peer(*d, Identity::Session, key_of(0));
    std::lock_guard g(peer->lock);
    benchmark::DoNotOptimize(peer.get());
  });
}
BENCHMARK(BM_ReadSideAndPeerLock);

void BM_AdapterRoadSnapshot(benchmark::State& state) {
  auto d = device_with_peers(1, true);
  RoadIoAdapter adapter(*d, key_of(0), kernel_io());
  per_call_us(state, [&] {
    auto snap = adapter.adapter_road_snapshot();
    benchmark::DoNotOptimize(snap);
  });
}
BENCHMARK(BM_AdapterRoadSnapshot);

// The tcp road (index 4) reported open on a loopback end, again and again: the scheduler's
// open handling and the drain each time.
void BM_AdapterReportOneOutcome(benchmark::State& state) {
  auto d = device_with_peers(1, true);
  RoadIoAdapter adapter(*d, key_of(0), kernel_io());
  const RoadOutcome outcome{4, SocketAddr::parse("127.0.0.1:40000")};
  per_call_us(state, [&] {
    adapter.adapter_report_road_outcomes(std::span<const RoadOutcome>(&outcome, 1));
  });
}
BENCHMARK(BM_AdapterReportOneOutcome);

// arg 0: 1,000 peers without roads; arg 1: the same peers each with 8 roads.
void BM_UapiGet1000Peers(benchmark::State& state) {
  const bool with_roads = state.range(0) != 0;
  auto d = device_with_peers(1000, with_roads);
  uapi::UapiServer server;
  std::string out;
  for (auto _ : state) {
    out.clear();
    ReadSide r(d->lock);
    server.write_get(*d, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(out.size());
  state.counters["road_set_bytes"] = static_cast<double>(sizeof(roads::RoadSet));
}
BENCHMARK(BM_UapiGet1000Peers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
