// libFuzzer's entry points for the program that holds every fuzz target: the name it runs under
// (fuzz_<target>) picks the target once, before the first input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/targets.h"

namespace {
const zq::fuzz::Target* chosen = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  chosen = zq::fuzz::target_named(**argv, "fuzz_");
  if (chosen == nullptr) std::exit(2);
  return chosen->init != nullptr ? chosen->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return chosen->one(data, size);
}
