// zq-bench: crypto
// ChaCha20-Poly1305 on tunnel-sized packets: the project's data-path context
// (zq::crypto::ChaChaPoly, OpenSSL cipher contexts keyed once) beside the same work through
// libsodium, in place, with a 16-byte header as associated data like a WireGuard data message.
// Reports bytes per second.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "crypto/crypto.h"

namespace {

using zq::crypto::ChaChaPoly;
using zq::crypto::kAeadTag;
using zq::crypto::Key;

// Fills each key byte with 0x40 plus its index, so the wrapper and libsodium benchmarks key their
// ciphers with identical bytes and do comparable work.
Key bench_key() {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x40 + i);
  return k;
}

// Sixteen bytes of associated data: the eight listed values, then eight bytes that are
// zero-initialized. They are authenticated but never encrypted, so one constant array serves every
// seal and open.
const uint8_t kHeader[16] = {4, 0, 0, 0, 1, 2, 3, 4};

// Holds `size` payload bytes followed by kAeadTag zeroed bytes where the tag is written. Byte i is
// i*31 truncated to 8 bits; for example, byte 9 is 279 mod 256 = 23.
std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size + kAeadTag);
  for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 31);
  return p;
}

// Seals in place each round, so later rounds encrypt the previous round's ciphertext. The cost
// does not depend on content, and the incrementing counter gives every round a distinct nonce
// under the one key.
void WrapperSeal(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const ChaChaPoly aead(bench_key());
  auto buf = packet(size);
  uint64_t counter = 0;
  for (auto _ : state) {
    auto r = aead.seal(ChaChaPoly::counter_nonce(counter++), kHeader, buf, size);
    if (!r) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buf.data());
  }
  // Counts only payload bytes, so 1,000 iterations at 1420 report 1,420,000 bytes, with the header
  // and tag left out.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void WrapperOpen(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const ChaChaPoly aead(bench_key());
  auto sealed = packet(size);
  const auto nonce = ChaChaPoly::counter_nonce(7);
  // The packet is sealed once with the fixed nonce 7 before timing, and every round opens a copy
  // of that result.
  if (!aead.seal(nonce, kHeader, sealed, size)) state.SkipWithError("seal failed");
  auto buf = sealed;
  for (auto _ : state) {
    // Opening works in place, so each round starts again from the sealed packet.
    std::memcpy(buf.data(), sealed.data(), buf.size());
    auto r = aead.open(nonce, kHeader, buf);
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void SodiumSeal(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const size_t size = size_t(state.range(0));
  const Key key = bench_key();
  auto buf = packet(size);
  uint64_t counter = 0;
  for (auto _ : state) {
    const auto nonce = ChaChaPoly::counter_nonce(counter++);
    unsigned long long tag_len = 0;
    // The detached call writes the ciphertext over the plaintext and the tag at buf+size, which is
    // the layout the wrapper uses. The nonce comes from the project's counter_nonce, so both sides
    // see the same nonce sequence.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + size, &tag_len,
                                                       buf.data(), size, kHeader, sizeof kHeader,
                                                       nullptr, nonce.data(), key.data());
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void SodiumOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const size_t size = size_t(state.range(0));
  const Key key = bench_key();
  auto sealed = packet(size);
  const auto nonce = ChaChaPoly::counter_nonce(7);
  unsigned long long tag_len = 0;
  // Setup seals through libsodium itself, so this benchmark does not depend on the wrapper at all.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + size, &tag_len,
                                                     sealed.data(), size, kHeader, sizeof kHeader,
                                                     nullptr, nonce.data(), key.data());
  auto buf = sealed;
  for (auto _ : state) {
    std::memcpy(buf.data(), sealed.data(), buf.size());
    // A nonzero return means the tag did not verify, and the run is marked with an error.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            buf.data(), nullptr, buf.data(), size, buf.data() + size, kHeader, sizeof kHeader,
            nonce.data(), key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

// All four benchmarks run at the same three payload sizes, so each wrapper row has a libsodium row
// to compare against.
BENCHMARK(WrapperSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(WrapperOpen)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SodiumSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(SodiumOpen)->Arg(64)->Arg(512)->Arg(1420);
