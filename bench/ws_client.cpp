// zq-bench: wire
// What a carrier leg's WebSocket costs per datagram. Receiving: `feed` over 1,400-byte binary
// messages, each arriving whole or split in three reads, beside a plain copy of the same bytes
// into per-message buffers (the least any reader must do). Sending: `send_binary` per frame,
// masking and framing included, beside masking the payload alone.
#include "wire/ws_client.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "wire/ws_test_util.h"

namespace {

using namespace zq::wire;

constexpr size_t kMessage = 1400;
constexpr size_t kBatch = 64;

// Concatenates 64 server frames whose payloads cycle through the letters a to z. Every frame has
// the same length, so a frame's size is the stream size divided by 64.
std::vector<uint8_t> stream() {
  std::vector<uint8_t> s;
  for (size_t i = 0; i < kBatch; ++i) {
    test::append(s,
                 test::server_frame(ws_opcode::kBinary, std::string(kMessage, char('a' + i % 26))));
  }
  return s;
}

void bytes_rate(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * per_iteration));
}

void BM_FeedBaselineCopy(benchmark::State& state) {
  const auto s = stream();
  const size_t frame = s.size() / kBatch;
  std::vector<std::vector<uint8_t>> out(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      // The first 4 bytes of each frame are skipped as its header, so only the 1,400 payload bytes
      // are copied.
      out[i].assign(s.begin() + static_cast<ptrdiff_t>(i * frame + 4),
                    s.begin() + static_cast<ptrdiff_t>((i + 1) * frame));
    }
    benchmark::DoNotOptimize(out.data());
    // Emptying each buffer releases it, so the next pass allocates again as a reader making fresh
    // per-message buffers would.
    for (auto& o : out) o = {};
  }
  bytes_rate(state, s.size());
}
BENCHMARK(BM_FeedBaselineCopy);

void BM_FeedWhole(benchmark::State& state) {
  const auto s = stream();
  WsClient c = test::open_client(1 << 20);
  std::vector<WsEvent> events;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so after the first pass events are stored without
    // growing it.
    events.clear();
    if (!c.feed(s, events)) state.SkipWithError("feed failed");
    benchmark::DoNotOptimize(events.data());
  }
  bytes_rate(state, s.size());
}
BENCHMARK(BM_FeedWhole);

void BM_FeedSplitInThree(benchmark::State& state) {
  const auto s = stream();
  const size_t frame = s.size() / kBatch;
  // The cuts give each frame three pieces of 500, 500 and frame minus 1,000 bytes; the first ends
  // inside the payload, so the client must carry partial state from one feed to the next.
  const size_t cuts[] = {0, 500, 1000, frame};
  WsClient c = test::open_client(1 << 20);
  std::vector<WsEvent> events;
  for (auto _ : state) {
    events.clear();
    for (size_t i = 0; i < kBatch; ++i) {
      for (int k = 0; k < 3; ++k) {
        const std::span<const uint8_t> piece(s.data() + i * frame + cuts[k], cuts[k + 1] - cuts[k]);
        if (!c.feed(piece, events)) state.SkipWithError("feed failed");
      }
    }
    benchmark::DoNotOptimize(events.data());
  }
  bytes_rate(state, s.size());
}
BENCHMARK(BM_FeedSplitInThree);

void BM_SendMaskBaseline(benchmark::State& state) {
  std::vector<uint8_t> payload(kMessage, 0x5A), out(kMessage + 8);
  // The 4-byte mask is written twice so one 64-bit XOR masks 8 payload bytes; 1,400 is 175 words
  // of 8, so the loop covers every byte.
  const uint8_t mask[8] = {0x37, 0xfa, 0x21, 0x3d, 0x37, 0xfa, 0x21, 0x3d};
  uint64_t m8;
  std::memcpy(&m8, mask, 8);
  for (auto _ : state) {
    // Word at a time, as any careful masker would.
    for (size_t i = 0; i + 8 <= kMessage; i += 8) {
      uint64_t w;
      std::memcpy(&w, payload.data() + i, 8);
      w ^= m8;
      // The output starts 8 bytes in, leaving room at its front the size the buffer was given for
      // a header.
      std::memcpy(out.data() + 8 + i, &w, 8);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // One frame per iteration, so the inverted iteration rate reads as time per frame.
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendMaskBaseline);

void BM_SendBinary(benchmark::State& state) {
  std::vector<uint8_t> payload(kMessage, 0x5A);
  WsClient c = test::open_client(1 << 20, {});
  for (auto _ : state) {
    if (!c.send_binary(payload)) state.SkipWithError("send failed");
    // Taking the output each pass keeps encoded frames from piling up in the client.
    auto out = c.take_output();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendBinary);

}  // namespace
