// The main of the program that holds the benchmark files: registers the benchmarks of the file
// its name names (bench_<file>) and runs that file's main, or Google Benchmark's default one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/bench_driver.h"
#include "support/program_name.h"

namespace zq::bench {
namespace {

// Filled while static objects are built, in each file's order of definition.
std::vector<std::pair<const char*, benchmark::internal::Benchmark*>>& held() {
  static std::vector<std::pair<const char*, benchmark::internal::Benchmark*>> all;
  return all;
}

const BenchFile* file_named(const char* argv0) {
  const std::string_view file = zq::testing::name_after(argv0, "bench_");
  for (size_t i = 0; i < kBenchFileCount && !file.empty(); ++i)
    if (file == kBenchFiles[i].name) return &kBenchFiles[i];
  std::fprintf(stderr,
               "%s: run this program as bench_<file>, a link to it made by the build; the "
               "files are:",
               argv0 ? argv0 : "");
  for (size_t i = 0; i < kBenchFileCount; ++i) std::fprintf(stderr, " %s", kBenchFiles[i].name);
  std::fprintf(stderr, "\n");
  return nullptr;
}

}  // namespace

benchmark::internal::Benchmark* hold(const char* file, benchmark::internal::Benchmark* b) {
  held().emplace_back(file, b);
  return b;
}

}  // namespace zq::bench

int main(int argc, char** argv) {
  using namespace zq::bench;
  const BenchFile* file = file_named(argv[0]);
  if (file == nullptr) return 2;
  // The other files' benchmarks are never registered; they live until the program ends.
  for (const auto& [name, b] : held())
    if (std::strcmp(name, file->name) == 0) benchmark::internal::RegisterBenchmarkInternal(b);
  if (file->main != nullptr) return file->main(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
