// zq-bench: carrier
// Reading a hop document of eight endpoints (every kind) with `parse_qlink_hop`, beside
// `json::parse` of the same text alone ("x_json": the hop reader's own share is what exceeds 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/encoding.h"
#include "base/json.h"
#include "carrier/hop.h"

namespace {

using namespace zq;
using Clock = std::chrono::steady_clock;

// Each call rebuilds the same text. The 32-byte key of sevens, in base64, serves both as `pubkey`
// and as the meet endpoint's `server_box_pub`. The eight endpoints cover every kind and vary the
// optional fields: ports present, `source` as a string, `source` as null, and a udp row with
// neither.
std::string hop_text() {
  const std::string key = base64_encode(std::vector<uint8_t>(32, 7));
  return "{\"pubkey\":\"" + key +
         "\",\"endpoints\":["
         "{\"kind\":\"udp\",\"addr\":\"192.0.2.1:51820\",\"ports\":[443,53,123]},"
         "{\"kind\":\"udp\",\"addr\":\"[2001:db8::1]:51820\",\"source\":\"relay\"},"
         "{\"kind\":\"udp\",\"addr\":\"[::ffff:192.0.2.2]:51820\",\"source\":null},"
         "{\"kind\":\"tcp\",\"addr\":\"192.0.2.3:443\",\"pin\":\"sha256/"
         "AAAAAAAAAAAAAAAAAAAAAAAA\"},"
         "{\"kind\":\"cdn\",\"url\":\"wss://cdn.example/q\"},"
         "{\"kind\":\"meet\",\"server_box_pub\":\"" +
         key +
         "\",\"tickets\":[\"t1\",\"t2\"],\"direct_url\":\"https://meet.example/m\"},"
         "{\"kind\":\"transit\",\"addr\":\"192.0.2.9:7000\",\"ports\":[1,2],"
         "\"expires_at\":4000000000},"
         "{\"kind\":\"udp\",\"addr\":\"198.51.100.7:51820\"}]}";
}

// The lambda in the static initialiser runs once per process, on the first call, over 50,000
// rounds. Both counters of `BM_ParseQlinkHop` therefore divide by the same baseline, however many
// times Google Benchmark reruns that function.
double json_parse_ns() {
  static const double ns = [] {
    const std::string text = hop_text();
    constexpr int kRounds = 50000;
    const auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      auto j = json::parse(text);
      benchmark::DoNotOptimize(j);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kRounds;
  }();
  return ns;
}

void BM_JsonParseHopText(benchmark::State& state) {
  const std::string text = hop_text();
  for (auto _ : state) {
    auto j = json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_JsonParseHopText);

// The document read from its text, as the runtime gets it.
void BM_ParseQlinkHop(benchmark::State& state) {
  const std::string text = hop_text();
  // The timer wraps the `json::parse` inside the loop as well, so the hop time includes the JSON
  // read. For example, 12 µs against a 4 µs baseline gives an `x_json` of 3, of which 2 is the hop
  // reader's own work.
  const auto start = Clock::now();
  for (auto _ : state) {
    auto j = json::parse(text);
    auto hop = carrier::parse_qlink_hop(*j, 1'700'000'000);
    // This demands all eight endpoints accepted and none rejected. A reader change that drops a
    // kind then stops the run with an error instead of reporting a faster time.
    if (!hop || hop->endpoints.size() != 8 || hop->rejected != 0) state.SkipWithError("bad hop");
    benchmark::DoNotOptimize(hop);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / state.iterations();
  state.counters["us"] = ns / 1000.0;
  state.counters["json_us"] = json_parse_ns() / 1000.0;
  state.counters["x_json"] = ns / json_parse_ns();
}
BENCHMARK(BM_ParseQlinkHop);

}  // namespace
