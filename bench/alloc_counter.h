// Counts the bytes the process allocates, so a benchmark can report bytes allocated per
// operation beside its time. Include from exactly one source of a benchmark executable: it
// replaces the global operator new.
#pragma once

// g++ sees the replaced operator new beside the library's operator delete and warns of a
// mismatch that is not one (both end in malloc and free).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace zq::bench {

inline std::atomic<uint64_t> g_alloc_bytes{0};

// Adds "alloc_B/op" to the state's counters from the bytes allocated since `start`.
inline void report_allocs(benchmark::State& state, uint64_t start) {
  uint64_t used = g_alloc_bytes.load(std::memory_order_relaxed) - start;
  state.counters["alloc_B/op"] =
      benchmark::Counter(static_cast<double>(used), benchmark::Counter::kAvgIterations);
}

inline uint64_t alloc_mark() { return g_alloc_bytes.load(std::memory_order_relaxed); }

}  // namespace zq::bench

void* operator new(std::size_t n) {
  zq::bench::g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
// The library's operator delete releases with free(), which matches the malloc above.
