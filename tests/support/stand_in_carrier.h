// The least of a carrier runtime, for tests: it drives one peer's roads through the device's
// real RoadIoAdapter, opening each tcp, cdn or meet road as a TCP connection to a far relay and
// a UDP socket on 127.0.0.1 that the device exchanges the road's datagrams with. Datagrams cross
// the TCP connection as a 2-byte big-endian length and the bytes. The far side,
// StandInCarrierRelay, hands them to the far device's UDP port. Never linked into the program.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/socket_address.h"
#include "device/roads/road_event_sink.h"
#include "device/roads/road_io_adapter.h"
#include "device/roads/road_list.h"

namespace zq::testing {

namespace carrier_detail {

namespace rd = zq::device::roads;
using Clock = std::chrono::steady_clock;

inline int tcp_connect(const SocketAddr& to, std::chrono::milliseconds timeout) {
  const int fd =
      ::socket(to.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, to.raw(), to.length()) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int udp_bound(const SocketAddr& at) {
  const int fd =
      ::socket(at.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::bind(fd, at.raw(), at.length()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes one frame (length and bytes) to a stream; false on an error.
inline bool write_frame(int fd, const uint8_t* data, size_t n) {
  uint8_t buf[2 + 65536];
  buf[0] = static_cast<uint8_t>(n >> 8);
  buf[1] = static_cast<uint8_t>(n);
  std::memcpy(buf + 2, data, n);
  size_t off = 0;
  while (off < n + 2) {
    const ssize_t w = ::send(fd, buf + off, n + 2 - off, MSG_NOSIGNAL);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Reads what the stream has; each whole frame goes to `deliver`. False at an error or the end.
inline bool read_frames(int fd, std::vector<uint8_t>& pending,
                        const std::function<void(const uint8_t*, size_t)>& deliver) {
  uint8_t buf[65536];
  const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (r < 0) return errno == EAGAIN || errno == EINTR;
  if (r == 0) return false;
  pending.insert(pending.end(), buf, buf + r);
  size_t off = 0;
  while (pending.size() - off >= 2) {
    const size_t n = (size_t(pending[off]) << 8) | pending[off + 1];
    if (pending.size() - off - 2 < n) break;
    deliver(pending.data() + off + 2, n);
    off += 2 + n;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
  return true;
}

}  // namespace carrier_detail

// One road event as the stand-in received it.
struct LoggedRoadEvent {
  device::roads::RoadEvent event;
  std::chrono::steady_clock::time_point at;
};

class StandInCarrier {
 public:
  // `adapter` must outlive the carrier. The driver thread attaches `rows` at once.
  StandInCarrier(device::RoadIoAdapter& adapter, std::vector<device::roads::HopEndpoint> rows,
                 device::roads::RoadSetOptions options = {})
      : adapter_(adapter), rows_(std::move(rows)), sink_(std::make_shared<Sink>()) {
    options_ = options;
    driver_ = std::thread([this] { run(); });
  }
  ~StandInCarrier() { stop(); }
  StandInCarrier(const StandInCarrier&) = delete;
  StandInCarrier& operator=(const StandInCarrier&) = delete;

  void stop() {
    {
      std::lock_guard g(sink_->mu);
      sink_->stopping = true;
    }
    sink_->cv.notify_all();
    if (driver_.joinable()) driver_.join();
  }

  std::vector<LoggedRoadEvent> events() const {
    std::lock_guard g(sink_->mu);
    return sink_->log;
  }
  std::vector<device::roads::RoadEvent> events_of(device::roads::RoadEventKind kind) const {
    std::vector<device::roads::RoadEvent> out;
    for (const auto& e : events())
      if (e.event.kind == static_cast<uint8_t>(kind)) out.push_back(e.event);
    return out;
  }
  // Closes the road's TCP side as a network failure would.
  void break_road(uint64_t id) {
    command([this, id] {
      auto it = conns_.find(id);
      if (it != conns_.end() && it->second.tcp >= 0) ::shutdown(it->second.tcp, SHUT_RDWR);
    });
  }
  void replace(std::vector<device::roads::HopEndpoint> rows) {
    command([this, rows = std::move(rows)]() mutable {
      rows_ = rows;
      adapter_.adapter_replace_road_list(rows_);
    });
  }
  bool attached() const { return attached_.load(); }

 private:
  using Rd = device::roads::RoadEvent;
  struct Sink final : device::roads::RoadEventSink {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<LoggedRoadEvent> log;
    std::deque<Rd> fresh;
    std::deque<std::function<void()>> commands;
    bool stopping = false;
    // Never blocks and never calls the device: the poster holds a peer lock.
    void post_road_event(const Rd& e) override {
      {
        std::lock_guard g(mu);
        log.push_back({e, std::chrono::steady_clock::now()});
        fresh.push_back(e);
      }
      cv.notify_all();
    }
  };
  struct Conn {
    int udp = -1;
    int tcp = -1;
    std::vector<uint8_t> pending;
  };

  void command(std::function<void()> f) {
    {
      std::lock_guard g(sink_->mu);
      sink_->commands.push_back(std::move(f));
    }
    sink_->cv.notify_all();
  }

  void close_conn(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    if (it->second.udp >= 0) ::close(it->second.udp);
    if (it->second.tcp >= 0) ::close(it->second.tcp);
    conns_.erase(it);
  }

  void open_road(uint64_t id) {
    namespace rd = device::roads;
    if (id >= rows_.size()) return;
    const rd::HopEndpoint& row = rows_[id];
    std::optional<SocketAddr> far;
    if (const auto* t = std::get_if<rd::TcpWire>(&row.wire)) {
      far = t->address;
    } else if (!std::get_if<rd::CdnWire>(&row.wire) && !std::get_if<rd::MeetWire>(&row.wire)) {
      return;  // udp and transit roads need no carrier
    }
    close_conn(id);
    Conn c;
    const SocketAddr local = SocketAddr::v4(*IpAddress::parse("127.0.0.1"), 0);
    c.udp = carrier_detail::udp_bound(local);
    if (far) c.tcp = carrier_detail::tcp_connect(*far, std::chrono::milliseconds(2000));
    std::optional<SocketAddr> reported;
    if (c.udp >= 0 && c.tcp >= 0) {
      reported = SocketAddr::local_of(c.udp);
      conns_[id] = std::move(c);
    } else {
      if (c.udp >= 0) ::close(c.udp);
      if (c.tcp >= 0) ::close(c.tcp);
    }
    const device::RoadOutcome outcome{id, reported};
    adapter_.adapter_report_road_outcomes(std::span<const device::RoadOutcome>(&outcome, 1));
  }

  void handle(const Rd& e) {
    using K = device::roads::RoadEventKind;
    if (e.kind == static_cast<uint8_t>(K::Open)) open_road(e.value);
    if (e.kind == static_cast<uint8_t>(K::Close)) close_conn(e.value);
  }

  // One round of socket work: datagrams from the device onto TCP, frames from TCP back to the
  // device; a broken stream fails its road.
  void pump(int timeout_ms) {
    // A link change may have moved the device to another port: ask again each round.
    device_addr_ = adapter_.adapter_device_loopback_addr();
    std::vector<pollfd> fds;
    std::vector<std::pair<uint64_t, bool>> whose;  // road id, tcp side
    for (auto& [id, c] : conns_) {
      fds.push_back({c.udp, POLLIN, 0});
      whose.push_back({id, false});
      fds.push_back({c.tcp, POLLIN, 0});
      whose.push_back({id, true});
    }
    if (fds.empty()) {
      std::unique_lock l(sink_->mu);
      sink_->cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
        return sink_->stopping || !sink_->fresh.empty() || !sink_->commands.empty();
      });
      return;
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    std::vector<uint64_t> broken;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      const uint64_t id = whose[i].first;
      auto it = conns_.find(id);
      if (it == conns_.end()) continue;
      Conn& c = it->second;
      if (!whose[i].second) {
        uint8_t buf[65536];
        for (;;) {
          const ssize_t n = ::recv(c.udp, buf, sizeof buf, MSG_DONTWAIT);
          if (n < 0) break;
          if (!carrier_detail::write_frame(c.tcp, buf, static_cast<size_t>(n))) {
            broken.push_back(id);
            break;
          }
        }
      } else {
        const SocketAddr to = device_addr_;
        const int udp = c.udp;
        const bool ok =
            carrier_detail::read_frames(c.tcp, c.pending, [&](const uint8_t* d, size_t n) {
              (void)::sendto(udp, d, n, 0, to.raw(), to.length());
            });
        if (!ok) broken.push_back(id);
      }
    }
    for (uint64_t id : broken) {
      if (!conns_.count(id)) continue;
      close_conn(id);
      adapter_.adapter_road_opened_or_failed(id, true);
    }
  }

  void run() {
    attached_ = adapter_.attach_roads(rows_, options_, sink_).has_value();
    auto next_tick = std::chrono::steady_clock::now();
    for (;;) {
      std::deque<Rd> events;
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard g(sink_->mu);
        if (sink_->stopping) break;
        events.swap(sink_->fresh);
        commands.swap(sink_->commands);
      }
      // The adapter is called with the sink's mutex released.
      for (const Rd& e : events) handle(e);
      for (auto& f : commands) f();
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        const auto delay = adapter_.adapter_probe_tick();
        next_tick =
            now + (delay ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*delay)
                         : std::chrono::milliseconds(250));
      }
      pump(10);
    }
    std::vector<uint64_t> ids;
    for (auto& [id, c] : conns_) ids.push_back(id);
    for (uint64_t id : ids) close_conn(id);
  }

  device::RoadIoAdapter& adapter_;
  std::vector<device::roads::HopEndpoint> rows_;
  device::roads::RoadSetOptions options_;
  std::shared_ptr<Sink> sink_;
  std::map<uint64_t, Conn> conns_;  // driver thread only
  SocketAddr device_addr_;
  std::atomic<bool> attached_{false};
  std::thread driver_;
};

// What a stand-in's event log holds for one road id since `from`: opens, closes, and turns as the
// current road by the kind the event names.
struct RoadLog {
  size_t opens = 0, closes = 0, current_as_tcp = 0, current_as_udp = 0;
};
inline RoadLog road_log(const StandInCarrier& carrier, uint64_t id,
                        std::chrono::steady_clock::time_point from = {}) {
  using K = device::roads::RoadEventKind;
  RoadLog l;
  for (const auto& e : carrier.events()) {
    if (e.at < from || e.event.value != id) continue;
    l.opens += e.event.kind == uint8_t(K::Open);
    l.closes += e.event.kind == uint8_t(K::Close);
    if (e.event.kind == uint8_t(K::Current)) {
      l.current_as_tcp += e.event.info == uint8_t(device::roads::RoadKind::Tcp);
      l.current_as_udp += e.event.info == uint8_t(device::roads::RoadKind::Udp);
    }
  }
  return l;
}

// The far side of the stand-in's roads: a TCP listener; each connection gets a UDP socket
// connected to the far device's address, and frames and datagrams cross both ways. With a
// namespace file, its thread enters that network namespace before it opens any socket.
class StandInCarrierRelay {
 public:
  StandInCarrierRelay(SocketAddr listen, SocketAddr device, std::string netns_path = "")
      : device_(device) {
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    thread_ = std::thread([this, listen, netns_path, &bound] {
      if (!netns_path.empty()) {
        const int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
          if (ns >= 0) ::close(ns);
          bound.set_value(0);
          return;
        }
        ::close(ns);
      }
      listener_ = ::socket(listen.is_v6() ? AF_INET6 : AF_INET,
                           SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (listener_ < 0 || ::bind(listener_, listen.raw(), listen.length()) != 0 ||
          ::listen(listener_, 8) != 0) {
        bound.set_value(0);
        return;
      }
      auto local = SocketAddr::local_of(listener_);
      bound.set_value(local ? local->port() : 0);
      run();
    });
    port_ = port.get();
  }
  ~StandInCarrierRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_) {
      ::close(c.tcp);
      ::close(c.udp);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  StandInCarrierRelay(const StandInCarrierRelay&) = delete;
  StandInCarrierRelay& operator=(const StandInCarrierRelay&) = delete;

  // The listening port; 0 when the relay could not listen.
  uint16_t port() const { return port_; }
  size_t connections() const { return connections_.load(); }

 private:
  struct Conn {
    int tcp = -1;
    int udp = -1;
    std::vector<uint8_t> pending;
    bool dead = false;
  };

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (auto& c : conns_) {
        fds.push_back({c.tcp, POLLIN, 0});
        fds.push_back({c.udp, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents) accept_one();
      for (size_t i = 0; i < conns_.size() && 1 + 2 * i + 1 < fds.size(); ++i) {
        Conn& c = conns_[i];
        if (fds[1 + 2 * i].revents) {
          const int udp = c.udp;
          if (!carrier_detail::read_frames(c.tcp, c.pending, [&](const uint8_t* d, size_t n) {
                (void)::send(udp, d, n, 0);
              }))
            c.dead = true;
        }
        if (fds[2 + 2 * i].revents) {
          uint8_t buf[65536];
          for (;;) {
            const ssize_t n = ::recv(c.udp, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            if (!carrier_detail::write_frame(c.tcp, buf, static_cast<size_t>(n))) {
              c.dead = true;
              break;
            }
          }
        }
      }
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->dead) {
          ::close(it->tcp);
          ::close(it->udp);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  void accept_one() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const int udp = ::socket(device_.is_v6() ? AF_INET6 : AF_INET,
                             SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (udp < 0 || ::connect(udp, device_.raw(), device_.length()) != 0) {
      if (udp >= 0) ::close(udp);
      ::close(fd);
      return;
    }
    conns_.push_back(Conn{fd, udp, {}, false});
    ++connections_;
  }

  SocketAddr device_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::vector<Conn> conns_;  // relay thread only
  std::thread thread_;
};

// A UDP path to a device that the test can cut, as a network that starts dropping UDP would:
// datagrams to `front()` go on to the device from a socket of the path's own, and the device's
// answers come back to whoever sent last. While cut, nothing crosses either way.
class CuttableUdpPath {
 public:
  CuttableUdpPath(const SocketAddr& front, const SocketAddr& device) {
    front_ = carrier_detail::udp_bound(front);
    back_ =
        ::socket(device.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (front_ < 0 || back_ < 0 || ::connect(back_, device.raw(), device.length()) != 0) return;
    if (auto local = SocketAddr::local_of(front_)) address_ = *local;
    thread_ = std::thread([this] { run(); });
  }
  ~CuttableUdpPath() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  CuttableUdpPath(const CuttableUdpPath&) = delete;
  CuttableUdpPath& operator=(const CuttableUdpPath&) = delete;

  // Where to send; none when the path could not be made.
  std::optional<SocketAddr> front() const { return address_; }
  void cut(bool on) { cut_ = on; }

 private:
  void run() {
    std::optional<SocketAddr> sender;
    uint8_t buf[65536];
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        sender = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), len);
        if (!cut_) (void)::send(back_, buf, static_cast<size_t>(n), 0);
      }
      for (;;) {
        const ssize_t n = ::recv(back_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        if (!cut_ && sender)
          (void)::sendto(front_, buf, static_cast<size_t>(n), 0, sender->raw(), sender->length());
      }
    }
  }

  int front_ = -1;
  int back_ = -1;
  std::optional<SocketAddr> address_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace zq::testing
