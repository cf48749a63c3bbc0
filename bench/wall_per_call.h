// Wall-clock nanoseconds per call over a benchmark's iterations, for benchmarks that print one
// figure beside another measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <type_traits>

namespace zq::bench {

double wall_per_call(benchmark::State& state, auto&& call) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if constexpr (std::is_void_v<decltype(call())>)
      call();
    else
      benchmark::DoNotOptimize(call());
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(state.iterations());
}

}  // namespace zq::bench
