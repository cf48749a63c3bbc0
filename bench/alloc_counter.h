// Counts the bytes the process allocates, so a benchmark can report bytes allocated per
// operation beside its time, and the heap in use with its high-water mark (through glibc's
// usable block sizes), so it can report the peak heap of one operation. Include from exactly one
// source of a benchmark executable: it replaces the global operator new and delete.
#pragma once

// g++ sees the replaced operator new beside the library's operator delete and warns of a
// mismatch that is not one (both end in malloc and free).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <benchmark/benchmark.h>
#include <malloc.h>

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

inline std::atomic<int64_t> g_heap_in_use{0};
inline std::atomic<int64_t> g_heap_peak{0};

// Restarts the high-water mark at the heap in use now, and answers that level.
inline int64_t peak_restart() {
  const int64_t base = g_heap_in_use.load();
  g_heap_peak.store(base);
  return base;
}
// How far the heap rose above `base` since the matching peak_restart.
inline int64_t peak_since(int64_t base) { return g_heap_peak.load() - base; }

inline void heap_add(void* p) {
  const auto n = static_cast<int64_t>(malloc_usable_size(p));
  const int64_t now = g_heap_in_use.fetch_add(n) + n;
  int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}
inline void heap_free(void* p) {
  if (p == nullptr) return;
  g_heap_in_use.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace zq::bench

void* operator new(std::size_t n) {
  zq::bench::g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) {
    zq::bench::heap_add(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { zq::bench::heap_free(p); }
void operator delete[](void* p) noexcept { zq::bench::heap_free(p); }
void operator delete(void* p, std::size_t) noexcept { zq::bench::heap_free(p); }
void operator delete[](void* p, std::size_t) noexcept { zq::bench::heap_free(p); }
