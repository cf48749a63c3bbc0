// zq-bench: device
// TCP over a whole tunnel for a peer on a udp road, beside the same peer without roads: two
// in-process devices in two network namespaces joined by veth, one iperf3 stream each way for
// 3 s. With roads, device A's peer B has a road set of one udp road to B's address, so every
// send polls the scheduler and every authenticated datagram is accounted. Reports Gbit/s each
// way and CPU seconds per GB (both tunnel ends run in this process), and the ratio of the road
// figures to the plain ones. Needs root and iperf3; run it while no netns test runs beside it.
// Speeds move 10-20 % between runs on a shared machine: compare the columns of one run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/peers/peer.h"
#include "device/roads/peer_roads.h"

namespace {

using namespace zq;
using namespace zq::device;
namespace t = zq::device::testing;

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double gbps_ab = 0, gbps_ba = 0, cpu_per_gb = 0;
};

// bytes received and bits per second of an iperf3 -J report.
bool read_report(const std::string& path, double& bytes, double& bps) {
  const std::string cmd = "/usr/bin/python3 -c \"import json;d=json.load(open('" + path +
                          "'));r=d['end']['sum_received'];print(r['bytes'],r['bits_per_second'])\"";
  std::istringstream in(t::run_command(cmd));
  return static_cast<bool>(in >> bytes >> bps);
}

// One measurement in a child that owns a fresh namespace; the figures come back through a pipe.
std::string measure(bool with_roads, Figures& out) {
  const t::Names n = t::names_for(with_roads ? "r" : "p", "rb", 13);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string err;
    Figures f;
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      err = "no namespace";
    } else if (err = t::make_link(n); err.empty()) {
      auto a = t::start_device(n.tun_a, n.dir, 1, err);
      auto b = a ? t::start_device_in(n.ns_b, n.tun_b, n.dir, 1, err) : std::nullopt;
      if (a && b) {
        Device& da = *a->handle.device();
        Device& db = *b->handle.device();
        const t::Keys ka = t::new_keys(), kb = t::new_keys();
        t::configure(da, ka, kb.pub, SocketAddr::v4(*IpAddress::parse(n.link_b), b->port),
                     {n.in_b + "/32"});
        t::configure(db, kb, ka.pub, SocketAddr::v4(*IpAddress::parse(n.link_a), a->port),
                     {n.in_a + "/32"});
        if (with_roads) {
          ReadSide r(da.lock);
          auto peer = find_peer(da, Identity::Session, kb.pub);
          std::lock_guard g(peer->lock);
          roads::RoadSpec road;
          road.address = SocketAddr::v4(*IpAddress::parse(n.link_b), b->port);
          road.id = 1;
          install_road_set(da, *peer, std::span(&road, 1), {}, nullptr, kernel_io(),
                           BootTime::now());
        }
        t::sh("ip addr add " + n.in_a + "/24 dev " + n.tun_a + " && ip link set " + n.tun_a +
              " up");
        t::sh(t::in_b(n, "sh -c 'ip addr add " + n.in_b + "/24 dev " + n.tun_b +
                             " && ip link set " + n.tun_b + " up'"));
        if (t::sh("ping -c 1 -w 10 " + n.in_b) != 0) err = "no ping";
        t::sh("mkdir -p " + n.dir);
        double total_bytes = 0;
        const double cpu0 = cpu_seconds();
        for (const char* dir : {"", "-R"}) {
          if (!err.empty()) break;
          t::spawn(t::in_b(n, "iperf3 -s -1 -B " + n.in_b + " -p 5299"));
          ::usleep(300000);
          const std::string report = n.dir + "/c" + (dir[0] ? "r" : "f") + ".json";
          t::sh("iperf3 -c " + n.in_b + " -p 5299 -t 3 -J " + dir + " > " + report);
          double bytes = 0, bps = 0;
          if (!read_report(report, bytes, bps)) {
            err = "no iperf3 report";
            break;
          }
          total_bytes += bytes;
          (dir[0] ? f.gbps_ba : f.gbps_ab) = bps / 1e9;
        }
        if (err.empty()) f.cpu_per_gb = (cpu_seconds() - cpu0) / (total_bytes / 1e9);
      }
    }
    std::ostringstream msg;
    msg << (err.empty() ? "ok" : err) << "\n"
        << f.gbps_ab << " " << f.gbps_ba << " " << f.cpu_per_gb;
    const std::string s = msg.str();
    ssize_t w = ::write(fds[1], s.data(), s.size());
    (void)w;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t got;
  while ((got = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, size_t(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  t::remove_b(n);
  std::istringstream in(text);
  std::string verdict;
  std::getline(in, verdict);
  if (verdict != "ok") return verdict.empty() ? "the measurement died" : verdict;
  in >> out.gbps_ab >> out.gbps_ba >> out.cpu_per_gb;
  return "";
}

void TcpOneStreamBothWays(benchmark::State& state) {
  if (!t::running_as_root()) {
    state.SkipWithError("needs root for network namespaces and TUN devices");
    return;
  }
  Figures plain, roads;
  for (auto _ : state) {
    if (auto e = measure(false, plain); !e.empty()) return state.SkipWithError(e.c_str());
    if (auto e = measure(true, roads); !e.empty()) return state.SkipWithError(e.c_str());
  }
  state.counters["plain_ab_gbps"] = plain.gbps_ab;
  state.counters["plain_ba_gbps"] = plain.gbps_ba;
  state.counters["plain_cpu_s_per_gb"] = plain.cpu_per_gb;
  state.counters["road_ab_gbps"] = roads.gbps_ab;
  state.counters["road_ba_gbps"] = roads.gbps_ba;
  state.counters["road_cpu_s_per_gb"] = roads.cpu_per_gb;
  state.counters["road_vs_plain_cpu"] = roads.cpu_per_gb / plain.cpu_per_gb;
}

BENCHMARK(TcpOneStreamBothWays)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
