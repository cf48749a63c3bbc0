// zq-bench: cli
// `zq show` for one device with 1,000 peers, end to end: connecting to the device's UAPI socket,
// reading the whole "get" reply, parsing it and rendering the text. A stand-in device in a
// temporary directory answers every "get" with the same generated reply. BM_ParseOnly parses the
// same reply from memory, the baseline the end-to-end figure is read against.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/show.h"
#include "uapi/reply_model.h"

namespace {

constexpr int kPeers = 1000;
constexpr const char* kIface = "zqbench0";

std::string reply_with_peers(int peers) {
  std::string r =
      "private_key=77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a\n"
      "listen_port=51820\nmtu=1420\nports=51820-51830\npadding=16-64\nobfuscation=auto\n"
      "rotation_ready=true\nown_mapping_keepalive=25\npq_psk=respond\npq_exchanges=10\n"
      "pq_refused=0\n";
  for (int i = 0; i < peers; ++i) {
    r += fmt::format("public_key={:064x}\n", i + 1);
    r += "port_rotation_interval=auto\nport_rotation_age_ms=5000\nrotation_state=settled\n"
         "rotations_ok=3\nrotation_rescues=1\nmtu_ladder=nolimit\nqlink_current=udp\n"
         "qlink_road=udp:current\nqlink_road=tcp:idle\n";
    r += fmt::format("endpoint=192.0.2.{}:51820\nallowed_ip=10.{}.{}.0/24\n", i % 250 + 1,
                     i / 250 % 250, i % 250);
    r += "last_handshake_time_sec=1765540000\nlast_handshake_time_nsec=0\nrx_bytes=123456789\n"
         "tx_bytes=987654321\ntx_packets=1000000\nrx_packets=990000\ntx_keepalives=10\n"
         "rx_keepalives=12\nrx_data_packets=980000\nrx_data_wire_bytes=1176000000\n"
         "tx_probes=4\nrx_probes=4\nhandshake_inits_sent=0\npeer_handshake_inits_received=1\n"
         "peer_packets_sent_to_us=1000000\npeer_packets_received_from_us=999000\n"
         "tx_packets_at_last_ledger=1000000\npackets_expected=1000000\npackets_received=990000\n"
         "replay_invalid_counter=0\nreplay_duplicate_counter=2\nestimated_rtt_ms=31\n"
         "rx_idle_ms=40\ntx_idle_ms=20\n";
  }
  return r + "errno=0\n\n";
}

// A device socket "<dir>/<iface>.sock" that answers every request with `reply`, one connection at
// a time, until the object goes away.
class StandInDevice {
 public:
  StandInDevice(const std::string& dir, std::string reply) : reply_(std::move(reply)) {
    if (::pipe(stop_) != 0) return;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s.sock", dir.c_str(), kIface);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 16) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~StandInDevice() {
    if (thread_.joinable()) {
      (void)::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  void loop() {
    for (;;) {
      pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[0].revents) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[512];
      while (got.find("\n\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < reply_.size()) {
        const ssize_t n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::thread thread_;
};

void BM_ParseOnly(benchmark::State& state) {
  const std::string reply = reply_with_peers(kPeers);
  for (auto _ : state) {
    auto dev = zq::uapi::parse_uapi_state(reply);
    benchmark::DoNotOptimize(dev);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_ShowEndToEnd(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "zq-bench-show-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string dir = tmpl;
  const std::string reply = reply_with_peers(kPeers);
  {
    StandInDevice device(dir, reply);
    if (!device.ok()) {
      state.SkipWithError("stand-in socket did not bind");
    } else {
      zq::cli::ShowOptions o;
      o.iface = kIface;
      o.socket_dir = dir;
      o.run_dir = dir;  // no truth file there
      o.now = zq::WallTime{1'765'540'100, 0};
      o.overlay_addresses = [](const std::string&) {
        return std::vector<std::string>{"10.8.0.1/24"};
      };
      size_t out_bytes = 0;
      for (auto _ : state) {
        auto text = zq::cli::render_show(o);
        if (!text) {
          state.SkipWithError(("render_show failed: " + text.error()).c_str());
          break;
        }
        out_bytes = text->size();
        benchmark::DoNotOptimize(text);
      }
      state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
      state.counters["output_bytes"] = static_cast<double>(out_bytes);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowEndToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
