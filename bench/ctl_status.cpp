// zq-bench: agent
// Status round trips over the control socket (connect, one request line, one reply line), with 1
// and with 20 clients at once, beside a bare Unix-socket echo of one line per connection measured
// the same way; p50 and p99 per run as counters. Then the serving process's RSS with 32 idle
// connections held open beside its idle RSS. Needs root (the server admits only root).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ctl_server.h"

namespace {

using namespace zq::agent;
namespace fs = std::filesystem;

// Creates one directory with mkdtemp on the first call, which replaces the X's with unique
// characters. The function-local static makes every later call, for the server and the echo
// socket, return that same path.
std::string scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zq-bench-ctl-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  return dir;
}

// Starts the control server lazily, once, with an empty status record and its socket under
// scratch()/sock. A failed start aborts the whole process instead of letting benchmarks run
// against nothing.
CtlServer& server() {
  static std::unique_ptr<CtlServer> s = [] {
    auto c = std::make_shared<Contract>();
    c->state_dir = scratch();
    c->status_path = scratch() + "/status.json";
    c->status = std::make_shared<StatusRecord>();
    CtlServerConfig config;
    config.iface = "zb0";
    config.dir = scratch() + "/sock";
    auto started = CtlServer::start(c, config, system_agent_io());
    if (!started) std::abort();
    return std::move(*started);
  }();
  return *s;
}

// One line per connection, echoed back.
const std::string& echo_path() {
  // Binds the listener once and leaves a detached accept loop running for the process's lifetime.
  // Each connection gets its own detached thread, which does one read of up to 4096 bytes, sends
  // back whatever arrived and closes.
  static const std::string path = [] {
    const std::string p = scratch() + "/echo.sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, p.c_str(), sizeof sa.sun_path - 1);
    // A backlog of 128 covers the 20 client threads connecting at once.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0)
      std::abort();
    std::thread([fd] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
          char buf[4096];
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n > 0) (void)::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    }).detach();
    return p;
  }();
  return path;
}

// Because sun_path starts zeroed and strncpy copies at most its size minus one, a terminator
// always remains. A failed connect aborts the run.
int connect_to(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return s;
}

// Opens a new connection for each round trip, so connection setup is part of every sample. It
// reads until a chunk contains a newline, or until EOF or an error, and discards the reply.
void round_trip(const std::string& path) {
  static const std::string line = "{\"cmd\":\"status\"}\n";
  int s = connect_to(path);
  if (::send(s, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    std::abort();
  char buf[8192];
  ssize_t n;
  while ((n = ::read(s, buf, sizeof buf)) > 0) {
    if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) break;
  }
  ::close(s);
}

// Each thread has its own State and sample vector, so with 20 threads the percentiles are per
// thread. With 1,000 samples, p50 is index 500 and p99 is min(999, 990) = 990.
void run(benchmark::State& state, const std::string& path) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    round_trip(path);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  state.counters["round_trips"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CtlStatus(benchmark::State& state) { run(state, server().path()); }
void BM_UnixEcho(benchmark::State& state) { run(state, echo_path()); }
// Real time is used because each round trip mostly waits on the socket, not on CPU.
BENCHMARK(BM_CtlStatus)->Threads(1)->Threads(20)->UseRealTime();
BENCHMARK(BM_UnixEcho)->Threads(1)->Threads(20)->UseRealTime();

// Reads whitespace-separated words and skips the rest of any line whose key is not VmRSS:. It
// returns that value in kB, or 0 if the key never appears. The server runs in this process, so its
// memory is included.
double rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Calling server() first puts its startup allocations into the idle figure. The sleeps leave time
// for the connections to be taken up before the reading and torn down afterwards.
void BM_IdleConnectionsRss(benchmark::State& state) {
  server();
  for (auto _ : state) {
    const double idle = rss_kb();
    std::vector<int> held;
    for (int i = 0; i < 32; ++i) held.push_back(connect_to(server().path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["rss_idle_kb"] = idle;
    state.counters["rss_32_idle_connections_kb"] = rss_kb();
    for (int s : held) ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}
// A single iteration is enough because the counters keep only the last values, and each round
// already sleeps 400 ms.
BENCHMARK(BM_IdleConnectionsRss)->Iterations(1);

}  // namespace
