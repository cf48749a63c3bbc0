// zq-bench: engine_host
// Requests through the whole engine (request_blocking, the driver, a stream thread, the
// connector and TLS 1.3) to nginx on a namespace's loopback, by the build's own service names:
//   - "reuse": GET /healthz to a host whose connections nginx keeps, so the engine reuses one;
//   - "new_connection": the same to a host that closes after every answer (a TCP connection and
//     a full handshake per request).
// Each prints requests per second (items_per_second) with p50 and p99 latency in µs. A third
// case runs 16 requests at once and prints the resident memory each stream thread adds. Needs root
// (a network and mount namespace of its own): run bench/engine_requests, which prints the bare TLS
// handshake of bench_tls_client from the same run beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/record_ring.h"
#include "engine_host/connector.h"
#include "engine_host/dns_lanes_shared.h"
#include "engine_host/driver.h"
#include "engine_host/service_lab.h"

namespace {

using namespace zq;
using namespace zq::engine_host;
namespace lab_hosts = zq::engine_host::testing;

constexpr const char* kClosing = lab_hosts::kSess;  // nginx closes after every answer

// The lab, made once; its servers are stopped and its files removed when the program exits.
test_support::WireLab* lab() {
  struct Owned {
    std::unique_ptr<test_support::WireLab> lab;
    Owned() {
      if (::geteuid() != 0) return;
      lab = std::make_unique<test_support::WireLab>();
      lab->enter();
      if (!lab_hosts::start_service_hosts(*lab, {{lab_hosts::kApi, "60s"}, {kClosing, "0"}}))
        lab->leave();
    }
    ~Owned() {
      if (lab) lab->leave();
    }
  };
  static Owned owned;
  return owned.lab && !owned.lab->dir_.empty() ? owned.lab.get() : nullptr;
}

struct Engine {
  RecordRing ring;
  std::unique_ptr<DriverHandle> handle;

  explicit Engine(const test_support::WireLab& l) {
    engine::EngineState e =
        engine::engine_fresh(true, 42, WallTime::now().unix_ms(),
                             engine::EngineDeps{&ring, [](std::span<uint8_t>) { return true; }});
    auto connector = std::make_shared<HostConnector>(std::make_shared<ResolverState>(
        new_dns_lanes(engine::LaneSettings{}), [] { return WallTime::now().unix_ms(); }));
    handle = start_driver(
        std::move(e), wire::TlsTrust{wire::RootStore{l.anchors_}}, connector,
        [](const engine::EngineEvent&) {}, [](uint8_t, uint8_t, std::optional<engine::Bytes>) {});
    publish_start_events(*handle->driver);
  }
  ~Engine() { shutdown_driver(*handle); }

  // The first request, given 15 s: an engine that never dispatches is shut down, which answers
  // the waiting call.
  bool probe(const char* host) {
    auto first = std::async(std::launch::async, [&] { return get(host); });
    if (first.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
      shutdown_driver(*handle);
    return first.get();
  }

  bool get(const char* host) {
    const auto r = request_blocking(*handle, {"GET", host, "/healthz", {}, {}},
                                    WallTime::now().unix_ms() + 10'000);
    return r.outcome && r.outcome->status == 200;
  }
};

void Requests(benchmark::State& state, const char* host) {
  auto* l = lab();
  if (l == nullptr) return state.SkipWithError("needs root for a network namespace");
  Engine engine(*l);
  if (!engine.probe(host)) return state.SkipWithError("no answer to a first request");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!engine.get(host)) return state.SkipWithError("a request failed");
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK_CAPTURE(Requests, reuse, lab_hosts::kApi)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(Requests, new_connection, kClosing)->UseRealTime()->MinTime(2.0);

// Resident memory and threads of this process, from /proc/self/status.
std::pair<long, long> rss_kib_and_threads() {
  std::ifstream in("/proc/self/status");
  long rss = 0;
  long threads = 0;
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") in >> rss;
    if (key == "Threads:") in >> threads;
  }
  return {rss, threads};
}

// Sixteen requests at once: the most threads the engine had alive together (stream threads with
// their resolve and dial threads, sampled every millisecond, callers and sampler excluded) and
// the resident memory added by then, per thread.
void StreamThreadMemory(benchmark::State& state) {
  auto* l = lab();
  if (l == nullptr) return state.SkipWithError("needs root for a network namespace");
  Engine engine(*l);
  if (!engine.probe(lab_hosts::kApi)) return state.SkipWithError("no answer to a first request");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kCallers = 16;
  for (auto _ : state) {
    const auto base = rss_kib_and_threads();
    std::atomic<bool> done{false};
    std::pair<long, long> peak{0, 0};
    std::thread sampler([&] {
      while (!done.load()) {
        const auto now = rss_kib_and_threads();
        if (now.second > peak.second) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) callers.emplace_back([&] { engine.get(lab_hosts::kApi); });
    for (auto& t : callers) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // idle threads, if kept
    done = true;
    sampler.join();
    const long streams = std::max(peak.second - base.second - kCallers - 1, 1L);
    state.counters["stream_threads"] = static_cast<double>(streams);
    state.counters["rss_kib_per_thread"] =
        static_cast<double>(std::max(peak.first - base.first, 0L)) / static_cast<double>(streams);
  }
}
BENCHMARK(StreamThreadMemory)->Iterations(1)->UseRealTime();

}  // namespace
