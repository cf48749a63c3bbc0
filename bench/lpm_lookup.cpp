// zq-bench: device
// Longest-prefix lookup in the routing table at 1,000 and 100,000 random prefixes (lengths 8
// to 32 for IPv4, 16 to 64 for IPv6; half the queries inside stored prefixes), against a baseline
// of one lookup in a table holding just the default route, measured in the same run. Goal: under
// 100 ns per lookup.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "device/net/allowed_ips.h"

namespace {

constexpr size_t kQueries = 1 << 16;

using zq::IpAddress;
using zq::IpPrefix;
using zq::device::IpPrefixTable;

IpPrefixTable<int> make_table(bool v6, int count) {
  std::mt19937_64 rng(42);
  IpPrefixTable<int> t;
  t.insert(IpPrefix{IpAddress{v6, {}}, 0}, -1);
  while (static_cast<int>(t.size()) < count + 1) {
    IpAddress a;
    a.v6 = v6;
    for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
    const unsigned len = v6 ? 16 + rng() % 49 : 8 + rng() % 25;
    t.insert(IpPrefix{a, static_cast<uint8_t>(len)}, static_cast<int>(t.size()));
  }
  t.seal();  // as the routing rebuild publishes it
  return t;
}

// Half the queries fall inside stored prefixes (random host bits), half are random addresses.
std::vector<IpAddress> make_queries(const IpPrefixTable<int>& t, bool v6) {
  std::mt19937_64 rng(7);
  auto stored = t.list();
  std::vector<IpAddress> q(kQueries);
  for (size_t i = 0; i < q.size(); ++i) {
    IpAddress& a = q[i];
    a.v6 = v6;
    for (auto& b : a.bytes) b = static_cast<uint8_t>(rng());
    if (i % 2 == 0 && stored.size() > 1) {
      const IpPrefix& p = stored[rng() % stored.size()].first;
      const unsigned width = v6 ? 16 : 4;
      for (unsigned j = 0; j < width; ++j) {
        const unsigned bit0 = j * 8;
        if (p.len >= bit0 + 8) {
          a.bytes[j] = p.addr.bytes[j];
        } else if (p.len > bit0) {
          const uint8_t m = static_cast<uint8_t>(0xFF00u >> (p.len - bit0));
          a.bytes[j] = static_cast<uint8_t>((p.addr.bytes[j] & m) | (a.bytes[j] & ~m));
        }
      }
    }
  }
  return q;
}

void BM_Lookup(benchmark::State& state) {
  const bool v6 = state.range(0) != 0;
  const int count = static_cast<int>(state.range(1));
  auto table = make_table(v6, count);
  auto queries = make_queries(table, v6);
  size_t i = 0;
  for (auto _ : state) {
    auto m = table.lookup(queries[i++ & (kQueries - 1)]);
    benchmark::DoNotOptimize(m);
  }
  state.SetLabel(v6 ? "ipv6" : "ipv4");
}

// Baseline: args {family, prefixes}; 0 prefixes is the default route alone.
BENCHMARK(BM_Lookup)
    ->Args({0, 0})
    ->Args({0, 1000})
    ->Args({0, 100000})
    ->Args({1, 0})
    ->Args({1, 1000})
    ->Args({1, 100000});

}  // namespace
