// zq-bench: agent
// The time from a connect answer to "connected": apply_session of the fake's one-exit answer on a
// tunnel device of this process (session.conf written and read back, the UAPI set, addresses,
// routes, session.hop.json, state.json; no carrier runtime, no handshake), beside `zq setconf` of
// the same configuration plus the same `ip` commands, measured in the same run ("x_setconf": the
// time of one application over the baseline's). Needs root and /dev/net/tun; run it in a network
// namespace of its own (the UAPI socket lives in /var/run/quorvelle):
//   unshare --net sh -c 'ip link set lo up && build/bench/bench_agent_apply'
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/apply.h"
#include "agent/session_conf_util.h"
#include "agent/session_files.h"
#include "agent/state_util.h"
#include "agent/tunnel_device.h"
#include "bench_paths.h"
#include "cli/config_file.h"
#include "cli/iface_setup.h"
#include "wall_per_call.h"

namespace {

using namespace zq;

constexpr const char* kSocketDir = "/var/run/quorvelle";

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/zq-bench-apply-XXXXXX";
    dir = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

const std::string& hops() {
  static const std::string text = agent::test::fake_connect_hops("one_exit");
  return text;
}

agent::AnsweredConnect answered() {
  agent::AnsweredConnect u;
  u.body = agent::test::connect_answer_text(hops());
  u.response = agent::test::connect_answer(hops());
  u.voucher = agent::test::sample_voucher(9, service::Presented::never());
  u.hops.requested = 0;
  u.hops.effective = 0;
  return u;
}

double g_setconf_ns = 0;

// `zq setconf` with the configuration session.conf holds, then the addresses and routes through
// the same `ip` commands the application runs.
void BM_SetconfAndIp(benchmark::State& state) {
  if (!agent::test::has_root_and_tun()) return state.SkipWithError("needs root and /dev/net/tun");
  std::filesystem::create_directories(kSocketDir);
  agent::test::TunnelDevice dev("zqbap0", kSocketDir);
  if (!dev.error().empty()) return state.SkipWithError(dev.error().c_str());
  Scratch scratch;
  const agent::AnsweredConnect u = answered();
  const std::string conf(
      agent::write_session_conf(u.response, u.voucher.sk_priv, 51820, 1416, std::nullopt, 0, true)
          .view());
  const std::string path = scratch.dir + "/session.conf";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return state.SkipWithError("cannot write the configuration");
  std::fputs(conf.c_str(), f);
  std::fclose(f);
  const auto config = cli::parse_config(conf);
  const std::string command = std::string(zq_bench_zq_path()) + " setconf zqbap0 " + path;
  g_setconf_ns = bench::wall_per_call(state, [&] {
    if (std::system(command.c_str()) != 0) state.SkipWithError("zq setconf failed");
    (void)cli::assign_addresses("zqbap0", *config);
    (void)cli::install_routes("zqbap0", config->peers);
  });
}
BENCHMARK(BM_SetconfAndIp)->Unit(benchmark::kMillisecond);

void BM_ApplySession(benchmark::State& state) {
  if (!agent::test::has_root_and_tun()) return state.SkipWithError("needs root and /dev/net/tun");
  std::filesystem::create_directories(kSocketDir);
  agent::test::TunnelDevice dev("zqbap1", kSocketDir);
  if (!dev.error().empty()) return state.SkipWithError(dev.error().c_str());
  Scratch scratch;
  agent::State st;
  agent::SessionWorld world;
  agent::AgentIo io = agent::system_agent_io();
  io.state_dir = scratch.dir;
  agent::ExecContext ctx{agent::ExecOptions{"zqbap1", 51820, 1416, false, false}, st, world, io};
  ctx.socket_dir = kSocketDir;
  ctx.now_ms = 1'900'000'000'000;
  const agent::AnsweredConnect prototype = answered();
  const double ns = bench::wall_per_call(state, [&] {
    agent::AnsweredConnect u = prototype;
    agent::ApplyRequest r;
    r.location = "de-fra";
    r.source = agent::ApplyRequest::Source::Answer;
    r.answer = &u;
    if (!agent::apply_session(ctx, r)) state.SkipWithError("the application failed");
  });
  world.qlink.stop();
  state.counters["setconf_ms"] = g_setconf_ns / 1e6;
  state.counters["x_setconf"] = g_setconf_ns > 0 ? ns / g_setconf_ns : 0;
}
BENCHMARK(BM_ApplySession)->Unit(benchmark::kMillisecond);

}  // namespace
