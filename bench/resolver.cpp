// zq-bench: engine_host
// What name resolution costs a connection, inside a network namespace of its own (run it
// through bench/resolver.sh, as root): the time to the first dialled address when the system
// answer is instant and when the system lane stays silent and the DNS-over-HTTPS lane (dnsdist
// with dnsmasq behind it) answers after the hedge; the own UDP resolver's query round trip
// beside dig against the same dnsmasq; and the resolver threads left alive by 100 timed-out
// lookups, before and after their server answers again.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine_host/dns_servers.h"
#include "engine_host/process_counts.h"
#include "engine_host/resolve_spawn.h"
#include "engine_host/system_lane.h"

namespace {

using namespace zq;
using namespace zq::engine_host;
using engine_host::testing::Dnsdist;
using engine_host::testing::Dnsmasq;
using engine_host::testing::ScratchDir;

constexpr uint32_t kMark = 0x7e;
constexpr uint16_t kDialPort = 8443;
constexpr uint16_t kSilentPort = 5354;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Everything the benchmarks share: dnsmasq on 127.0.0.1:53 knowing the benchmark's names, a
// UDP socket on 127.0.0.1:5354 that never answers, dnsdist's DNS-over-HTTPS in front of dnsmasq,
// and a listener on 198.18.5.2 (an address of the namespace's loopback) the dials reach.
struct Bed {
  ScratchDir dir;
  Dnsmasq dnsmasq{"127.0.0.1", 53, {"--host-record=api.svc.test,198.18.5.2"}};
  uint16_t doh_port = wire::testing::free_port();
  Dnsdist doh{{"127.0.0.1"}, doh_port, dnsmasq};
  UniqueFd silent;
  UniqueFd listener;
  std::thread acceptor;

  Bed() {
    silent = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddr quiet(*IpAddress::parse("127.0.0.1"), kSilentPort);
    ::bind(silent.get(), quiet.raw(), quiet.length());
    listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const SocketAddr at(*IpAddress::parse("198.18.5.2"), kDialPort);
    ::bind(listener.get(), at.raw(), at.length());
    ::listen(listener.get(), 128);
    acceptor = std::thread([fd = listener.get()] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::close(c);
      }
    });
    acceptor.detach();
    if (!dnsmasq.ready("api.svc.test") || !doh.ready()) {
      std::fprintf(stderr, "the name servers did not start (run through bench/resolver.sh)\n");
      std::exit(2);
    }
  }
  SpawnOptions options(const char* hosts, uint16_t dns_port) const {
    SpawnOptions o;
    o.udp.hosts = dir.write("hosts", hosts);
    o.udp.resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    o.udp.server_port = dns_port;
    return o;
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

std::shared_ptr<const wire::SharedTlsConfig> trust() {
  auto anchors =
      std::make_shared<wire::DerAnchors>(wire::DerAnchors{wire::testing::Certs::get().der("ca")});
  const wire::TlsTrust t = wire::RootStore{anchors};
  return std::make_shared<const wire::SharedTlsConfig>(
      wire::SharedTlsConfig{t, wire::tls_config(t)->client});
}

// One resolution into a connected socket, from a fresh resolver state (no cache, no memo).
void first_dial(benchmark::State& state, const SpawnOptions& base, const char* host,
                bool with_lane) {
  Bed& b = bed();
  engine::LaneSettings settings;
  settings.service_domain = "svc.test";
  if (with_lane) {
    engine::LaneTarget target;
    target.address = *IpAddress::parse("127.0.0.1");
    target.port = b.doh_port;
    target.tls_name = "test.zq.example";
    target.lane = engine::LaneKind::DohSni;
    settings.targets = {target};
  }
  const auto tls = trust();
  for (auto _ : state) {
    state.PauseTiming();
    auto lanes = engine_host::new_dns_lanes(settings);
    lanes->mark = kMark;
    ResolverState resolver(lanes, [] { return int64_t{1'800'000'000'000}; });
    resolver.on_host_event({engine::HostEventKind::Label, 0, 0, std::string("wired")});
    SpawnOptions o = base;
    o.doh = doh_over(lanes, tls);
    Lookup lookup;
    lookup.host = host;
    lookup.targets = lanes->settings->targets;
    const std::atomic<bool> cancel{false};
    state.ResumeTiming();
    const auto r = resolve_spawn(resolver, lookup, kDialPort, now_ms() + 5000, cancel, o);
    if (!r) {
      state.SkipWithError(
          ("the resolution failed with code " + std::to_string(static_cast<int>(r.error())))
              .c_str());
      break;
    }
  }
}

void BM_FirstDialInstantSystemAnswer(benchmark::State& state) {
  first_dial(state, bed().options("198.18.5.2 www.bench.test\n", 53), "www.bench.test", false);
}
BENCHMARK(BM_FirstDialInstantSystemAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FirstDialUnderHedge(benchmark::State& state) {
  // The system lane asks a server that never answers; the lane's answer is dialled.
  first_dial(state, bed().options("", kSilentPort), "api.svc.test", true);
}
BENCHMARK(BM_FirstDialUnderHedge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_OwnUdpResolverRoundTrip(benchmark::State& state) {
  bed();
  UdpResolverConfig c;
  c.server_port = 53;
  const IpAddress server = *IpAddress::parse("127.0.0.1");
  for (auto _ : state) {
    const auto r = udp_exchange(kMark, server, "api.svc.test", kDnsTypeA, c);
    if (!r) {
      state.SkipWithError("no answer");
      break;
    }
  }
}
BENCHMARK(BM_OwnUdpResolverRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// dig's own round trip against the same dnsmasq: one dig process asks 1,000 questions from a
// batch file, so the process start is spread over them.
void BM_DigRoundTrip(benchmark::State& state) {
  Bed& b = bed();
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "api.svc.test A\n";
  const std::string file = b.dir.write("dig.batch", batch);
  const std::string cmd =
      "dig @127.0.0.1 -p 53 +tries=1 +time=2 +noall +answer -f " + file + " >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dig failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["per_query_us"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 1000,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_DigRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Threads alive beyond the start after 100 lookups time out against the silent server, and
// after that server starts answering every waiting query with NXDOMAIN.
void BM_ThreadsAfterTimedOutLookups(benchmark::State& state) {
  Bed& b = bed();
  UdpResolverConfig c;
  c.hosts = b.dir.write("hosts.empty", "");
  c.resolv_conf = b.dir.write("resolv.silent", "nameserver 127.0.0.1\n");
  c.server_port = kSilentPort;
  c.timeout_ms = 20'000;
  for (auto _ : state) {
    const int before = engine_host::testing::count_tasks();
    for (int i = 0; i < 100; ++i) (void)resolve_with_timeout(kMark, "late.svc.test", 443, 1, c);
    const int waiting = engine_host::testing::count_tasks() - before;
    timeval tv{0, 50'000};
    ::setsockopt(b.silent.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int64_t deadline = now_ms() + 15'000;
    for (int quiet = 0; quiet < 3 && now_ms() < deadline;) {
      quiet = engine_host::testing::count_tasks() <= before ? quiet + 1 : 0;
      std::array<uint8_t, 512> q;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(b.silent.get(), q.data(), q.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      q[2] |= 0x80;
      q[3] = (q[3] & 0xf0) | 3;
      ::sendto(b.silent.get(), q.data(), static_cast<size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&from), flen);
    }
    state.counters["threads_after_timeouts"] = waiting;
    state.counters["threads_after_answers"] = engine_host::testing::count_tasks() - before;
  }
}
BENCHMARK(BM_ThreadsAfterTimedOutLookups)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
