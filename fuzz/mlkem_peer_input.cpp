// zq-fuzz: crypto
// A peer hands us its encapsulation key (we encapsulate to it) and, when we offered one, its
// ciphertext (we decapsulate it). Either may be any bytes at all.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/mlkem1024.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zq::crypto;
  std::span<const uint8_t> in(data, size);
  // Deterministic: the key pair comes from a fixed seed so a crash replays exactly.
  static const MlkemKeyPair pair = [] {
    uint8_t seed[kMlkemSeedBytes] = {};
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    return *mlkem1024_keygen(std::span<const uint8_t>(seed, sizeof seed));
  }();
  uint8_t m[kMlkemMessageBytes] = {};
  (void)mlkem1024_encaps(in, std::span<const uint8_t>(m, sizeof m));
  (void)mlkem1024_decaps(pair.dk.span(), in);
  return 0;
}
