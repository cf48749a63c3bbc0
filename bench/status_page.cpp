// zq-bench: agent
// The status page server on loopback: GET /status answered per second ("rps") and the 99th
// percentile of one request's latency ("p99_us"), with 1 and with 20 clients at once, beside a
// bare accept-write-close TCP server measured in the same run (BM_BareServer: the floor that
// accept, a thread-less write and close cost here). Then the process's resident memory with 32
// slow connections held open ("held_rss_kb") beside its idle value ("idle_rss_kb"). Each client
// connects from a loopback address of its own (127.0.1.N), as LAN hosts do: the server keeps a
// share of its slots per peer address.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/portal.h"

namespace {

using Clock = std::chrono::steady_clock;

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 512);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// From 127.0.1.<source> when `source` is above 0.
int connect_loopback(uint16_t port, int source = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // For source 3 the bound address is 0x7f000100 + 3 = 0x7f000103, that is 127.0.1.3. Binding it
  // before connect fixes the client's address. A failed bind or connect closes the socket and
  // returns -1.
  if (source > 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000100u + static_cast<uint32_t>(source));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request, read to the server's close.
bool one_request(uint16_t port, int source) {
  // Built once and shared by every client thread; the blank line ends the request.
  static const std::string req = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int fd = connect_loopback(port, source);
  if (fd < 0) return false;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[8192];
  size_t got = 0;
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
  ::close(fd);
  return got > 0;
}

struct PortalServer {
  // Members initialize before this body runs, so `server` already exists here. The status record
  // gets a 600-character show string and 40 rows so the page has a sizeable body. state_dir names
  // a path that does not exist. `port` is filled by listen_loopback while the listener is handed
  // over.
  PortalServer() {
    ctx = std::make_shared<zq::agent::PortalContext>();
    ctx->status = std::make_shared<zq::agent::StatusRecord>();
    ctx->state_dir = "/nonexistent";
    auto& f = ctx->status->facts;
    f.tier = "pro";
    f.show = std::string(600, 'x');
    for (int i = 0; i < 40; ++i)
      f.rows.push_back(
          {"loc" + std::to_string(i), "City " + std::to_string(i), "DE", "free", true});
    server.start();
    server.listen(server.add_service(zq::agent::portal_service(ctx)),
                  zq::UniqueFd(listen_loopback(port)));
  }
  std::shared_ptr<zq::agent::PortalContext> ctx;
  uint16_t port = 0;
  zq::LocalServer server{"zq-local", "zq::portal"};
};

struct BareServer {
  BareServer() {
    fd = listen_loopback(port);
    // Answers each connection with a fixed 2-byte JSON body: one recv, one send, close, with no
    // parsing and no thread per client. The loop returns only when accept4 fails with EINVAL or
    // EBADF; any other error retries.
    loop = std::thread([this] {
      static const std::string answer =
          "HTTP/1.1 200 \r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINVAL || errno == EBADF) return;
          continue;
        }
        char buf[512];
        (void)::recv(c, buf, sizeof buf, 0);
        ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown is what makes the blocked accept4 fail so the thread can return. The join comes
  // before close so the descriptor stays valid while the thread may still use it.
  ~BareServer() {
    ::shutdown(fd, SHUT_RDWR);
    loop.join();
    ::close(fd);
  }
  int fd = -1;
  uint16_t port = 0;
  std::thread loop;
};

// `clients` threads, each sending `per_client` requests one after another.
void drive(benchmark::State& state, uint16_t port) {
  const int clients = static_cast<int>(state.range(0));
  // With 1 client this is 210 requests per iteration. With 20 clients it is 200/20 + 10 = 20 each,
  // 400 in all, so both cases have enough samples for a p99.
  const int per_client = 200 / clients + 10;
  std::vector<double> latencies;
  size_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Each thread appends only to its own vector, so no lock is needed; the vectors are merged
    // after the join.
    std::vector<std::vector<double>> each(static_cast<size_t>(clients));
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for (int i = 0; i < per_client; ++i) {
          auto t0 = Clock::now();
          one_request(port, c + 1);
          each[static_cast<size_t>(c)].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    for (auto& t : threads) t.join();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // Manual time is the wall time of the whole batch, thread start and join included. rps then
    // divides all requests by the sum of these times.
    state.SetIterationTime(s);
    seconds += s;
    for (auto& v : each) latencies.insert(latencies.end(), v.begin(), v.end());
    total += static_cast<size_t>(clients * per_client);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["rps"] = seconds > 0 ? static_cast<double>(total) / seconds : 0;
  // Latencies are pooled over all iterations. With 210 samples the index is 210*99/100 = 207, the
  // 208th smallest.
  state.counters["p99_us"] =
      latencies.empty() ? 0
                        : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}

void BM_StatusPage(benchmark::State& state) {
  PortalServer server;
  drive(state, server.port);
}
BENCHMARK(BM_StatusPage)->Arg(1)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareServer(benchmark::State& state) {
  BareServer server;
  drive(state, server.port);
}
BENCHMARK(BM_BareServer)->Arg(1)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // Skips the rest of the line, up to 1 MiB, so the next read gets the next key. /proc reports
    // the value in kB. The function returns 0 if no VmRSS line is found.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void BM_HeldSlowConnections(benchmark::State& state) {
  PortalServer server;
  long idle = 0;
  long held = 0;
  for (auto _ : state) {
    // Sampled before this iteration opens any slow connection.
    idle = rss_kb();
    std::vector<int> slow;
    for (size_t i = 0; i < zq::agent::kMaxConnections; ++i) {
      int fd = connect_loopback(server.port, static_cast<int>(i) + 1);
      ::send(fd, "GET /status HT", 14, MSG_NOSIGNAL);
      slow.push_back(fd);
    }
    // The sample waits until the server reports every connection open, so `held` includes all of
    // them.
    while (server.server.open_connections() < zq::agent::kMaxConnections)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    held = rss_kb();
    for (int fd : slow) ::close(fd);
    // Waiting until the count returns to zero gives the next iteration the same idle starting
    // point.
    while (server.server.open_connections() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  state.counters["idle_rss_kb"] = static_cast<double>(idle);
  state.counters["held_rss_kb"] = static_cast<double>(held);
}
// Three fixed iterations; both counters keep the last iteration's samples.
BENCHMARK(BM_HeldSlowConnections)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
