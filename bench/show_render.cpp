// zq-bench: cli
// Cost of `zq show` on a large device: reading a "get" reply into the model and rendering the
// text, per peer. BM_SplitLines is the baseline in the same run (only walking the reply's lines),
// so parse and render read as multiples of it.
#include <benchmark/benchmark.h>

#include <string>

#include "cli/show.h"
#include "show_reply.h"
#include "uapi/reply_model.h"

namespace {

using zq::bench::reply_with_peers;

void BM_SplitLines(benchmark::State& state) {
  const std::string reply = reply_with_peers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t lines = 0;
    for (size_t p = reply.find('\n'); p != std::string::npos; p = reply.find('\n', p + 1)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_ParseReply(benchmark::State& state) {
  const std::string reply = reply_with_peers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto dev = zq::uapi::parse_uapi_state(reply);
    benchmark::DoNotOptimize(dev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_RenderShow(benchmark::State& state) {
  const auto dev = zq::uapi::parse_uapi_state(reply_with_peers(static_cast<int>(state.range(0))));
  if (!dev) {
    state.SkipWithError("fixture did not parse");
    return;
  }
  for (auto _ : state) {
    std::string text =
        zq::cli::format_show_output("wg0", *dev, {"10.8.0.1/24"}, std::nullopt, 1'765'540'100);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}

BENCHMARK(BM_SplitLines)->Arg(1)->Arg(64)->Arg(512);
BENCHMARK(BM_ParseReply)->Arg(1)->Arg(64)->Arg(512);
BENCHMARK(BM_RenderShow)->Arg(1)->Arg(64)->Arg(512);

}  // namespace
