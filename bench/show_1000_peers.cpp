// zq-bench: cli
// `zq show` for one device with 1,000 peers, end to end: connecting to the device's UAPI socket,
// reading the whole "get" reply, parsing it and rendering the text. A stand-in device in a
// temporary directory answers every "get" with the same generated reply. BM_ParseOnly parses the
// same reply from memory, the baseline the end-to-end figure is read against.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "cli/show.h"
#include "show_reply.h"
#include "support/stand_in_sockets.h"
#include "uapi/reply_model.h"

namespace {

constexpr int kPeers = 1000;
constexpr const char* kIface = "zqbench0";

using zq::bench::reply_with_peers;

void BM_ParseOnly(benchmark::State& state) {
  const std::string reply = reply_with_peers(kPeers);
  for (auto _ : state) {
    auto dev = zq::uapi::parse_uapi_state(reply);
    benchmark::DoNotOptimize(dev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_ShowEndToEnd(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "zq-bench-show-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  const std::string reply = reply_with_peers(kPeers);
  {
    zq::test_support::StandInSockets device(dir, {{kIface, reply}});
    if (!device.ok()) {
      state.SkipWithError("stand-in socket did not bind");
    } else {
      zq::cli::ShowOptions o;
      o.iface = kIface;
      o.socket_dir = dir;
      o.run_dir = dir;  // no truth file there
      o.now = zq::WallTime{1'765'540'100, 0};
      o.overlay_addresses = [](const std::string&) {
        return std::vector<std::string>{"10.8.0.1/24"};
      };
      size_t out_bytes = 0;
      for (auto _ : state) {
        auto text = zq::cli::render_show(o);
        if (!text) {
          state.SkipWithError(("render_show failed: " + text.error()).c_str());
          break;
        }
        out_bytes = text->size();
        benchmark::DoNotOptimize(text);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
      state.counters["output_bytes"] = static_cast<double>(out_bytes);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
