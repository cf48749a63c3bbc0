// zq-bench: engine_host
// Costs of the control-plane engine's core paths, each beside a baseline measured in the same
// run:
// - engine_handle with a Tick on an idle engine, beside an empty out-of-line call;
// - a refused request_blocking round trip through a running driver (one engine step, the event
//   copied to the callback thread, the reply found on the first look), beside a bare mutex and
//   condition-variable hand-off between two threads;
// - a push into the road outcome ring, and a read of 256 records, per record.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/record_ring.h"
#include "engine/engine.h"
#include "engine_host/driver.h"

namespace {

using namespace zq;
using namespace zq::engine;

constexpr int64_t kNow = 1'800'000'000'000;

EngineState idle_engine(RecordRing& ring) {
  return engine_fresh(true, 42, kNow, EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
}

__attribute__((noinline)) void empty_call(int64_t* x) { benchmark::DoNotOptimize(x); }

void BM_EmptyCall(benchmark::State& state) {
  int64_t x = 0;
  for (auto _ : state) empty_call(&x);
}
BENCHMARK(BM_EmptyCall);

void BM_EngineHandleTick(benchmark::State& state) {
  RecordRing ring;
  EngineState engine = idle_engine(ring);
  int64_t now = kNow;
  for (auto _ : state) {
    engine_handle(engine, input::Tick{}, ++now);
    benchmark::DoNotOptimize(engine.actions.size());
  }
}
BENCHMARK(BM_EngineHandleTick);

// One thread hands a token to another and waits for it back: the least a blocking call that
// crosses threads could cost.
void BM_MutexCvHandoff(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t sent = 0, answered = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || sent != answered; });
      if (stop) return;
      answered = sent;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mu);
    ++sent;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == sent; });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_all();
  peer.join();
}
BENCHMARK(BM_MutexCvHandoff)->Unit(benchmark::kMicrosecond)->UseRealTime();

class NoConnector : public engine_host::WiredConnector {
 public:
  engine_host::ConnectResult connect(const engine_host::ConnectTarget&, int64_t,
                                     const std::atomic<bool>&) override {
    return tl::unexpected(FailureCode::ResolveFailed);
  }
  void on_host_event(const HostEvent&) override {}
  void set_snapshot(engine_host::ResolverSnapshot) override {}
  void note_answer(std::string_view, const SocketAddr&, bool) override {}
};

void BM_RefusedRequestBlocking(benchmark::State& state) {
  RecordRing ring;
  auto handle = engine_host::start_driver(
      idle_engine(ring), wire::DefaultRoots{}, std::make_shared<NoConnector>(),
      [](const EngineEvent&) {}, [](uint8_t, uint8_t, std::optional<Bytes>) {});
  const service::ApiRequest request{"GET", "api.test", "/v1/x", {}, {}};
  for (auto _ : state) {
    handle->next_request_id = kEngineRequestIdBit | 1;
    benchmark::DoNotOptimize(engine_host::request_blocking(*handle, request, kNow));
  }
  engine_host::shutdown_driver(*handle);
}
BENCHMARK(BM_RefusedRequestBlocking)->Unit(benchmark::kMicrosecond)->UseRealTime();

RoadOutcomeRecord record(uint64_t n) {
  RoadOutcomeRecord r;
  r.target = TargetFront{"front-a"};
  r.time = n;
  r.origin = kOriginEngine;
  r.road = 7;
  return r;
}

void BM_RingPush(benchmark::State& state) {
  RecordRing ring;
  uint64_t n = 0;
  for (auto _ : state) record_ring_push(ring, record(n++));
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RingPush);

void BM_RingReadSince256(benchmark::State& state) {
  RecordRing ring;
  for (uint64_t i = 0; i < kRecordRingCapacity; ++i) record_ring_push(ring, record(i));
  uint64_t sum = 0;
  for (auto _ : state) {
    uint64_t cursor = 0;
    record_ring_read_since(ring, cursor, [&](const RoadOutcomeRecord& r) { sum += r.time; });
  }
  benchmark::DoNotOptimize(sum);
  // Seconds per record read.
  state.counters["per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRecordRingCapacity),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RingReadSince256);

}  // namespace
