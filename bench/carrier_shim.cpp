// zq-bench: carrier
// The carrier shim on loopback, each figure beside plain UDP on loopback in the same run:
//   - round trip of a 1,400-byte datagram from the device's socket through the shim and one
//     "ws://" leg to the Python WebSocket peer's echo and back (p50 and p99), beside a UDP echo
//     thread;
//   - datagrams per second on one leg to a WebSocket drain written here (it answers every 20 ms
//     so the planner never suspects the leg), offered in paced bursts, beside the same offer to
//     a UDP drain thread;
//   - resident memory per shim with one open leg, from VmRSS before and after 32 of them.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "carrier/shim.h"
#include "carrier/ws_peer.h"
#include "wire/ws_client.h"

namespace {

using namespace zq;
using namespace zq::carrier;
using Clock = std::chrono::steady_clock;
using zq::testing::connect_first;
using zq::testing::LoopbackDevice;

constexpr size_t kDatagram = 1'400;
// 1,400 exceeds 125, so the header needs the 2-byte extended length: 2 + 2 + 4 + 1,400 = 1,408
// bytes per frame. The drain's byte count is divided by this to count datagrams.
constexpr size_t kFrame = kDatagram + 8;  // 2 + 2 length + 4 mask
constexpr int kRoundTrips = 2'000;
constexpr int kBurst = 16;
constexpr int kRssLegs = 32;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// True only when poll reports exactly one ready descriptor within `ms`. A timeout or an error
// returns false.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// The resolver always answers with `server` itself, and `url` is built from the same address.
// `tunnel_addr` is taken from the device.
ShimParams params_to(const SocketAddr& server, const LoopbackDevice& device) {
  ShimParams p;
  p.url = "ws://" + server.to_string() + "/";
  p.candidates = {server};
  p.resolver = [server]() -> tl::expected<std::vector<SocketAddr>, IoError> {
    return std::vector<SocketAddr>{server};
  };
  p.connector = connect_first;
  p.tunnel_addr = device.addr;
  return p;
}

// A UDP socket on 127.0.0.1 that echoes (or only counts) what it receives, on its own thread.
class UdpPeer {
 public:
  // The socket is bound and its chosen port read back before the thread starts, so `run` never
  // sees an unbound socket.
  explicit UdpPeer(bool echo) : echo_(echo) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const SocketAddr any = *SocketAddr::parse("127.0.0.1:0");
    (void)::bind(fd_.get(), any.raw(), any.length());
    addr_ = *SocketAddr::local_of(fd_.get());
    thread_ = std::thread([this] { run(); });
  }
  // `run` checks `stop_` at least every 20 ms poll, so `join` returns shortly after the flag is
  // set.
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return addr_; }
  uint64_t received() const { return received_.load(); }

 private:
  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (!wait_readable(fd_.get(), 20)) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // Every datagram is counted, including those that are echoed back. The drain-only mode reads
      // this count.
      ++received_;
      if (echo_)
        (void)::sendto(fd_.get(), buf.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  bool echo_;
  UniqueFd fd_;
  SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// A WebSocket server that answers the upgrade, counts the bytes it receives and sends a one-byte
// binary message every 20 ms on each connection.
class WsDrain {
 public:
  // The backlog of 128 leaves room for the 32 shims that `BM_ShimRssPerLeg` connects at once.
  WsDrain() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const SocketAddr any = *SocketAddr::parse("127.0.0.1:0");
    (void)::bind(listener_.get(), any.raw(), any.length());
    (void)::listen(listener_.get(), 128);
    addr_ = *SocketAddr::local_of(listener_.get());
    accepter_ = std::thread([this] {
      while (!stop_) {
        if (!wait_readable(listener_.get(), 20)) continue;
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) continue;
        // The mutex is needed because the destructor walks `conns_` while the accepter may still
        // be appending to it.
        std::lock_guard g(mu_);
        conns_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
      }
    });
  }
  // The accepter is joined first, so no new threads can be added. Each connection thread then
  // leaves within one 20 ms or 5 ms poll of `stop_`.
  ~WsDrain() {
    stop_ = true;
    accepter_.join();
    std::lock_guard g(mu_);
    for (auto& t : conns_) t.join();
  }
  SocketAddr addr() const { return addr_; }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  void serve(UniqueFd fd) {
    std::string head;
    std::vector<uint8_t> buf(65536);
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(fd.get(), 20)) continue;
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return;
      head.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    }
    std::string lower = head;
    // The search runs on a lowercase copy, so the header name matches in any case. The value is
    // read from the original text at the same offset, which holds because `tolower` keeps the
    // length. 18 is the length of "sec-websocket-key:".
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const size_t at = lower.find("sec-websocket-key:");
    if (at == std::string::npos) return;
    const size_t from = head.find_first_not_of(' ', at + 18);
    const auto key = base64_decode(head.substr(from, head.find("\r\n", from) - from));
    // A key that is not base64 of exactly 16 bytes drops the connection without any answer.
    if (!key || key->size() != 16) return;
    wire::WsKey k{};
    std::copy(key->begin(), key->end(), k.begin());
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        wire::ws_expected_accept(k) + "\r\n\r\n";
    (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    // Bytes that arrived in the same reads as the headers are already client frames, so they are
    // counted here.
    bytes_ += head.size() - (head.find("\r\n\r\n") + 4);
    auto next_beat = Clock::now();
    // 0x82 is a final binary frame and 0x01 a one-byte unmasked length, which is how a server
    // frame is sent. Each beat is therefore 3 bytes.
    const uint8_t beat[] = {0x82, 0x01, 0x00};
    while (!stop_) {
      if (Clock::now() >= next_beat) {
        (void)::send(fd.get(), beat, sizeof beat, MSG_NOSIGNAL);
        // The next deadline advances from the previous one, not from now. With the 5 ms poll a
        // beat goes out at most about 5 ms late, and the schedule does not drift.
        next_beat += std::chrono::milliseconds(20);
      }
      if (!wait_readable(fd.get(), 5)) continue;
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return;
      // Frame headers are counted too, which is why readers divide by `kFrame`, not by
      // `kDatagram`.
      bytes_ += static_cast<uint64_t>(n);
    }
  }

  UniqueFd listener_;
  SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

// Round trips of one datagram each from `device` to `to`; a lost one counts as 1 s.
std::vector<double> round_trips(LoopbackDevice& device, const SocketAddr& to, int n) {
  std::vector<double> us;
  std::vector<uint8_t> buf(65536);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    // The low byte of `i` goes out as the first byte. Replies of another length, or with an older
    // tag, are skipped. A full second with nothing to read ends the wait, so that trip records
    // about 1,000,000 µs.
    device.send(to, kDatagram, static_cast<uint8_t>(i));
    for (;;) {
      if (!wait_readable(device.fd.get(), 1000)) break;
      const ssize_t r = ::recv(device.fd.get(), buf.data(), buf.size(), 0);
      if (r == static_cast<ssize_t>(kDatagram) && buf[0] == static_cast<uint8_t>(i)) break;
    }
    us.push_back(micros(Clock::now() - t0));
  }
  return us;
}

void BM_ShimRoundTrip(benchmark::State& state) {
  zq::testing::WsPeer peer(zq::testing::WsPeer::raw());
  for (auto _ : state) {
    // The UDP baseline is taken inside the same iteration, just before the shim run, so both
    // figures see the same machine load.
    LoopbackDevice direct;
    UdpPeer echo(true);
    const auto udp = round_trips(direct, echo.addr(), kRoundTrips);

    LoopbackDevice device;
    auto shim = start_carrier_shim(params_to(peer.addr(), device));
    if (!shim) {
      state.SkipWithError(shim.error().to_string().c_str());
      return;
    }
    (void)round_trips(device, (*shim)->loopback_addr(), 1);  // opens the leg
    const auto through = round_trips(device, (*shim)->loopback_addr(), kRoundTrips);
    (*shim)->close();
    state.counters["udp_p50_us"] = percentile(udp, 0.5);
    state.counters["udp_p99_us"] = percentile(udp, 0.99);
    state.counters["shim_p50_us"] = percentile(through, 0.5);
    state.counters["shim_p99_us"] = percentile(through, 0.99);
    state.counters["x_udp_p50"] = percentile(through, 0.5) / percentile(udp, 0.5);
  }
}
BENCHMARK(BM_ShimRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Datagrams offered for 2 s in bursts of 16 with a 200 us pause (so that neither loopback
// socket's buffer overflows), then 300 ms for the rest to arrive: delivered datagrams per second
// and the share delivered.
template <typename F>
std::pair<double, double> offer(LoopbackDevice& device, const SocketAddr& to, F delivered) {
  // `secs` covers only the 2 s of sending, while `delivered()` is read after the extra 300 ms. For
  // example, 1,500,000 datagrams delivered out of 1,600,000 sent over 2.0 s gives 750,000 per
  // second and a share of 0.9375.
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(2);
  uint64_t sent = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < kBurst; ++i) device.send(to, kDatagram, 0x42);
    sent += kBurst;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto sent_until = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double secs = std::chrono::duration<double>(sent_until - t0).count();
  return {static_cast<double>(delivered()) / secs,
          static_cast<double>(delivered()) / static_cast<double>(sent)};
}

void BM_ShimDatagramsPerSecond(benchmark::State& state) {
  for (auto _ : state) {
    LoopbackDevice direct;
    UdpPeer drain(false);
    const auto [udp_rate, udp_share] =
        offer(direct, drain.addr(), [&] { return drain.received(); });

    WsDrain server;
    LoopbackDevice device;
    auto shim = start_carrier_shim(params_to(server.addr(), device));
    if (!shim) {
      state.SkipWithError(shim.error().to_string().c_str());
      return;
    }
    // One datagram is sent and up to 5 s allowed for a full frame to reach the drain, so the leg
    // is open before the offer. `base` then removes the frames already counted, for example 1,408
    // bytes makes `base` 1.
    device.send((*shim)->loopback_addr(), kDatagram, 0x42);
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (server.bytes() < kFrame && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t base = server.bytes() / kFrame;
    const auto [rate, share] =
        offer(device, (*shim)->loopback_addr(), [&] { return server.bytes() / kFrame - base; });
    (*shim)->close();
    state.counters["udp_dps"] = udp_rate;
    state.counters["udp_delivered"] = udp_share;
    state.counters["shim_dps"] = rate;
    state.counters["shim_delivered"] = share;
    state.counters["x_udp"] = rate / udp_rate;
  }
}
BENCHMARK(BM_ShimDatagramsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// `stod` skips the spaces after "VmRSS:" and stops before " kB", so the value is in KiB. A missing
// line returns 0.
double rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

// All 32 shims share one drain and one device. Up to 10 s are allowed for every `status()` to
// reach 2, the value that `legs_up` counts.
void BM_ShimRssPerLeg(benchmark::State& state) {
  for (auto _ : state) {
    WsDrain server;
    LoopbackDevice device;
    const double before = rss_kib();
    std::vector<std::unique_ptr<ShimHandle>> shims;
    for (int i = 0; i < kRssLegs; ++i) {
      auto shim = start_carrier_shim(params_to(server.addr(), device));
      if (!shim) {
        state.SkipWithError(shim.error().to_string().c_str());
        return;
      }
      (*shim)->start();
      shims.push_back(std::move(*shim));
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until &&
           !std::all_of(shims.begin(), shims.end(), [](const auto& s) { return s->status() == 2; }))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double after = rss_kib();
    state.counters["legs_up"] = static_cast<double>(
        std::count_if(shims.begin(), shims.end(), [](const auto& s) { return s->status() == 2; }));
    // The growth is divided by 32 even when fewer legs came up, and `legs_up` reports how many
    // did. For example, 3,200 KiB of growth gives 100 KiB per leg.
    state.counters["rss_kib_per_leg"] = (after - before) / kRssLegs;
    for (auto& s : shims) s->close();
  }
}
BENCHMARK(BM_ShimRssPerLeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
