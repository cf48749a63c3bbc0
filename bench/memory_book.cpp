// zq-bench: strategy
// Cost of the memory book and the decider's documents, in time and bytes allocated per
// operation. Baselines in the same run: BM_SplitLines walks the same book text line by line,
// BM_JsonParse is the plain JSON parse of the same request text, so the book and document
// operations read as multiples of them.

// The allocation counter comes first, so that its warning setting covers the library headers.
// clang-format off
#include "alloc_counter.h"
// clang-format on
#include "strategy/memory_book.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "base/json.h"
#include "strategy/improve_doc.h"

namespace {

using namespace zq::strategy;
using zq::bench::alloc_mark;
using zq::bench::report_allocs;

constexpr uint64_t kNow = uint64_t{20000} * 86400;

std::string full_book_text() {
  MemoryBook book;
  for (int i = 0; i < 16; ++i) {
    update_book(book, fmt::format("net{:02}", i),
                fmt::format("e2;c:b@20000#{};l:cdn@20000,tcp@19999;u:1728000000;"
                            "q:ams/4/1@20000,fra/6/2@20000,lon/9/1/x@19999,par/5/0@19998",
                            i),
                kNow);
  }
  book.improve_memo =
      R"({"s2_day":20000,"s2_last":1728003600,"s2_n":1,"left":[["ams",1728003600]]})";
  return book_to_text(book);
}

// About 64 KiB of the older JSON form.
std::string legacy_text() {
  std::string s = R"({"byNetworkType":{)";
  for (int i = 0; s.size() < 65000; ++i) {
    if (i) s += ',';
    s += fmt::format(R"("net{}":"e2;c:g@{};l:{}@20000;q:ams/4/1@20000,fra/6/2@20000")", i,
                     19990 + i % 10, std::string(200, 't'));
  }
  return s + "}}";
}

const std::string kRequest =
    R"({"call":"tick","event":"tick","now":1728000000,"seed":7,)"
    R"("state":{"replans":1,"t1_done":true,"t2_done":false,"armed":null,"last_t1_look":1727999990,)"
    R"("s2_last":null,"s2_day":20000,"s2_n":0,"s2_armed":null,"s2_fire":null,"s2_skip":false,)"
    R"("left":[["ams",1727990000]],"lull_at":1727999990,"lull_bytes":123456},)"
    R"("guard":{"setting_on":true,"quiet":true,"echo":true},)"
    R"("road":{"carrying":"cdn","forced_carried_s":10,"fwd_sent":false,"market_relay":false,)"
    R"("forced_always":false,"user_automatic":true,"hops":2},)"
    R"("session":{"smart":true,"free":false,"carried_s":4000,"quiet_s":0,"rotation_in_s":3000},)"
    R"("memory":"e2;c:g@20000;q:ams/4/1@20000","counters":{"bytes":1234567}})";

void BM_SplitLines(benchmark::State& state) {
  const std::string text = full_book_text();
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    size_t lines = 0;
    for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  report_allocs(state, start);
}

void BM_LoadFullBook(benchmark::State& state) {
  const std::string text = full_book_text();
  uint64_t start = alloc_mark();
  for (auto _ : state) benchmark::DoNotOptimize(load_book(text));
  report_allocs(state, start);
}

void BM_LoadLegacy64K(benchmark::State& state) {
  const std::string text = legacy_text();
  uint64_t start = alloc_mark();
  for (auto _ : state) benchmark::DoNotOptimize(load_book(text));
  report_allocs(state, start);
}

void BM_UpdateAndWrite(benchmark::State& state) {
  const MemoryBook book = load_book(full_book_text());
  int i = 0;
  uint64_t used = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MemoryBook b = book;
    std::string value = fmt::format("e2;c:g@20000;q:ams/{}/1@20000", ++i % 100);
    state.ResumeTiming();
    uint64_t before = alloc_mark();  // the copy above is not the operation's
    update_book(b, "zq", value, kNow);
    benchmark::DoNotOptimize(book_to_text(b));
    used += alloc_mark() - before;
  }
  state.counters["alloc_B/op"] =
      benchmark::Counter(static_cast<double>(used), benchmark::Counter::kAvgIterations);
}

void BM_JsonParse(benchmark::State& state) {
  uint64_t start = alloc_mark();
  for (auto _ : state) benchmark::DoNotOptimize(zq::json::parse(kRequest));
  report_allocs(state, start);
}

void BM_ReadRequestWriteAnswer(benchmark::State& state) {
  uint64_t start = alloc_mark();
  for (auto _ : state) {
    auto in = parse_improve_in(kRequest);
    ImproveOut out;
    out.state = in->state;
    benchmark::DoNotOptimize(improve_out_text(out));
  }
  report_allocs(state, start);
}

BENCHMARK(BM_SplitLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadFullBook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadLegacy64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateAndWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRequestWriteAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
