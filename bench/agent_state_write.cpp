// zq-bench: agent
// What a state.json write costs the router's flash and clock: `write_if_changed` of an unchanged
// 4 KiB document (a compare and a mode reset, no write), of a changed one (the durable write:
// temporary, sync, rename, directory sync), and beside them a plain open-write-close of the same
// bytes measured in the same run ("x_plain": the time of one call over the plain write's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/state.h"
#include "agent/state_files.h"
#include "agent/state_util.h"
#include "wall_per_call.h"

namespace {

using namespace zq;

struct StateScratch {
  StateScratch() {
    char tmpl[] = "/tmp/zq-bench-state-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~StateScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// A state.json of about 4 KiB: a wallet of vouchers, as a router holds a few spares.
const std::string& document() {
  static const std::string text = [] {
    agent::State s = agent::test::sample_state();
    while (agent::render_state(s).size() < 4096)
      s.vouchers.push_back(agent::test::sample_voucher(static_cast<uint8_t>(s.vouchers.size() + 10),
                                                       service::Presented::never()));
    return agent::render_state(s);
  }();
  return text;
}

void plain_write(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
  ::close(fd);
}

double g_plain_ns = 0;

void BM_PlainWrite(benchmark::State& state) {
  StateScratch scratch;
  const std::string path = scratch.dir + "/state.json";
  g_plain_ns = bench::wall_per_call(state, [&] { plain_write(path, document()); });
  state.counters["bytes"] = static_cast<double>(document().size());
}
BENCHMARK(BM_PlainWrite);

void report(benchmark::State& state, double ns) {
  state.counters["x_plain"] = g_plain_ns > 0 ? ns / g_plain_ns : 0;
  state.counters["plain_ns"] = g_plain_ns;
}

void BM_WriteIfChangedUnchanged(benchmark::State& state) {
  StateScratch scratch;
  const std::string path = scratch.dir + "/state.json";
  (void)agent::write_if_changed(path, document());
  report(state,
         bench::wall_per_call(state, [&] { return agent::write_if_changed(path, document()); }));
}
BENCHMARK(BM_WriteIfChangedUnchanged);

void BM_WriteIfChangedChanged(benchmark::State& state) {
  StateScratch scratch;
  const std::string path = scratch.dir + "/state.json";
  std::string other = document();
  other[other.size() - 3] = '1';  // one digit of the last number differs
  bool flip = false;
  report(state, bench::wall_per_call(state, [&] {
           flip = !flip;
           return agent::write_if_changed(path, flip ? other : document());
         }));
}
BENCHMARK(BM_WriteIfChangedChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
