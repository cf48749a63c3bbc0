// Where a benchmark finds the source tree and this build's zq. Defined in a file the build
// generates (bench/CMakeLists.txt), so that the benchmarks' own objects hold no absolute path and
// the compiler cache shares them between checkouts.
#pragma once

const char* zq_bench_source_dir();
const char* zq_bench_zq_path();
