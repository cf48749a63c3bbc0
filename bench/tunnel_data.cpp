// zq-bench: tunnel
// Data-path throughput of one tunnel on one core: sealing (encapsulate, in place) and opening
// (decapsulate, in place) of 64-, 512- and 1420-byte packets, beside the bare ChaCha20-Poly1305
// of the crypto library on the same sizes in the same run. Prints the ratio tunnel / bare AEAD
// for each size and direction after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/crypto.h"
#include "tunnel/noise.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_test_util.h"

using namespace zq;
using namespace zq::tunnel;

namespace {

RandomFill seeded(uint64_t seed) { return tunnel::testing::seeded_random(seed); }
Secret<32> fixed_key(uint8_t seed) { return tunnel::testing::key_pair(seed).priv; }

// Only the version/header-length byte and the 16-bit total length are set. For 1420 = 0x058C, p[2]
// = 0x05 and p[3] = 0x8C.
std::vector<uint8_t> ipv4(size_t total) {
  std::vector<uint8_t> p(total, 0x5A);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  return p;
}

// Two tunnels with a completed handshake.
struct Pair {
  BootTime now = BootTime::from_s(1000);
  std::unique_ptr<Tunnel> a, b;
  // Keys from seeds 1 and 2, each tunnel holding the other's public key. The indices are 1<<8 and
  // 2<<8, and the random seeds are 3 and 4. Each message is built from the previous result's data,
  // so the four steps must run in this order.
  Pair() {
    auto ka = fixed_key(1), kb = fixed_key(2);
    auto make = [&](const Secret<32>& own, const Secret<32>& peer, uint32_t idx, uint64_t seed) {
      TunnelConfig c;
      c.static_private = own;
      c.peer_public = noise::public_key_of(peer);
      c.local_index = idx << 8;
      c.now = now;
      return std::make_unique<Tunnel>(c, seeded(seed));
    };
    a = make(ka, kb, 1, 3);
    b = make(kb, ka, 2, 4);
    std::vector<uint8_t> x(512), y(512);
    auto i = a->send_handshake_initiation(x, now, {.force = true});
    auto r = b->receive(i.data, y, false, now);
    auto k = a->receive(r.data, x, false, now);
    b->receive(k.data, y, false, now);
  }
};

void BM_TunnelSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair p;
  auto pkt = ipv4(size);
  std::vector<uint8_t> buf(size + 64);
  for (auto _ : state) {
    std::memcpy(buf.data() + 16, pkt.data(), size);  // the packet as the TUN read left it
    // Sealing works in place inside `buf`, reading the packet at offset 16. size + 64 leaves 16
    // bytes ahead and 48 after. The plaintext is copied back each iteration because sealing
    // overwrites it.
    auto r = p.a->encapsulate(std::span<const uint8_t>(buf.data() + 16, size), buf, p.now);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AeadSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  crypto::Key key{};
  key[0] = 1;
  crypto::ChaChaPoly aead(key);
  auto pkt = ipv4(size);
  std::vector<uint8_t> buf(size + 64);
  uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(buf.data() + 16, pkt.data(), size);
    // The span covers the plaintext plus 16 bytes for the tag. The counter gives every seal a new
    // nonce under the one key.
    auto r = aead.seal(crypto::ChaChaPoly::counter_nonce(counter++), {},
                       std::span(buf.data() + 16, size + 16), size);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

constexpr size_t kBatch = 2048;

void BM_TunnelOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Pair p;
  auto pkt = ipv4(size);
  // Each slot holds one sealed packet of size + 32 bytes. `at` starts at kBatch, so the first
  // iteration fills the batch.
  const size_t len = size + 32;
  std::vector<uint8_t> batch(kBatch * len);
  std::vector<uint8_t> out(256);
  size_t at = kBatch;
  for (auto _ : state) {
    if (at == kBatch) {
      state.PauseTiming();
      // Refilled with timing paused, so only opens are timed, and each packet is opened once.
      for (size_t i = 0; i < kBatch; ++i)
        p.a->encapsulate(pkt, std::span(batch.data() + i * len, len), p.now);
      at = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(std::span(batch.data() + at * len, len), out, p.now);
    benchmark::DoNotOptimize(r.data.data());
    ++at;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AeadOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  crypto::Key key{};
  key[0] = 1;
  crypto::ChaChaPoly aead(key);
  auto pkt = ipv4(size);
  const size_t len = size + 32;
  std::vector<uint8_t> batch(kBatch * len);
  size_t at = kBatch;
  uint64_t counter = 0;
  for (auto _ : state) {
    if (at == kBatch) {
      state.PauseTiming();
      for (size_t i = 0; i < kBatch; ++i) {
        uint8_t* m = batch.data() + i * len;
        std::memcpy(m + 16, pkt.data(), size);
        (void)aead.seal(crypto::ChaChaPoly::counter_nonce(counter + i), {},
                        std::span(m + 16, size + 16), size);
      }
      at = 0;
      state.ResumeTiming();
    }
    uint8_t* m = batch.data() + at * len;
    // The nonce counter + at matches the counter + i used when this slot was sealed. Opening
    // decrypts in place, so a slot cannot be opened twice. counter advances by kBatch only after
    // the last slot, so the next refill seals with fresh nonces.
    auto r = aead.open(crypto::ChaChaPoly::counter_nonce(counter + at), {},
                       std::span(m + 16, size + 16));
    benchmark::DoNotOptimize(r);
    if (++at == kBatch) counter += kBatch;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_TunnelSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_AeadSeal)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_TunnelOpen)->Arg(64)->Arg(512)->Arg(1420);
BENCHMARK(BM_AeadOpen)->Arg(64)->Arg(512)->Arg(1420);

// Collects bytes/s per benchmark so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The base class prints the table first. Then bytes_per_second is stored under the full name,
  // such as "BM_TunnelSeal/64"; a later run of the same name replaces the earlier value.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
  }
  void print_ratios() const {
    std::printf("\nratio tunnel / bare AEAD (goal above 0.9):\n");
    for (const char* dir : {"Seal", "Open"}) {
      for (int size : {64, 512, 1420}) {
        auto t = rate_.find(std::string("BM_Tunnel") + dir + "/" + std::to_string(size));
        auto b = rate_.find(std::string("BM_Aead") + dir + "/" + std::to_string(size));
        // Skips a size whose pair is missing, for instance when filtered out, or whose baseline is
        // zero. For example, tunnel 1.8e9 against AEAD 2.0e9 prints 0.900.
        if (t == rate_.end() || b == rate_.end() || b->second <= 0) continue;
        std::printf("  %s %5d bytes: %.3f  (tunnel %.2f GB/s, AEAD %.2f GB/s)\n", dir, size,
                    t->second / b->second, t->second / 1e9, b->second / 1e9);
      }
    }
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  // Logging goes to stderr under the "error" filter before any benchmark runs.
  zq::log::init(stderr, false, *zq::log::Filter::parse("error"));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Printed after every benchmark has run, so all rates are collected.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
