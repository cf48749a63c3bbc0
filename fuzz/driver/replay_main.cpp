// Replays a seed corpus through a fuzz target without libFuzzer, so every build checks that the
// committed inputs still run clean. The name it runs under (replay_<target>) picks the target; the
// target's LLVMFuzzerInitialize, which only libFuzzer calls, is not called.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "driver/targets.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const zq::fuzz::Target* target = zq::fuzz::target_named(argv[0], "replay_");
  if (target == nullptr) return 2;
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    fs::path p(argv[i]);
    std::vector<fs::path> files;
    if (fs::is_directory(p)) {
      for (const auto& e : fs::recursive_directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
      target->one(buf.data(), buf.size());
      ++runs;
    }
  }
  // An empty input is always worth one run.
  target->one(nullptr, 0);
  std::printf("replayed %zu inputs\n", runs + 1);
  return 0;
}
