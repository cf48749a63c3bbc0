// zq-bench: agent
// What publishing the status costs each tick: `render_status` on unchanged facts (build and
// compare, no write), on changed facts (build, write status.json.tmp, rename), and beside them
// a plain sorted JSON dump of the same object measured in the same run ("x_dump": the time of
// one render over the dump's). Also the idle state-hook thread's CPU time over a 10 s window,
// read from /proc ("cpu_ms"): an idle agent should spend nothing there.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "agent/contract.h"
#include "agent/hook.h"
#include "agent/status_object.h"
#include "wall_per_call.h"

namespace {

using namespace zq;

constexpr int64_t kStatusNow = 1'800'000'000;

struct StatusScratch {
  StatusScratch() {
    char tmpl[] = "/tmp/zq-bench-status-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
    contract.status_path = dir + "/status.json";
    agent::TickFacts& f = contract.state.facts;
    f.now = kStatusNow;
    f.session_valid = true;
    f.session_working = 1;
    f.had_session = true;
    f.mtu = 1380;
    f.dns = {"100.64.0.53", "fd00::53"};
    f.linked = true;
    f.account_last4 = "12ab";
    f.link_permanent = true;
    f.road = "udp";
    f.servers = 2;
    f.desired_location = "de-fra";
    f.city = "Frankfurt";
  }
  ~StatusScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  agent::Contract contract;
};

double g_dump_ns = 0;

void BM_PlainSortedDump(benchmark::State& state) {
  StatusScratch s;
  const json::Json object = agent::build_status(s.contract.state, kStatusNow).object;
  g_dump_ns = bench::wall_per_call(state, [&] { return json::dump_sorted_line(object); });
}
BENCHMARK(BM_PlainSortedDump);

void report_against_dump(benchmark::State& state, double ns) {
  state.counters["x_dump"] = g_dump_ns > 0 ? ns / g_dump_ns : 0;
  state.counters["dump_ns"] = g_dump_ns;
}

void BM_RenderUnchanged(benchmark::State& state) {
  StatusScratch s;
  agent::render_status_at(s.contract, s.contract.state, kStatusNow);
  report_against_dump(state, bench::wall_per_call(state, [&] {
                        return agent::render_status_at(s.contract, s.contract.state, kStatusNow);
                      }));
}
BENCHMARK(BM_RenderUnchanged);

void BM_RenderChanged(benchmark::State& state) {
  StatusScratch s;
  bool flip = false;
  report_against_dump(state, bench::wall_per_call(state, [&] {
                        flip = !flip;
                        s.contract.state.facts.servers = flip ? 2 : 3;
                        return agent::render_status_at(s.contract, s.contract.state, kStatusNow);
                      }));
}
BENCHMARK(BM_RenderChanged)->Unit(benchmark::kMicrosecond);

// utime + stime of the thread named `name`, in clock ticks; -1 when none is found.
long thread_ticks(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
  }
  return -1;
}

void BM_IdleHookThreadCpu(benchmark::State& state) {
  agent::HookSlot slot;
  auto thread = agent::spawn_state_hook_thread("/bin/true", slot, agent::system_agent_io());
  if (!thread) {
    state.SkipWithError("could not start the hook thread");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long before = thread_ticks("zq-state-hook");
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(10));
  const long after = thread_ticks("zq-state-hook");
  agent::close_hook(slot);
  thread->join();
  state.counters["cpu_ms"] = before < 0 || after < 0
                                 ? -1.0
                                 : static_cast<double>(after - before) * 1000.0 /
                                       static_cast<double>(::sysconf(_SC_CLK_TCK));
}
BENCHMARK(BM_IdleHookThreadCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
