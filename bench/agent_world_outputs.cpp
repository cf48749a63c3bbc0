// zq-bench: agent
// The world step's closing outputs on an unchanged world: the road label, the status record
// with its `zq show` text, evidence.counts and the truth file (both already holding their text,
// so only their times are renewed), over a stand-in device. Beside it, one render_show of the
// same interface in the same run: the outputs' own share is the difference. BM_IdleBytes counts
// what 100 unchanged steps pass to write() ("bytes_100_ticks", from /proc/self/io; the show text
// left out, as its socket is in this process) beside the size of one status.json of a live
// session ("status_json_bytes"): an idle session writes nothing into the run directory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent/status_object.h"
#include "agent/uapi_recorder.h"
#include "agent/world_outputs.h"
#include "base/json.h"
#include "base/log.h"
#include "cli/show.h"

namespace {

using namespace zq;
using namespace zq::agent;

constexpr const char* kIface = "a19b0";
constexpr int64_t kOutputsNow = 1'800'000'000;

std::string dump() {
  return fmt::format(
      "listen_port=51820\npublic_key={}\nendpoint=198.51.100.7:51820\npq_state=on\n"
      "last_handshake_time_sec=5\nlast_handshake_time_nsec=0\nrx_bytes=1000\ntx_bytes=2000\n"
      "qlink_current=udp\nqlink_repairing=0\nqlink_exhausted=0\nqlink_idle=0\n"
      "qlink_road=udp:current\n",
      std::string(64, '2'));
}

struct Bed {
  std::string root;
  SessionWorld world;
  StatusRecord status;
  OutputsEnv env;
  QlinkView q;
  std::unique_ptr<test::UapiRecorder> dev;

  Bed() {
    log::init(stderr, false, *log::Filter::parse("error"));
    char tmpl[] = "/tmp/a19-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/state");
    std::filesystem::create_directories(root + "/run");
    dev = std::make_unique<test::UapiRecorder>(root + "/run", kIface, dump());
    world.session_expires = kOutputsNow + 3600;
    world.location = "fra";
    world.dns = {"100.64.0.53"};
    env.run_dir = root + "/run";
    env.state_dir = root + "/state";
    env.iface = kIface;
    env.now = kOutputsNow;
    env.render_show = [this] { return cli::render_show(show_options()); };
    env.count = [](EvidenceTable& t, uint32_t& unseen) {
      t[0][0] = 12;
      t[1][5] = 3;
      unseen = 0;
    };
    q.attached = true;
    q.current_kind = 0;
    q.phase = kPhaseCarrying;
  }
  ~Bed() {
    dev.reset();
    std::filesystem::remove_all(root);
  }
  cli::ShowOptions show_options() const {
    cli::ShowOptions o;
    o.iface = kIface;
    o.run_dir = root + "/run";
    o.socket_dir = root + "/run";
    o.overlay_addresses = [](const std::string&) {
      return std::vector<std::string>{"100.64.0.2/32"};
    };
    return o;
  }
  void step() { world_outputs(world, session::StatusSnapshot{}, q, &status, env); }
};

uint64_t bytes_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

void BM_ClosingOutputsUnchanged(benchmark::State& s) {
  Bed bed;
  bed.step();
  for (auto _ : s) bed.step();
}
BENCHMARK(BM_ClosingOutputsUnchanged);

void BM_RenderShowAlone(benchmark::State& s) {
  Bed bed;
  bed.step();
  const cli::ShowOptions o = bed.show_options();
  for (auto _ : s) benchmark::DoNotOptimize(cli::render_show(o));
}
BENCHMARK(BM_RenderShowAlone);

void BM_IdleBytes(benchmark::State& s) {
  Bed bed;
  // The show text comes over the stand-in device's socket in this process, whose writes
  // /proc/self/io would count too: without it, what is left are the two files' writes.
  bed.env.render_show = nullptr;
  bed.step();
  uint64_t written = 0;
  for (auto _ : s) {
    const uint64_t before = bytes_written();
    for (int i = 0; i < 100; ++i) bed.step();
    written = bytes_written() - before;
  }
  ContractState cs;
  cs.facts.now = kOutputsNow;
  cs.facts.session_valid = true;
  cs.facts.session_working = 1;
  cs.facts.had_session = true;
  cs.facts.mtu = 1420;
  cs.facts.dns = bed.world.dns;
  cs.facts.road = "udp";
  cs.facts.servers = 1;
  cs.facts.desired_location = "fra";
  cs.facts.city = "Frankfurt";
  const std::string status_json =
      json::dump_sorted_line(build_status(cs, kOutputsNow).object) + "\n";
  s.counters["bytes_100_ticks"] = static_cast<double>(written);
  s.counters["status_json_bytes"] = static_cast<double>(status_json.size());
}
BENCHMARK(BM_IdleBytes)->Iterations(3);

}  // namespace
