// zq-bench: uapi
// One UAPI "set" that replaces all peers with 1,000 new ones (each with an endpoint, two allowed
// IPs and a keepalive), applied to a device the way a worker applies it: read into operations,
// then applied under the device's writer gate. Beside it, in the same run, the reading alone,
// so the report shows how the time splits between checking the lines and changing the device.
// BM_WriteHoldReplace1000Peers times only the writer hold (begin_exclusive to end_exclusive),
// with the routing and maps rebuilt per peer (arg 0, as before batching) or once per request
// (arg 1, as the server does it), so one run shows what batching saves. BM_SetOnePeerPrefixes
// sends one peer with 10k, 40k and 250k allowed IPs, so the run shows the growth is linear;
// BM_ReaderStallOnePeerPrefixes shows how long a reader of the device waits meanwhile.
// BM_SetOnePrefixWith250kInstalled: with 250k prefixes on one peer, a "set" that brings one
// prefix, for another peer (arg 0) or added to the large peer (arg 1): the routing table is
// edited, not rebuilt, so the first should not grow with the table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "tunnel/key_text.h"
#include "uapi/set_request.h"
#include "uapi/uapi_server.h"

namespace {

zq::Secret<32> private_key(uint32_t seed) {
  std::array<uint8_t, 32> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed >> (8 * (i % 4)) ^ i);
  a[0] &= 248;
  a[31] = static_cast<uint8_t>((a[31] & 127) | 64);
  return zq::Secret<32>(a);
}

std::vector<std::string> replace_request(size_t peers) {
  std::vector<std::string> lines;
  lines.push_back("private_key=" + zq::tunnel::key_to_hex(private_key(0).array()));
  lines.push_back("replace_peers=true");
  for (size_t i = 1; i <= peers; ++i) {
    const auto pub = zq::crypto::x25519_public_key(private_key(static_cast<uint32_t>(i)).array());
    lines.push_back("public_key=" + zq::tunnel::key_to_hex(pub));
    lines.push_back(fmt::format("endpoint=198.51.{}.{}:51820", i / 250, i % 250 + 1));
    lines.push_back("persistent_keepalive_interval=25");
    lines.push_back("replace_allowed_ips=true");
    lines.push_back(fmt::format("allowed_ip=10.{}.{}.0/24", i / 250, i % 250));
    lines.push_back(fmt::format("allowed_ip=fd00:{:x}::/64", i));
  }
  return lines;
}

const std::vector<std::string>& request_1000() {
  static const std::vector<std::string> lines = replace_request(1000);
  return lines;
}

void BM_SetReplace1000Peers(benchmark::State& state) {
  auto device = std::make_shared<zq::device::Device>("zqbench0", zq::device::DeviceConfig{});
  zq::uapi::UapiServer server;
  const auto& lines = request_1000();
  for (auto _ : state) {
    zq::device::ReadSide r(device->lock);
    if (server.apply_set(*device, lines) != 0) state.SkipWithError("set refused");
  }
  state.counters["peers"] = 1000;
}
BENCHMARK(BM_SetReplace1000Peers)->Unit(benchmark::kMillisecond);

void BM_WriteHoldReplace1000Peers(benchmark::State& state) {
  auto device = std::make_shared<zq::device::Device>("zqbench1", zq::device::DeviceConfig{});
  const bool batched = state.range(0) != 0;
  const auto transaction = zq::uapi::parse_set_lines(request_1000());
  for (auto _ : state) {
    zq::device::ReadSide r(device->lock);
    const auto start = std::chrono::steady_clock::now();
    device->begin_exclusive();
    uint32_t err;
    {
      std::optional<zq::device::PeerBatch> batch;
      if (batched) batch.emplace(*device);
      err = zq::uapi::apply_to_device(*device, transaction);
    }
    device->end_exclusive();
    const auto held = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(held).count());
    if (err != 0) state.SkipWithError("set refused");
  }
  state.counters["peers"] = 1000;
}
BENCHMARK(BM_WriteHoldReplace1000Peers)
    ->ArgName("batched")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReadSetLines1000Peers(benchmark::State& state) {
  const auto& lines = request_1000();
  for (auto _ : state) {
    auto t = zq::uapi::parse_set_lines(lines);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ReadSetLines1000Peers)->Unit(benchmark::kMillisecond);

// One peer with N allowed IPs in one "set", the whole path (reading, then applying under the
// writer gate), for 10k, 40k and 250k prefixes: the time should grow in proportion to N.
std::vector<std::string> one_peer_request(size_t prefixes) {
  std::vector<std::string> lines;
  lines.push_back("private_key=" + zq::tunnel::key_to_hex(private_key(0).array()));
  const auto pub = zq::crypto::x25519_public_key(private_key(1).array());
  lines.push_back("public_key=" + zq::tunnel::key_to_hex(pub));
  lines.push_back("replace_allowed_ips=true");
  for (size_t i = 0; i < prefixes; ++i) {
    lines.push_back(fmt::format("allowed_ip={}.{}.{}.0/24", 1 + i / 65536, i / 256 % 256, i % 256));
  }
  return lines;
}

void BM_SetOnePeerPrefixes(benchmark::State& state) {
  auto device = std::make_shared<zq::device::Device>("zqbench2", zq::device::DeviceConfig{});
  zq::uapi::UapiServer server;
  const auto lines = one_peer_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    zq::device::ReadSide r(device->lock);
    if (server.apply_set(*device, lines) != 0) state.SkipWithError("set refused");
  }
  state.counters["prefixes"] = static_cast<double>(state.range(0));
  state.counters["ns_per_prefix"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SetOnePeerPrefixes)
    ->ArgName("prefixes")
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(250000)
    ->Unit(benchmark::kMillisecond);

// What a reader of the device (a worker carrying traffic) feels while the same request is
// applied: the longest gap between two of its passes through the gate. The reading and the
// merging of the prefixes happen before the hold, and the log lines after it.
void BM_ReaderStallOnePeerPrefixes(benchmark::State& state) {
  auto device = std::make_shared<zq::device::Device>("zqbench3", zq::device::DeviceConfig{});
  zq::uapi::UapiServer server;
  const auto lines = one_peer_request(static_cast<size_t>(state.range(0)));
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    Clock::duration worst{};
    std::thread reader([&] {
      auto last = Clock::now();
      while (!done.load()) {
        { zq::device::ReadSide r(device->lock); }
        const auto t = Clock::now();
        worst = std::max(worst, t - last);
        last = t;
        std::this_thread::yield();
      }
    });
    uint32_t err;
    {
      zq::device::ReadSide r(device->lock);
      err = server.apply_set(*device, lines);
    }
    done = true;
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(worst).count());
    if (err != 0) state.SkipWithError("set refused");
  }
  state.counters["prefixes"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ReaderStallOnePeerPrefixes)
    ->ArgName("prefixes")
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(250000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SetOnePrefixWith250kInstalled(benchmark::State& state) {
  auto device = std::make_shared<zq::device::Device>("zqbench4", zq::device::DeviceConfig{});
  zq::uapi::UapiServer server;
  {
    zq::device::ReadSide r(device->lock);
    if (server.apply_set(*device, one_peer_request(250000)) != 0) state.SkipWithError("refused");
  }
  const bool to_large_peer = state.range(0) != 0;
  const auto large = zq::crypto::x25519_public_key(private_key(1).array());
  const auto other = zq::crypto::x25519_public_key(private_key(2).array());
  uint32_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> lines;
    if (to_large_peer) {
      lines = {"public_key=" + zq::tunnel::key_to_hex(large),
               fmt::format("allowed_ip=172.{}.{}.0/24", 16 + i / 65536 % 16, i / 256 % 256)};
    } else {
      lines = {"public_key=" + zq::tunnel::key_to_hex(other), "replace_allowed_ips=true",
               fmt::format("allowed_ip=172.16.{}.0/24", i % 256)};
    }
    ++i;
    state.ResumeTiming();
    zq::device::ReadSide r(device->lock);
    if (server.apply_set(*device, lines) != 0) state.SkipWithError("set refused");
  }
}
BENCHMARK(BM_SetOnePrefixWith250kInstalled)
    ->ArgName("to_large_peer")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
