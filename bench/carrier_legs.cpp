// zq-bench: carrier
// The leg planner's tick with three legs beside an empty call, and the leg pump's 1,400-byte
// datagrams through a wss leg on loopback to the Python WebSocket peer, beside raw TCP writes of
// the same WebSocket frames to a loopback sink in the same run ("x_raw": the pump's share).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "bench_paths.h"
#include "carrier/leg_dialer.h"
#include "carrier/leg_planner.h"
#include "carrier/leg_pump.h"
#include "support/openssl_cli.h"
#include "wire/cert_verifier.h"
#include "wire/ws_client.h"

namespace {

using namespace zq;
using namespace zq::carrier;
using Clock = std::chrono::steady_clock;

// Each benchmark iteration moves 2,000 datagrams of 1,400 bytes, which is 2.8 MB.
constexpr size_t kDatagram = 1'400;
constexpr int kBatch = 2'000;

void BM_PlannerEmptyTick(benchmark::State& state) {
  LegPlanner p(45'000);
  for (auto _ : state) {
    auto actions = tick(p, TickReason::Periodic, 1'000, {});
    benchmark::DoNotOptimize(actions);
  }
}
BENCHMARK(BM_PlannerEmptyTick);

// Two ticks prime the planner before timing starts: a Traffic tick at time 0, then a Periodic tick
// at 900 with the three views. The timed ticks at 1,000 therefore meet a planner that has already
// seen these legs, not a fresh one.
void BM_PlannerTickThreeLegs(benchmark::State& state) {
  LegPlanner p(45'000);
  tick(p, TickReason::Traffic, 0, {});
  const std::vector<LegView> views = {
      {1, LegPhase::Up, LegViewStats{200, 900, std::nullopt, 0}, 0},
      {2, LegPhase::Dialing, std::nullopt, 800},
      {3, LegPhase::Down, LegViewStats{100, 150, std::nullopt, 1}, 50},
  };
  tick(p, TickReason::Periodic, 900, views);
  for (auto _ : state) {
    auto actions = tick(p, TickReason::Periodic, 1'000, views);
    benchmark::DoNotOptimize(actions);
  }
}
BENCHMARK(BM_PlannerTickThreeLegs);

// The Python peer serving wss with a fresh certificate, for the life of the process.
struct Peer {
  // `dir` holds the peer's log and its TLS files, and `tls_dir` is its path with an empty file
  // name.
  zq::testing::ScratchDir dir;
  pid_t pid = -1;
  uint16_t port = 0;
  wire::Pin32 pin{};

  Peer() {
    const std::string log_path = dir.file("peer.log");
    const std::string script =
        std::string(zq_bench_source_dir()) + "/tests/wire/scripts/ws_peer.py";
    const std::string tls_dir = dir.file("");
    // The child sends its stdout and stderr into the log and runs the script on port 0, so the OS
    // picks the port. `_exit(127)` keeps a child whose `execl` failed from going on to run the
    // parent's benchmarks.
    pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1", "0", "--tls",
              tls_dir.c_str(), "--mode", "sink", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string log;
    // The loop rereads the whole log every 10 ms, up to 2,000 times (about 20 s), until the script
    // has printed "port ".
    for (int i = 0; i < 2'000 && log.find("port ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(log_path);
      std::stringstream s;
      s << in.rdbuf();
      log = s.str();
    }
    port = static_cast<uint16_t>(std::stoi(log.substr(log.find("port ") + 5)));
    // The 64 hex characters after "pin " decode to the 32 bytes copied into `pin`. The TLS
    // verifier then checks the server against them.
    const auto p = hex_decode(log.substr(log.find("pin ") + 4, 64));
    std::copy(p->begin(), p->end(), pin.begin());
  }
  // SIGTERM followed by `waitpid` reaps the child, so no python process outlives the benchmark
  // binary.
  ~Peer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// Only the first candidate is tried, with a blocking connect, and the second argument is ignored.
// The caller must pass a non-empty list.
tl::expected<UniqueFd, IoError> connect_first(const std::vector<SocketAddr>& c, uint32_t) {
  UniqueFd fd(::socket(c.front().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), c.front().raw(), c.front().length()) != 0)
    return tl::unexpected(IoError::from_errno(errno));
  return fd;
}

void BM_PumpWssDatagrams(benchmark::State& state) {
  // The static local starts one peer process on the first call and keeps it until the process
  // exits.
  static Peer peer;
  auto params = std::make_shared<ShimParams>();
  params->url = "wss://carrier.test:" + std::to_string(peer.port) + "/leg";
  params->candidates = {SocketAddr(*IpAddress::parse("127.0.0.1"), peer.port)};
  params->connector = connect_first;
  auto config = std::make_shared<wire::TlsClientConfig>();
  config->verifier = std::make_shared<wire::PinVerifier>(peer.pin);
  params->tls = config;
  RecentLegAddrs table;
  auto dialed = dial_leg(DialRequest{params, params->candidates, {}, 1}, table);
  if (!dialed.leg) {
    state.SkipWithError(dialed.leg.error().source.to_string().c_str());
    return;
  }
  auto channel = std::make_shared<LegChannel>();
  auto stats = std::make_shared<LegStats>();
  LegPumpIo io{std::move(dialed.leg->stream),        channel,     stats, -1, false,
               std::make_shared<SharedTunnelAddr>(), Clock::now()};
  // The pump runs on its own thread, and `pump.get()` below joins it after the stop flag is set.
  auto pump = std::async(std::launch::async,
                         [io = std::move(io)]() mutable { return run_leg_pump(std::move(io)); });
  const std::vector<uint8_t> datagram(kDatagram, 0x42);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // The count is raised before the push. The drain wait below ends only when it falls back to
      // zero, or when the leg reports closed. A full channel is retried with a yield.
      stats->queued_bytes += kDatagram;
      while (!channel->push({datagram, 0}) && !stats->closed.load()) std::this_thread::yield();
    }
    while (stats->queued_bytes.load() != 0 && !stats->closed.load()) std::this_thread::yield();
    if (stats->closed.load()) {
      state.SkipWithError("the leg ended");
      break;
    }
  }
  stats->stop->store(true);
  pump.get();
  // With ten iterations this records 20,000 datagrams and 28,000,000 bytes.
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t{kDatagram});
}
// Real time is used because the work happens on the pump thread and in the peer process, not on
// the benchmark thread.
BENCHMARK(BM_PumpWssDatagrams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same client frames written straight to a loopback TCP socket whose far end drains them.
void BM_RawTcpFrames(benchmark::State& state) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const SocketAddr any = *SocketAddr::parse("127.0.0.1:0");
  ::bind(listener.get(), any.raw(), any.length());
  ::listen(listener.get(), 1);
  const SocketAddr at = *SocketAddr::local_of(listener.get());
  // The sink reads and discards until `recv` returns 0. That happens once `fd.reset()` closes the
  // client end, which is what lets `join` return.
  std::thread sink([&] {
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    std::vector<uint8_t> buf(65536);
    while (::recv(conn.get(), buf.data(), buf.size(), 0) > 0) {
    }
  });
  UniqueFd fd = *connect_first({at}, 0);
  std::vector<uint8_t> frame;
  // The frame is encoded once and resent, so the mask stays the same on every send. The inner loop
  // finishes partial sends and stops on an error.
  wire::WsMaskPool pool;
  (void)wire::ws_encode_frame(frame, pool, wire::system_ws_random(), wire::ws_opcode::kBinary,
                              std::vector<uint8_t>(kDatagram, 0x42));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      size_t off = 0;
      while (off < frame.size()) {
        const ssize_t n = ::send(fd.get(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
  }
  fd.reset();
  sink.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * int64_t{kDatagram});
}
BENCHMARK(BM_RawTcpFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
