// zq-bench: tools
// The CPU time of one `zq vantage` tick between minute boundaries with 200 targets (100 exits on
// two roads, none due), beside the same tick over no targets measured in the same run; and a
// minute tick of the 200 targets (the catalog file's time looked at, nothing re-read). Each
// reports the process's resident set size ("rss_kib") after its run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "tools/vantage.h"

namespace {

constexpr int64_t kVantageNow = 1797206400 + 600;

double rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

struct Loop {
  std::string dir;
  zq::tools::VantageState state;

  explicit Loop(int exits) {
    char tmpl[] = "/tmp/zq-bench-vantage-XXXXXX";
    dir = ::mkdtemp(tmpl);
    zq::json::Json nodes = zq::json::Json::array();
    for (int i = 0; i < exits; ++i)
      nodes.push_back({{"id", "exit-" + std::to_string(i)}, {"role", "exit"}, {"status", "live"}});
    std::ofstream(dir + "/catalog.json")
        << zq::json::dump_line({{"locations", zq::json::Json::array({{{"nodes", nodes}}})}});
    state.options.out = dir;
    state.options.hold = dir;
    state.options.catalog = dir + "/catalog.json";
    state.err = std::fopen("/dev/null", "w");
    state.window = kVantageNow / zq::tools::kWindowSecs;
    state.launch = [](const std::string&, const std::vector<std::string>&)
        -> tl::expected<std::unique_ptr<zq::tools::ProbeProcess>, std::string> {
      return tl::make_unexpected(std::string("no children here"));
    };
    if (exits > 0) (void)zq::tools::read_vantage_catalog(state, kVantageNow);
    for (auto& t : state.targets) t.next_due = kVantageNow + 3600;
    state.last_minute = kVantageNow / 60;
  }
  ~Loop() {
    std::fclose(state.err);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void tick(benchmark::State& bs, int exits, bool minute) {
  Loop loop(exits);
  for (auto _ : bs) {
    if (minute) loop.state.last_minute.reset();
    zq::tools::vantage_loop(loop.state, kVantageNow);
  }
  bs.counters["targets"] = static_cast<double>(loop.state.targets.size());
  bs.counters["rss_kib"] = rss_kib();
}

void BM_TickEmpty(benchmark::State& bs) { tick(bs, 0, false); }
void BM_Tick200Targets(benchmark::State& bs) { tick(bs, 100, false); }
void BM_MinuteTick200Targets(benchmark::State& bs) { tick(bs, 100, true); }

}  // namespace

BENCHMARK(BM_TickEmpty);
BENCHMARK(BM_Tick200Targets);
BENCHMARK(BM_MinuteTick200Targets);
