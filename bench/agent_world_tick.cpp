// zq-bench: agent
// The cost of one world tick on a live session, without network calls: settings, push storm,
// events on change, one UAPI get of a stand-in device, the diagnosis and the budget watch, over
// an engine that answers nothing. Beside it, a bare uapi_get of the same stand-in device in the
// same run, so the tick's own share is the difference.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/test_now.h"
#include "agent/uapi_recorder.h"
#include "agent/world_tick.h"
#include "base/log.h"
#include "uapi/client.h"

namespace {

using namespace zq;
using namespace zq::agent;

constexpr const char* kIface = "a18b0";
constexpr int64_t kWorldTickNow = 1'800'000'000;

std::string dump() {
  return fmt::format(
      "public_key={}\npq_state=on\nmtu_ladder=nolimit\nlast_handshake_time_sec=5\n"
      "last_handshake_time_nsec=0\nrx_data_wire_bytes=1000\ntx_bytes=2000\ntx_keepalives=1\n",
      std::string(64, '2'));
}

struct Bed {
  std::string root;
  State state;
  SessionWorld world;
  ExecutorSlot slot;
  AgentIo io = test::fake_agent_io([] { return kWorldTickNow * 1000; }, [] { return uint64_t{0}; });
  std::unique_ptr<SessionExecutor> ex;
  std::unique_ptr<ExecContext> ctx;
  WorldTickEnv env;
  std::unique_ptr<test::UapiRecorder> dev;

  Bed() {
    char tmpl[] = "/tmp/a18-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/state");
    std::filesystem::create_directories(root + "/run");
    dev = std::make_unique<test::UapiRecorder>(root + "/run", kIface, dump());
    world.catalog.emplace();
    ExecSeams seams = default_exec_seams();
    seams.step = [](session::SessionEngine&, const session::SessionInput&) {
      return session::SessionOutput{};
    };
    io.state_dir = root + "/state";
    ex = std::make_unique<SessionExecutor>(slot, io, std::move(seams));
    ex->installed = true;
    InstalledFacts facts;
    facts.byte_budget = uint64_t{1} << 40;
    ex->facts = facts;
    ctx = std::unique_ptr<ExecContext>(
        new ExecContext{ExecOptions{kIface, 0, std::nullopt, false, false}, state, world, io});
    ctx->socket_dir = root + "/run";
    env.iface = kIface;
    env.socket_dir = root + "/run";
    env.sys_root = root + "/sys";
    env.underlay_up = [] { return true; };
    env.issue_spare = [](ExecContext&, int64_t) { return TicketIssue{}; };
  }
  ~Bed() {
    dev.reset();
    std::filesystem::remove_all(root);
  }
};

void BM_WorldTick(benchmark::State& s) {
  log::init(stderr, false, *log::Filter::parse("error"));
  Bed bed;
  for (auto _ : s) {
    benchmark::DoNotOptimize(world_tick(bed.ex.get(), *bed.ctx, bed.world.tick, bed.env, false));
  }
}
BENCHMARK(BM_WorldTick);

void BM_BareUapiGet(benchmark::State& s) {
  Bed bed;
  for (auto _ : s) benchmark::DoNotOptimize(uapi::uapi_get(bed.root + "/run", kIface));
}
BENCHMARK(BM_BareUapiGet);

}  // namespace
