// The real-socket twin of SimNet (sim_link.h): the same calls, but each device gets a UDP socket
// on 127.0.0.1 and a datagram socket pair for its TUN queue, its handlers make the kernel's
// calls and read the real clock, and the network is the loopback interface. A test written
// against the shared calls runs once on each (TYPED_TEST over both), so the simulated link is
// checked against the kernel by the very test bodies that use it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/socket_address.h"
#include "device/datapath/receive_pipeline.h"
#include "device/datapath/tun_read_path.h"
#include "device/device_tick.h"
#include "device/handler_install.h"
#include "device/io/tun.h"
#include "device/io/udp_listener.h"
#include "device/record/device.h"
#include "device/runtime/worker_loop.h"
#include "support/loopback.h"
#include "support/sim_link.h"

namespace zq::device::testing {

class LoopbackNet {
 public:
  static constexpr SimNanos kTick = 250ms;

  explicit LoopbackNet(uint64_t = 1) : start_(std::chrono::steady_clock::now()) {}
  ~LoopbackNet() {
    for (auto& n : nodes_) {
      n->reader.reset();
      n->ctx.reset();
      n->device.reset();  // closes its socket and its end of the TUN pair
      if (n->host_fd >= 0) ::close(n->host_fd);
    }
  }
  LoopbackNet(const LoopbackNet&) = delete;
  LoopbackNet& operator=(const LoopbackNet&) = delete;

  BootTime now() const { return BootTime::now(); }
  SimNanos elapsed() const { return std::chrono::steady_clock::now() - start_; }

  size_t add_device(const std::string& name, std::shared_ptr<tunnel::LogSink> log = nullptr) {
    auto n = std::make_unique<Node>();
    n->device = std::make_shared<Device>(name, DeviceConfig{});
    install_device_hooks(*n->device);
    n->device->tunnel_log = std::move(log);
    uint16_t port = 0;
    const int sock = zq::testing::udp_loopback(port);
    EXPECT_GE(sock, 0);
    n->address = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), port);
    n->device->udp.listener_v4 = UniqueFd(sock);
    n->device->udp.listen_port = port;
    int sp[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sp), 0);
    n->device->tun = std::make_shared<TunQueue>(name, sp[0], false);
    n->host_fd = sp[1];
    n->ctx = WorkerContext::allocate(false, kernel_io());
    n->ctx->device = n->device.get();
    n->reader = std::make_unique<UdpReader>();
    n->reader->fd = UniqueFd(::dup(sock));
    n->reader->local = n->address;
    n->read_from = sock;
    n->next_tick = elapsed() + kTick;
    nodes_.push_back(std::move(n));
    return nodes_.size() - 1;
  }

  // Node id's hand-made socket gives way to listeners of the device's own making (an event queue
  // and sockets on every local address, on a port the kernel draws), so that a link change can
  // bind them anew; the node then reads whatever listener the device holds. False when the
  // device could not bind.
  bool use_device_listeners(size_t id) {
    Node& n = *nodes_.at(id);
    auto q = create_queue_record();
    if (!q) return false;
    n.device->queues.shared = *q;
    n.device->udp.listener_v4.reset();
    n.read_from = -1;
    if (!rebind_listeners(n.device->udp, n.device->listener_hooks(BootTime::now()), 0))
      return false;
    follow_listener(n);
    return true;
  }

  Device& device(size_t id) { return *nodes_.at(id)->device; }
  // Where node id's device listens now (a link change may have moved it).
  SocketAddr address(size_t id) const { return nodes_.at(id)->address; }
  std::vector<std::vector<uint8_t>>& tun_written(size_t id) { return nodes_.at(id)->tun_written; }

  // The host sends `packet` into node id's tunnel interface; the TUN read handler runs now.
  void send_from_host(size_t id, std::vector<uint8_t> packet) {
    Node& n = *nodes_.at(id);
    EXPECT_EQ(::send(n.host_fd, packet.data(), packet.size(), 0),
              static_cast<ssize_t>(packet.size()));
    (void)handle_iface_read(*n.ctx, *n.device->tun);
  }

  void run_for(SimNanos d) {
    const SimNanos end = elapsed() + d;
    while (elapsed() < end) pump(end);
  }
  bool run_until_true(const std::function<bool()>& done, SimNanos limit) {
    const SimNanos end = elapsed() + limit;
    while (!done()) {
      if (elapsed() >= end) return false;
      pump(std::min(end, elapsed() + 10ms));
    }
    return true;
  }

 private:
  struct Node {
    std::shared_ptr<Device> device;
    SocketAddr address;
    std::unique_ptr<WorkerContext> ctx;
    std::unique_ptr<UdpReader> reader;
    int host_fd = -1;
    int read_from = -1;  // the device's listener the reader's descriptor duplicates
    std::vector<std::vector<uint8_t>> tun_written;
    SimNanos next_tick{0};
  };

  // After a rebind the reader moves to the device's new IPv4 listener (a new socket may take the
  // old one's number, never its port).
  static void follow_listener(Node& n) {
    const int fd = n.device->udp.listener_v4.get();
    if (fd < 0 || (fd == n.read_from && n.device->udp.listen_port == n.address.port())) return;
    auto local = SocketAddr::local_of(fd);
    if (!local) return;
    n.reader = std::make_unique<UdpReader>();
    n.reader->fd = UniqueFd(::dup(fd));
    n.read_from = fd;
    n.address = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), local->port());
    n.reader->local = n.address;
  }

  // Waits until something is readable, a tick is due or `until` passes, and runs what is ready.
  void pump(SimNanos until) {
    SimNanos wake = until;
    for (auto& n : nodes_) {
      follow_listener(*n);
      wake = std::min(wake, n->next_tick);
    }
    wake = std::min(wake, next_reset_);
    std::vector<pollfd> fds;
    for (auto& n : nodes_) {
      fds.push_back({n->reader->fd.get(), POLLIN, 0});
      fds.push_back({n->device->tun->fd.get(), POLLIN, 0});  // what the host wrote, for the device
      fds.push_back({n->host_fd, POLLIN, 0});                // what the device wrote, for the host
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - elapsed());
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, left.count())));
    for (size_t i = 0; i < nodes_.size(); ++i) {
      Node& n = *nodes_[i];
      if (fds[3 * i].revents & POLLIN) (void)handle_listener_readable(*n.ctx, *n.reader);
      if (fds[3 * i + 1].revents & POLLIN) (void)handle_iface_read(*n.ctx, *n.device->tun);
      if (fds[3 * i + 2].revents & POLLIN) collect(n);
    }
    const SimNanos t = elapsed();
    for (auto& n : nodes_) {
      if (t < n->next_tick) continue;
      n->next_tick = t + kTick;
      (void)handle_device_tick(*n->ctx);
    }
    if (t >= next_reset_) {
      next_reset_ = t + 1s;
      for (auto& n : nodes_)
        for (auto* k : {&n->device->peers.session_keys, &n->device->peers.mesh_keys})
          if (k->rate_limiter) k->rate_limiter->reset_count(now());
    }
  }

  void collect(Node& n) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t r = ::recv(n.host_fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r < 0) return;
      n.tun_written.emplace_back(buf.begin(), buf.begin() + r);
    }
  }

  std::chrono::steady_clock::time_point start_;
  std::vector<std::unique_ptr<Node>> nodes_;
  SimNanos next_reset_ = 1s;
};

}  // namespace zq::device::testing
