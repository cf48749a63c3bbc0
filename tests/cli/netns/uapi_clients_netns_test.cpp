// UAPI clients against a device that carries traffic, in two network namespaces: clients that
// stay silent, trickle or come in a crowd must not hold the tunnel or another client, and a
// "set" of a quarter of a million allowed IPs completes while pings keep flowing. The figures
// (ping round trips, the set's time) are printed for the record; the assertions are what holds
// on a loaded machine too.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "device/netns/device_lab.h"
#include "device/netns/netns_util.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "tunnel/key_text.h"
#include "uapi/uapi_server.h"

namespace zq::device {
namespace {

using namespace std::chrono_literals;
using testing::in_b;
using testing::in_fresh_netns;
using testing::make_link;
using testing::Names;
using testing::pair_devices;
using testing::ping_figures;
using testing::remove_b;
using testing::run_command;
using testing::start_device_in;
using testing::uapi_connect;
using testing::uapi_exchange;

Names names_for(const std::string& tag) { return testing::names_for(tag, "uc", 11); }

// Two devices with the real UAPI server on A, one peer each, tunnel addresses up and a first
// handshake done; "" when all worked.
std::string bring_up(const Names& n, uint64_t threads, testing::Lab& lab) {
  // The log of a quarter of a million prefixes stays out of the test's output.
  if (std::FILE* null = std::fopen("/dev/null", "w"))
    log::init(null, false, *log::Filter::parse("warn"));
  if (auto e = make_link(n); !e.empty()) return e;
  DeviceConfig cfg;
  cfg.threads = threads;
  cfg.socket_dir = n.dir;
  cfg.uapi = uapi::make_uapi_server();
  cfg.prepare = [](Device& d) { return install_data_path(d); };
  auto h = device_handle_new(n.tun_a, cfg);
  if (!h) return "device A: " + h.error().debug();
  lab.a.emplace();
  lab.a->port = device_listen_port(*h->device());
  lab.a->handle = std::move(*h);
  std::string err;
  lab.b = start_device_in(n.ns_b, n.tun_b, n.dir, threads, err);
  if (!lab.b) return err;
  if (auto e = pair_devices(n, lab); !e.empty()) return e;
  if (testing::sh("ping -c 2 -i 0.2 -W 3 " + n.in_b) != 0) return "no first handshake";
  return "";
}

class DeviceUapiClientsNetns : public ::testing::TestWithParam<uint64_t> {};

// Five silent clients, one that sends a byte every 400 ms and a crowd of thirty that connect at
// once and say nothing: before, each held the worker that read it for up to 2 s (5 s for the
// trickler), one after another, and pings through the tunnel waited behind them.
TEST_P(DeviceUapiClientsNetns, SlowClientsHoldNeitherTrafficNorAnotherClient) {
  ZQ_REQUIRE_ROOT();
  const uint64_t threads = GetParam();
  const Names n = names_for("s" + std::to_string(threads));
  in_fresh_netns([&]() -> std::string {
    testing::Lab lab;
    if (auto e = bring_up(n, threads, lab); !e.empty()) return e;
    const std::string path = n.dir + "/" + n.tun_a + ".sock";

    std::vector<int> hanging;
    for (int i = 0; i < 35; ++i) {
      const int fd = uapi_connect(path, 1s);
      if (fd < 0) return "UAPI connect failed";
      hanging.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
      const int fd = uapi_connect(path, 1s);
      for (int i = 0; i < 15 && !stop; ++i) {
        if (::send(fd, "s", 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(400ms);
      }
      if (fd >= 0) ::close(fd);
    });
    auto ping = std::async(std::launch::async, [&] {
      return run_command("ping -c 60 -i 0.05 -W 2 " + n.in_b + " 2>&1");
    });
    std::this_thread::sleep_for(200ms);
    const auto asked = std::chrono::steady_clock::now();
    const std::string reply = uapi_exchange(path, "get=1\n\n", 1500ms);
    const auto answered_in = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    const auto figures = ping_figures(ping.get());
    stop = true;
    trickler.join();
    for (int fd : hanging) ::close(fd);

    std::printf(
        "[ figures ] threads=%llu: get answered in %lld ms behind 36 slow clients; ping %s\n",
        static_cast<unsigned long long>(threads), static_cast<long long>(answered_in.count()),
        figures.text().c_str());
    std::fflush(stdout);
    if (reply.find("errno=0\n\n") == std::string::npos)
      return "a get behind slow clients was not answered within 1.5 s";
    if (figures.sent != 60) return "ping printed no summary";
    if (figures.lost() > 0) return "pings were lost: " + figures.text();
    // A worker held by one silent client alone gave a 2 s round trip.
    if (figures.max_ms > 1000) return "a ping waited behind the clients: " + figures.text();
    return "";
  });
  remove_b(n);
}

INSTANTIATE_TEST_SUITE_P(Workers, DeviceUapiClientsNetns, ::testing::Values(1u, 4u));

// A quarter of a million allowed IPs for the peer in one "set" (about 7 MB): read and merged
// before the device is held, so the pings through the tunnel meanwhile keep flowing.
TEST(DeviceUapiLargeSetNetns, QuarterMillionPrefixesWhilePingsFlow) {
  ZQ_REQUIRE_ROOT();
  const Names n = names_for("l");
  in_fresh_netns([&]() -> std::string {
    testing::Lab lab;
    if (auto e = bring_up(n, 1, lab); !e.empty()) return e;
    const std::string path = n.dir + "/" + n.tun_a + ".sock";
    constexpr size_t kPrefixes = 250000;
    std::string request = "set=1\npublic_key=" + tunnel::key_to_hex(lab.kb.pub) + "\n";
    request.reserve(kPrefixes * 28);
    for (size_t i = 0; i < kPrefixes; ++i)
      request += fmt::format("allowed_ip=20.{}.{}.{}/32\n", i >> 16, (i >> 8) & 255, i & 255);
    request += "\n";

    auto ping = std::async(std::launch::async, [&] {
      return run_command("ping -c 100 -i 0.03 -W 2 " + n.in_b + " 2>&1");
    });
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = uapi_exchange(path, request, 30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const auto figures = ping_figures(ping.get());

    size_t stored = 0;
    {
      Device& d = *lab.a->handle.device();
      ReadSide r(d.lock);
      if (auto p = find_peer(d, Identity::Session, lab.kb.pub)) {
        std::lock_guard g(p->lock);
        stored = p->allowed_ips->size();
      }
    }
    std::printf("[ figures ] set of %zu prefixes (%zu bytes) answered in %lld ms; ping %s\n",
                kPrefixes, request.size(), static_cast<long long>(took.count()),
                figures.text().c_str());
    std::fflush(stdout);
    if (reply != "errno=0\n\n") return "the set was answered \"" + reply + "\"";
    if (stored != kPrefixes + 1) return "the peer holds " + std::to_string(stored) + " prefixes";
    if (figures.sent != 100) return "ping printed no summary";
    if (figures.lost() > 1) return "more than 1% of the pings were lost: " + figures.text();
    return "";
  });
  remove_b(n);
}

}  // namespace
}  // namespace zq::device
