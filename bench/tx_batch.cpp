// zq-bench: device
// Transmit batch building: 64 packets of 1,400 bytes written into their 2,048-byte places, the
// batch planned into segmented sends and handed to a send layer that only looks at the message
// headers (no system call). The baseline copies the same bytes into one buffer, measured in the
// same run, so the ratio shows what the batch bookkeeping costs on top of the copy.
#include "device/io/tx_batch.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "device/io/batched_send.h"

namespace {

using namespace zq::device;
using zq::SocketAddr;

constexpr size_t kPacket = 1400;
constexpr size_t kPackets = 64;

class CountingSys final : public DeviceIo {
 public:
  size_t bytes = 0;
  int sendmmsg(int, mmsghdr* m, unsigned n) override {
    for (unsigned i = 0; i < n; ++i) bytes += m[i].msg_hdr.msg_iov[0].iov_len;
    return static_cast<int>(n);
  }
  ssize_t sendmsg(int, const msghdr* m) override {
    ssize_t t = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i) t += static_cast<ssize_t>(m->msg_iov[i].iov_len);
    bytes += static_cast<size_t>(t);
    return t;
  }
  int64_t now_seconds() override { return 0; }
};

void BM_CopyBaseline(benchmark::State& state) {
  std::vector<uint8_t> src(kPacket, 0x5A), dst(kPacket * kPackets);
  for (auto _ : state) {
    for (size_t i = 0; i < kPackets; ++i)
      std::memcpy(dst.data() + i * kPacket, src.data(), kPacket);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kPacket));
}

void BM_BuildBatch(benchmark::State& state) {
  std::vector<uint8_t> src(kPacket, 0x5A);
  TxBatch batch(kTxBufferVnet);
  for (auto _ : state) {
    batch.clear();
    while (batch.has_room()) {
      auto place = batch.next_place();
      std::memcpy(place.data(), src.data(), kPacket);
      batch.commit(kPacket);
    }
    benchmark::DoNotOptimize(batch.count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kPacket));
}

void BM_BuildPlanAndSend(benchmark::State& state) {
  const bool gso = state.range(0) != 0;
  std::vector<uint8_t> src(kPacket, 0x5A);
  TxBatch batch(kTxBufferVnet);
  CountingSys sys;
  const SocketAddr dest = *SocketAddr::parse("192.0.2.1:51820");
  for (auto _ : state) {
    batch.clear();
    for (size_t i = 0; i < kPackets; ++i) {
      auto place = batch.next_place();
      const size_t len = i + 1 == kPackets ? 600 : kPacket;
      std::memcpy(place.data(), src.data(), len);
      batch.commit(len);
    }
    benchmark::DoNotOptimize(send_gso_batch(sys, -1, &dest, batch, gso));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPackets * kPacket));
}

void BM_PlanMixedSizes(benchmark::State& state) {
  std::vector<size_t> sizes(kPackets);
  for (size_t i = 0; i < kPackets; ++i) sizes[i] = (i % 9 == 8) ? 900 : kPacket;
  for (auto _ : state) benchmark::DoNotOptimize(plan_tx_sends(sizes, true));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets));
}

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_BuildBatch);
BENCHMARK(BM_BuildPlanAndSend)->Arg(1)->Arg(0);
BENCHMARK(BM_PlanMixedSizes);

}  // namespace
