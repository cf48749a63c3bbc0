// zq-bench: device
// Choosing a dial port runs once per dial, under the peer's lock, so it must stay cheap even when
// the draws keep hitting refused ports and the chooser falls back to its scan. This measures
// `choose_dial_port` per call over the default ranges with a full bad list (random mode and the
// stall-after-settling mode), the worst case of a set where only one port is allowed (16 refused
// draws and a scan), and the dial memory's read and write of a full text, beside the system
// random source's own cost per 32-bit draw measured in the same run ("x_random").
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/xorshift.h"
#include "device/rotation/dial_memory.h"
#include "device/rotation/dial_ports.h"

namespace {

using namespace zq::device;
constexpr uint32_t kToday = 20'000;

class Xorshift final : public DialRandom {
 public:
  uint32_t next_u32() override { return static_cast<uint32_t>(zq::xorshift_next(state_) >> 32); }

 private:
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

double g_random_ns = 0;

void BM_SystemRandomDraw(benchmark::State& state) {
  SystemDialRandom rnd;
  for (auto _ : state) benchmark::DoNotOptimize(rnd.next_u32());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100'000; ++i) benchmark::DoNotOptimize(rnd.next_u32());
  g_random_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      100'000;
}
BENCHMARK(BM_SystemRandomDraw);

DialMemory full_memory() {
  DialMemory m;
  for (uint16_t i = 0; i < 6; ++i) add_bad_entry(m, static_cast<uint16_t>(10'000 + i), kToday + 1);
  record_good_port(m, 443, kToday, kToday);
  record_good_port(m, 25'001, kToday, kToday);
  return m;
}

void report(benchmark::State& state, double ns_per_call) {
  if (g_random_ns > 0) state.counters["x_random"] = ns_per_call / g_random_ns;
}

void run_mode(benchmark::State& state, const zq::tunnel::PortSet& set, DialMode mode,
              std::optional<uint16_t> in_use) {
  const DialMemory mem = full_memory();
  const DialContext ctx{&set, &mem, kToday, 51820, in_use, std::nullopt};
  Xorshift rnd;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(choose_dial_port(ctx, mode, rnd));
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  report(state, ns / static_cast<double>(state.iterations()));
}

void BM_ChooseDialPortRandom(benchmark::State& state) {
  run_mode(state, default_dial_ports(), DialMode::Deadline, std::nullopt);
}
BENCHMARK(BM_ChooseDialPortRandom);

void BM_ChooseDialPortStallSettled(benchmark::State& state) {
  run_mode(state, default_dial_ports(), DialMode::StallSettled, uint16_t{25'001});
}
BENCHMARK(BM_ChooseDialPortStallSettled);

void BM_ChooseDialPortOneAllowedOfMany(benchmark::State& state) {
  // Only 60000 passes the filter: sixteen refused draws and a scan each time, the worst case.
  static const auto set = *zq::tunnel::parse_port_set("1-1023, 51820, 60000");
  run_mode(state, set, DialMode::Deadline, std::nullopt);
}
BENCHMARK(BM_ChooseDialPortOneAllowedOfMany);

void BM_DialMemoryReadWrite(benchmark::State& state) {
  const std::string text = write_dial_memory(full_memory(), kToday);
  for (auto _ : state) {
    const DialMemory m = parse_dial_memory(text, kToday);
    benchmark::DoNotOptimize(write_dial_memory(m, kToday));
  }
  state.counters["memory_bytes"] = sizeof(DialMemory);
}
BENCHMARK(BM_DialMemoryReadWrite);

}  // namespace
