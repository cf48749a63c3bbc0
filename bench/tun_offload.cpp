// zq-bench: device
// TUN offload throughput: splitting a 64 KiB TCP segmentation frame (MSS 1,400) into checked
// segments, and coalescing 46 decrypted 1,400-byte segments into one write. The baseline is a
// plain copy of the same bytes, measured in the same run.
#include "device/io/tun_offload.h"

#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstring>
#include <vector>

namespace {

using namespace zq::device;
using zq::fold_sum;
using zq::ones_complement_sum;

constexpr size_t kMss = 1400;
constexpr size_t kSegments = 46;
constexpr size_t kPayload = kMss * kSegments;  // 64,400 bytes

// Both helpers write big-endian, the network byte order.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<uint8_t> tcp4(size_t payload, uint32_t seq, uint16_t id) {
  std::vector<uint8_t> p(40 + payload, 0xAB);
  std::memset(p.data(), 0, 40);
  p[0] = 0x45;
  put16(&p[2], static_cast<uint16_t>(p.size() > 65535 ? 0 : p.size()));
  put16(&p[4], id);
  put16(&p[6], 0x4000);
  p[8] = 64;
  p[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
  std::memcpy(&p[12], addrs, 8);
  ipv4_header_checksum(p.data(), 20);
  put16(&p[20], 40000);
  put16(&p[22], 443);
  put32(&p[24], seq);
  p[32] = 0x50;
  p[33] = 0x10;
  put16(&p[34], 500);
  // Summed while the TCP checksum field is still zero from the memset. The pseudo-header over a
  // TCP length of size - 20 seeds the sum over the TCP header and payload, which is folded to 16
  // bits and inverted.
  uint64_t sum =
      pseudo_header_sum(p.data(), IpVersion::V4, 6, static_cast<uint32_t>(p.size() - 20));
  uint16_t c = static_cast<uint16_t>(~fold_sum(ones_complement_sum(&p[20], p.size() - 20, sum)));
  std::memcpy(&p[36], &c, 2);
  return p;
}

// Has writev's shape: it sums the lengths and reports all of them written without touching the
// descriptor.
ssize_t discard(int, const iovec* iov, int n) {
  ssize_t t = 0;
  for (int i = 0; i < n; ++i) t += static_cast<ssize_t>(iov[i].iov_len);
  return t;
}

void BM_CopyBaseline(benchmark::State& state) {
  // Copies header plus payload but counts kPayload bytes, the same count the other two benchmarks
  // report.
  std::vector<uint8_t> src(kPayload + 40, 1), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_Split(benchmark::State& state) {
  auto frame = tcp4(kPayload, 1, 1);
  VirtioNetHdr h;
  // The header asks for a checksum at csum_start 20 plus csum_offset 16, byte 36, where tcp4 wrote
  // the TCP checksum.
  h.flags = kVnetNeedsCsum;
  h.gso_type = kGsoTcpV4;
  h.hdr_len = 40;
  h.gso_size = kMss;
  h.csum_start = 20;
  h.csum_offset = 16;
  // Each of the 46 segments carries its own 40-byte header, 46 × 1,440 = 66,240 bytes, which 80
  // KiB holds. next() writes after `used` and returns a size; the loop ends when it returns none.
  std::vector<uint8_t> out(80 * 1024);
  for (auto _ : state) {
    GsoSplitter s;
    s.start(h, frame.data(), frame.size());
    size_t used = 0;
    while (auto n = s.next(std::span<uint8_t>(out).subspan(used))) used += *n;
    benchmark::DoNotOptimize(used);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

void BM_Coalesce(benchmark::State& state) {
  std::vector<std::vector<uint8_t>> packets;
  // Sequence numbers 1, 1401, 2801 and so on, so each segment begins where the previous one ends;
  // the IDs run from 0 to 45.
  for (size_t i = 0; i < kSegments; ++i)
    packets.push_back(tcp4(kMss, static_cast<uint32_t>(1 + i * kMss), static_cast<uint16_t>(i)));
  GroSlot slot;
  TunSink sink{-1, true, &discard};
  for (auto _ : state) {
    // Each iteration appends all 46 packets and flushes, so both are timed. The append results are
    // not checked.
    for (auto& p : packets) gro_try_append(slot, p.data(), p.size());
    gro_flush(slot, sink);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

BENCHMARK(BM_CopyBaseline);
BENCHMARK(BM_Split);
BENCHMARK(BM_Coalesce);

}  // namespace
