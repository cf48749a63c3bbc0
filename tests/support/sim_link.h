// A simulated network for whole devices, in virtual time: the real device code (its listener,
// TUN read and tick handlers, the tunnels, the send path) runs unchanged, but every system call
// and every clock reading goes through a SimIo, the worker context's I/O interface, to this
// network instead of the kernel. Minutes of tunnel timers cost milliseconds of test time.
//
// The links are declarative (LinkConfig, one per direction between two nodes): one-way delay, a
// rate with a queue limit, seeded random loss, a loss mask that drops exactly the datagrams
// named by their ordinal on that direction, reordering (a datagram held back for an extra
// delay), duplication, and an MTU above which datagrams vanish without a word. A node may sit
// behind a NAT whose rebinding gives its datagrams a new source port and forgets the old
// mapping. A relay node forwards between two nodes, as a relay server would.
//
// Every device node gets a 250 ms tick and the one-second reset of its handshake gates, as a
// running device does. Runaway loops (datagrams answered by datagrams without time passing)
// fail the test instead of hanging it: a run stops after kMaxEventsPerRun events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/socket_address.h"
#include "base/xorshift.h"
#include "device/datapath/receive_pipeline.h"
#include "device/datapath/tun_read_path.h"
#include "device/device_tick.h"
#include "device/handler_install.h"
#include "device/io/tun.h"
#include "device/io/udp_listener.h"
#include "device/link_change.h"
#include "device/peer_table.h"
#include "device/record/device.h"
#include "device/runtime/device_io.h"
#include "device/runtime/worker_loop.h"
#include "support/loopback.h"

namespace zq::device::testing {

using SimNanos = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// One direction of a link between two nodes.
struct LinkConfig {
  SimNanos delay = 10ms;    // one way
  uint64_t rate_bps = 0;    // bits per second on the wire; 0: no limit
  size_t queue_limit = 0;   // datagrams waiting behind the rate; 0: no limit
  double loss = 0.0;        // seeded, per datagram
  std::set<uint64_t> drop;  // the loss mask: ordinals (from 0) of datagrams to drop
  // The loss mask by message type: ordinals among the datagrams whose first byte is the type.
  std::map<uint8_t, std::set<uint64_t>> drop_of_type;
  double reorder = 0.0;  // share of datagrams held back by reorder_delay
  SimNanos reorder_delay = 5ms;
  double duplicate = 0.0;  // share of datagrams that arrive twice
  size_t mtu = 0;          // UDP payload bytes; larger ones vanish; 0: no limit
  bool blackhole = false;  // nothing crosses
};

// The seeded generator every simulated link draws its random losses from (xorshift64).
class SimRandom {
 public:
  explicit SimRandom(uint64_t seed) : s_(seed | 1) {}
  double uniform() { return static_cast<double>(xorshift_next(s_) >> 11) * 0x1.0p-53; }
  uint32_t next_u32() { return static_cast<uint32_t>(xorshift_next(s_) >> 32); }

 private:
  uint64_t s_;
};

// Whether the link loses a datagram to its blackhole or its random loss (a draw is taken only
// when the loss can happen). The loss masks, MTU and queue are the network's to apply; the road
// link (road_link.h) applies this alone to each road.
inline bool random_loss(const LinkConfig& c, SimRandom& random) {
  return c.blackhole || (c.loss > 0 && random.uniform() < c.loss);
}

// What crossed (or tried to cross) one direction.
struct Crossing {
  SimNanos at;
  uint64_t ordinal;
  size_t size;
  uint8_t type;  // the first byte: the message type of an unmasked datagram
  bool dropped;
  uint16_t port;  // the destination port
};

class SimNet;

// The I/O interface of one simulated device: its UDP socket, its TUN queue, the network's clocks
// and its seeded random source.
class SimIo final : public DeviceIo {
 public:
  SimIo(SimNet& net, size_t node) : net_(net), node_(node) {}
  int recvmmsg(int fd, mmsghdr* msgs, unsigned n) override;
  ssize_t recvmsg(int fd, msghdr* msg) override;
  int sendmmsg(int fd, mmsghdr* msgs, unsigned count) override;
  ssize_t sendmsg(int fd, const msghdr* msg) override;
  bool udp_readable(int fd) override;
  ssize_t tun_read(int fd, std::span<uint8_t> buffer) override;
  ssize_t tun_writev(int fd, const iovec* iov, int count) override;
  BootTime now() override;
  WallTime wall_now() override;
  uint32_t random_u32() override;

 private:
  SimNet& net_;
  size_t node_;
};

struct SimDatagram {
  SocketAddr source;
  std::vector<uint8_t> bytes;
};

// A device on the simulated network, or a relay.
struct SimNode {
  std::string name;
  SocketAddr local;                  // the socket's own address
  std::optional<uint16_t> nat_port;  // behind a NAT: the public port others see
  std::shared_ptr<Device> device;    // null for a relay
  std::unique_ptr<SimIo> io;
  std::unique_ptr<WorkerContext> ctx;
  std::unique_ptr<UdpReader> reader;
  std::unique_ptr<UdpReader> mesh_reader;  // the mesh listener, on port 51821
  int listener_fd = -1;
  int mesh_fd = -1;
  int tun_fd = -1;
  std::deque<SimDatagram> socket_queue;
  std::deque<SimDatagram> mesh_queue;
  std::deque<std::vector<uint8_t>> tun_queue;     // what the host routes into the tunnel
  std::vector<std::vector<uint8_t>> tun_written;  // what the device wrote to its TUN
  // A relay: the two nodes it joins.
  std::optional<std::pair<size_t, size_t>> relay_between;

  // The address other nodes see datagrams come from and send to.
  SocketAddr public_address() const {
    return nat_port ? SocketAddr::v4(local.ip(), *nat_port) : local;
  }
  SocketAddr mesh_address() const { return SocketAddr::v4(local.ip(), kMeshPort); }
  static constexpr uint16_t kMeshPort = 51821;
};

class SimNet {
 public:
  static constexpr uint64_t kMaxEventsPerRun = 2'000'000;
  static constexpr SimNanos kTick = 250ms;

  // The nodes live in 192.0.2.0/24, or with `on_loopback` in 127.0.2.0/24: sockets a device
  // opens itself (rotation's connected flows) can then be connected to a node's address on any
  // host, while their datagrams still cross the simulated links.
  explicit SimNet(uint64_t seed = 1, bool on_loopback = false)
      : random_(seed), network_(on_loopback ? "127.0.2." : "192.0.2.") {}
  ~SimNet() {
    // Each device closes the descriptors it holds (listener, TUN queue, reader); they are
    // /dev/null stand-ins, so nothing else is touched.
    for (auto& n : nodes_) {
      n->reader.reset();
      n->mesh_reader.reset();
      n->ctx.reset();
      n->device.reset();
    }
  }
  SimNet(const SimNet&) = delete;
  SimNet& operator=(const SimNet&) = delete;

  BootTime now() const { return BootTime{kStart.ns + now_.count()}; }
  // The wall clock runs with the boot clock from a fixed instant (2027-01-15).
  WallTime wall_now() const {
    const int64_t ns = now_.count();
    return WallTime{kWallStart + ns / 1'000'000'000, static_cast<uint32_t>(ns % 1'000'000'000)};
  }
  // The devices' random draws (the dial's ports), seeded apart from the links' losses so that a
  // draw never shifts which datagrams a link drops.
  uint32_t draw_u32() { return draw_.next_u32(); }

  // The host's word (or the device's guess, `host` false) that the network changed, handled by
  // node id's device through its own I/O. The device binds fresh listeners, real sockets that
  // nobody reads: the node keeps its address, and its new session listener stands for it.
  uint32_t link_change(size_t id, bool host) {
    SimNode& n = *nodes_.at(id);
    const uint32_t r = handle_link_change(*n.device, LinkChangeNotice::of(host), now(), *n.io);
    n.listener_fd = n.device->udp.listener_v4.get();
    return r;
  }
  SimNanos elapsed() const { return now_; }

  // A device node at 192.0.2.<n+1>:51820. The device has no socket, no TUN and no worker: its
  // descriptors are /dev/null stand-ins that only SimIo looks at. Its tunnels log to `log`
  // (null: nowhere).
  size_t add_device(const std::string& name, std::shared_ptr<tunnel::LogSink> log = nullptr) {
    const size_t id = nodes_.size();
    auto n = std::make_unique<SimNode>();
    n->name = name;
    n->local = node_address(id);
    n->device = std::make_shared<Device>(name, DeviceConfig{});
    install_device_hooks(*n->device);
    n->device->tunnel_log = std::move(log);
    n->listener_fd = stand_in_fd();
    n->tun_fd = stand_in_fd();
    n->device->udp.listener_v4 = UniqueFd(n->listener_fd);
    n->device->udp.listen_port = n->local.port();
    n->device->tun = std::make_shared<TunQueue>(name, n->tun_fd, false);
    n->io = std::make_unique<SimIo>(*this, id);
    n->ctx = WorkerContext::allocate(false, *n->io);
    n->ctx->device = n->device.get();
    n->reader = std::make_unique<UdpReader>();
    n->reader->fd = UniqueFd(stand_in_fd());
    n->reader->local = n->local;
    n->mesh_fd = stand_in_fd();
    n->device->udp.mesh_listener_v4 = UniqueFd(n->mesh_fd);
    n->device->udp.mesh_listen_port = SimNode::kMeshPort;
    n->mesh_reader = std::make_unique<UdpReader>();
    n->mesh_reader->fd = UniqueFd(stand_in_fd());
    n->mesh_reader->local = n->mesh_address();
    n->mesh_reader->mesh = true;
    nodes_.push_back(std::move(n));
    next_tick_.push_back(now_ + kTick * (static_cast<int64_t>(id) + 1) / 8);
    return id;
  }

  // A relay at 192.0.2.<n+1>:3478 that forwards what one of the two nodes sends to the other.
  size_t add_relay(size_t a, size_t b) {
    const size_t id = nodes_.size();
    auto n = std::make_unique<SimNode>();
    n->name = "relay";
    n->local = SocketAddr::v4(node_address(id).ip(), 3478);
    n->relay_between = std::make_pair(a, b);
    nodes_.push_back(std::move(n));
    next_tick_.push_back(SimNanos::max());
    return id;
  }

  SimNode& node(size_t id) { return *nodes_.at(id); }
  std::vector<std::vector<uint8_t>>& tun_written(size_t id) { return nodes_.at(id)->tun_written; }
  Device& device(size_t id) { return *nodes_.at(id)->device; }
  SocketAddr address(size_t id) const { return nodes_.at(id)->public_address(); }

  // The link from one node to another (made with defaults on first use).
  LinkConfig& link(size_t from, size_t to) { return dirs_[{from, to}].config; }
  // Both directions at once.
  void set_link(size_t a, size_t b, const LinkConfig& c) {
    link(a, b) = c;
    link(b, a) = c;
  }
  const std::vector<Crossing>& crossings(size_t from, size_t to) { return dirs_[{from, to}].log; }

  // Puts the node behind a NAT (public port `port`), or gives its NAT a new port: what was
  // sent to the old one is no longer delivered.
  void nat_rebind(size_t id, uint16_t port) { nodes_.at(id)->nat_port = port; }

  // The host sends `packet` into node id's tunnel interface; the TUN read handler runs now.
  void send_from_host(size_t id, std::vector<uint8_t> packet) {
    nodes_.at(id)->tun_queue.push_back(std::move(packet));
    run_tun_read(id);
  }

  void run_until(SimNanos end) {
    uint64_t events = 0;
    while (true) {
      if (++events > kMaxEventsPerRun) {
        ADD_FAILURE() << "the simulated network ran away: more than " << kMaxEventsPerRun
                      << " events before " << end.count() << " ns";
        return;
      }
      SimNanos next = next_reset_;
      size_t tick_node = SIZE_MAX;
      for (size_t i = 0; i < next_tick_.size(); ++i) {
        if (next_tick_[i] < next) {
          next = next_tick_[i];
          tick_node = i;
        }
      }
      const bool arrival = !arrivals_.empty() && arrivals_.begin()->first.at <= next;
      if (arrival) next = arrivals_.begin()->first.at;
      if (next > end) break;
      now_ = next;
      if (arrival) {
        auto it = arrivals_.begin();
        Arrival a = std::move(it->second);
        arrivals_.erase(it);
        arrive(std::move(a));
      } else if (tick_node != SIZE_MAX) {
        next_tick_[tick_node] = now_ + kTick;
        SimNode& n = *nodes_[tick_node];
        (void)handle_device_tick(*n.ctx);
      } else {
        next_reset_ = now_ + 1s;
        for (auto& n : nodes_) {
          if (!n->device) continue;
          for (auto* k : {&n->device->peers.session_keys, &n->device->peers.mesh_keys})
            if (k->rate_limiter) k->rate_limiter->reset_count(now());
        }
      }
    }
    now_ = end;
  }
  void run_for(SimNanos d) { run_until(now_ + d); }
  // Runs until `done` holds (checked after every event) or `limit` passes; whether it held.
  bool run_until_true(const std::function<bool()>& done, SimNanos limit) {
    const SimNanos end = now_ + limit;
    while (!done()) {
      if (now_ >= end) return false;
      run_until(std::min(end, now_ + 10ms));
    }
    return true;
  }

  // ---- Called by SimIo ----
  bool has_datagram(size_t id, int socket) { return !queue_of(id, socket).empty(); }
  std::optional<SimDatagram> take_datagram(size_t id, int socket) {
    auto& q = queue_of(id, socket);
    if (q.empty()) return std::nullopt;
    SimDatagram d = std::move(q.front());
    q.pop_front();
    return d;
  }
  std::optional<std::vector<uint8_t>> take_tun_frame(size_t id) {
    auto& q = nodes_.at(id)->tun_queue;
    if (q.empty()) return std::nullopt;
    auto f = std::move(q.front());
    q.pop_front();
    return f;
  }
  void tun_wrote(size_t id, std::vector<uint8_t> packet) {
    nodes_.at(id)->tun_written.push_back(std::move(packet));
  }
  // A datagram leaves node `from` (its mesh listener when `mesh`) for `to`, with the source its
  // NAT gives it.
  void send(size_t from, bool mesh, const SocketAddr& to, std::span<const uint8_t> bytes) {
    const std::optional<size_t> target = node_at(to);
    if (!target) return;  // nobody there: the datagram is lost
    Direction& dir = dirs_[{from, *target}];
    const LinkConfig& c = dir.config;
    const uint64_t ordinal = dir.sent++;
    const uint8_t type = bytes.empty() ? 0 : bytes[0];
    const uint64_t type_ordinal = dir.sent_of_type[type]++;
    const auto typed = c.drop_of_type.find(type);
    bool dropped = c.drop.count(ordinal) != 0 ||
                   (typed != c.drop_of_type.end() && typed->second.count(type_ordinal) != 0) ||
                   (c.mtu && bytes.size() > c.mtu) || random_loss(c, random_);
    SimNanos depart = now_;
    if (!dropped && c.rate_bps != 0) {
      // Serialised behind what is already queued on this direction.
      while (!dir.queued.empty() && dir.queued.front() <= now_) dir.queued.pop_front();
      if (c.queue_limit != 0 && dir.queued.size() >= c.queue_limit) {
        dropped = true;
      } else {
        const SimNanos start = std::max(now_, dir.busy_until);
        const auto wire =
            SimNanos(static_cast<int64_t>((bytes.size() + 28) * 8 * 1'000'000'000ULL / c.rate_bps));
        dir.busy_until = start + wire;
        dir.queued.push_back(dir.busy_until);
        depart = dir.busy_until;
      }
    }
    dir.log.push_back(Crossing{now_, ordinal, bytes.size(), type, dropped, to.port()});
    if (dropped) return;
    SimNanos at = depart + c.delay;
    if (c.reorder > 0 && random_.uniform() < c.reorder) at += c.reorder_delay;
    const SocketAddr source = mesh ? nodes_[from]->mesh_address() : nodes_[from]->public_address();
    schedule(at, Arrival{*target, to, source, {bytes.begin(), bytes.end()}});
    if (c.duplicate > 0 && random_.uniform() < c.duplicate)
      schedule(at + 1us, Arrival{*target, to, source, {bytes.begin(), bytes.end()}});
  }

  // Which of the node's sockets the descriptor is: 0 none, 1 the session listener, 2 the mesh
  // listener.
  int socket_of(size_t id, int fd) const {
    const SimNode& n = *nodes_.at(id);
    if (fd == n.listener_fd || (n.reader && fd == n.reader->fd.get())) return 1;
    // A link change rebinds the listener while it revives the peers.
    if (n.device && fd == n.device->udp.listener_v4.get()) return 1;
    if (fd == n.mesh_fd || (n.mesh_reader && fd == n.mesh_reader->fd.get())) return 2;
    return 0;
  }
  // Datagrams waiting on one of the node's sockets.
  std::deque<SimDatagram>& queue_of(size_t id, int socket) {
    SimNode& n = *nodes_.at(id);
    return socket == 2 ? n.mesh_queue : n.socket_queue;
  }

 private:
  static constexpr BootTime kStart = BootTime::from_s(1000);

  struct Arrival {
    size_t to;
    SocketAddr destination;
    SocketAddr source;
    std::vector<uint8_t> bytes;
  };
  struct Key {
    SimNanos at;
    uint64_t seq;
    bool operator<(const Key& o) const { return std::tie(at, seq) < std::tie(o.at, o.seq); }
  };
  struct Direction {
    LinkConfig config;
    uint64_t sent = 0;
    std::map<uint8_t, uint64_t> sent_of_type;
    SimNanos busy_until{0};
    std::deque<SimNanos> queued;
    std::vector<Crossing> log;
  };

  SocketAddr node_address(size_t id) const {
    return SocketAddr::v4(*IpAddress::parse(network_ + std::to_string(id + 1)), 51820);
  }
  static int stand_in_fd() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  std::optional<size_t> node_at(const SocketAddr& a) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i]->local.ip() == a.ip()) return i;
    return std::nullopt;
  }

  void schedule(SimNanos at, Arrival a) { arrivals_.emplace(Key{at, seq_++}, std::move(a)); }

  void arrive(Arrival a) {
    SimNode& n = *nodes_[a.to];
    // A NAT forwards only to its current public port; a relay and a plain node only to their
    // own.
    const bool mesh = n.device && a.destination == n.mesh_address();
    if (!(a.destination == n.public_address()) && !mesh) return;
    if (n.relay_between) {
      const auto [x, y] = *n.relay_between;
      const size_t from = node_at(a.source).value_or(SIZE_MAX);
      const size_t other = from == x ? y : (from == y ? x : SIZE_MAX);
      if (other == SIZE_MAX) return;
      send(a.to, false, nodes_[other]->public_address(), a.bytes);
      return;
    }
    auto& q = mesh ? n.mesh_queue : n.socket_queue;
    q.push_back(SimDatagram{a.source, std::move(a.bytes)});
    // Level-triggered: the handler runs until the socket is empty.
    while (!q.empty()) (void)handle_listener_readable(*n.ctx, mesh ? *n.mesh_reader : *n.reader);
  }

  void run_tun_read(size_t id) {
    SimNode& n = *nodes_.at(id);
    while (!n.tun_queue.empty()) (void)handle_iface_read(*n.ctx, *n.device->tun);
  }

  std::vector<std::unique_ptr<SimNode>> nodes_;
  std::map<std::pair<size_t, size_t>, Direction> dirs_;
  std::map<Key, Arrival> arrivals_;
  std::vector<SimNanos> next_tick_;
  SimNanos next_reset_ = 1s;
  SimNanos now_{0};
  uint64_t seq_ = 0;
  SimRandom random_;
  SimRandom draw_{0x5eed'd1a1};
  static constexpr int64_t kWallStart = 1'800'000'000;
  std::string network_;
};

// ---- SimIo ----

namespace sim_detail {

inline size_t fill_received(const SimDatagram& d, msghdr& h) {
  size_t copied = 0;
  bool truncated = false;
  size_t left = d.bytes.size();
  for (size_t i = 0; i < h.msg_iovlen && left > 0; ++i) {
    const size_t n = std::min(left, h.msg_iov[i].iov_len);
    std::memcpy(h.msg_iov[i].iov_base, d.bytes.data() + copied, n);
    copied += n;
    left -= n;
  }
  truncated = left > 0;
  if (h.msg_name != nullptr) {
    const socklen_t len = d.source.length();
    std::memcpy(h.msg_name, d.source.raw(), std::min<socklen_t>(len, h.msg_namelen));
    h.msg_namelen = len;
  }
  h.msg_controllen = 0;
  h.msg_flags = truncated ? MSG_TRUNC : 0;
  return copied;
}

inline std::vector<uint8_t> gather(const iovec* iov, size_t count) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    out.insert(out.end(), p, p + iov[i].iov_len);
  }
  return out;
}

// The UDP_SEGMENT size a send asks for, if any.
inline std::optional<uint16_t> segment_size(const msghdr& h) {
  if (h.msg_control == nullptr || h.msg_controllen == 0) return std::nullopt;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t s = 0;
      std::memcpy(&s, CMSG_DATA(c), sizeof s);
      return s;
    }
  }
  return std::nullopt;
}

// The address a connected socket sends to; none for another descriptor.
inline std::optional<SocketAddr> connected_to(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace sim_detail

inline int SimIo::recvmmsg(int fd, mmsghdr* msgs, unsigned n) {
  const int socket = net_.socket_of(node_, fd);
  if (socket == 0) return -EBADF;
  unsigned got = 0;
  while (got < n) {
    auto d = net_.take_datagram(node_, socket);
    if (!d) break;
    msgs[got].msg_len = static_cast<unsigned>(sim_detail::fill_received(*d, msgs[got].msg_hdr));
    ++got;
  }
  return got == 0 ? -EAGAIN : static_cast<int>(got);
}

inline ssize_t SimIo::recvmsg(int fd, msghdr* msg) {
  const int socket = net_.socket_of(node_, fd);
  if (socket == 0) return -EBADF;
  auto d = net_.take_datagram(node_, socket);
  if (!d) return -EAGAIN;
  return static_cast<ssize_t>(sim_detail::fill_received(*d, *msg));
}

inline bool SimIo::udp_readable(int fd) {
  const int socket = net_.socket_of(node_, fd);
  return socket != 0 && net_.has_datagram(node_, socket);
}

inline ssize_t SimIo::sendmsg(int fd, const msghdr* msg) {
  const int socket = net_.socket_of(node_, fd);
  std::optional<SocketAddr> to;
  if (socket == 0) {
    // A socket the device connected itself (a rotation flow): the kernel never carries its
    // datagrams, the simulated link does, from the node's own address.
    to = sim_detail::connected_to(fd);
    if (!to) return -EBADF;
    if (msg->msg_name != nullptr) return -EISCONN;
  } else {
    if (msg->msg_name == nullptr) return -EDESTADDRREQ;
    to = SocketAddr::from_sockaddr(static_cast<const sockaddr*>(msg->msg_name), msg->msg_namelen);
    if (!to) return -EINVAL;
  }
  const std::vector<uint8_t> bytes = sim_detail::gather(msg->msg_iov, msg->msg_iovlen);
  const auto seg = sim_detail::segment_size(*msg);
  const size_t step = seg && *seg ? *seg : bytes.size();
  for (size_t off = 0; off < bytes.size() || off == 0; off += step) {
    const size_t len = std::min(step, bytes.size() - off);
    net_.send(node_, socket == 2, *to, std::span<const uint8_t>(bytes.data() + off, len));
    if (bytes.empty()) break;
  }
  return static_cast<ssize_t>(bytes.size());
}

inline int SimIo::sendmmsg(int fd, mmsghdr* msgs, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const ssize_t r = sendmsg(fd, &msgs[i].msg_hdr);
    if (r < 0) return i == 0 ? static_cast<int>(r) : static_cast<int>(i);
    msgs[i].msg_len = static_cast<unsigned>(r);
  }
  return static_cast<int>(count);
}

inline ssize_t SimIo::tun_read(int, std::span<uint8_t> buffer) {
  auto f = net_.take_tun_frame(node_);
  if (!f) return -EAGAIN;
  const size_t n = std::min(buffer.size(), f->size());
  std::memcpy(buffer.data(), f->data(), n);
  return static_cast<ssize_t>(n);
}

inline ssize_t SimIo::tun_writev(int, const iovec* iov, int count) {
  auto bytes = sim_detail::gather(iov, static_cast<size_t>(count));
  const auto n = static_cast<ssize_t>(bytes.size());
  net_.tun_wrote(node_, std::move(bytes));
  return n;
}

inline BootTime SimIo::now() { return net_.now(); }
inline WallTime SimIo::wall_now() { return net_.wall_now(); }
inline uint32_t SimIo::random_u32() { return net_.draw_u32(); }

// ---- Keys and peers ----

// Gives node id the private key made from `seed` for `identity` (on a SimNet or a LoopbackNet).
template <typename Net>
void sim_key(Net& net, size_t id, uint8_t seed, Identity identity = Identity::Session) {
  EXPECT_TRUE(
      set_identity_key(net.device(id), identity, zq::testing::private_key(seed), net.now()));
}

struct SimPeer {
  uint8_t key = 0;  // the peer's key seed
  const char* allowed = nullptr;
  std::optional<SocketAddr> endpoint;
  std::optional<SocketAddr> relay;
  std::optional<uint16_t> keepalive;
  bool mesh = false;
  uint8_t pq_mode = 255;
};

// Adds the peer to node id's device; returns it (null after a failed assertion).
template <typename Net>
std::shared_ptr<Peer> sim_peer(Net& net, size_t id, const SimPeer& p) {
  PeerSection s;
  s.public_key = zq::testing::public_key(p.key);
  if (p.allowed != nullptr) s.allowed_ips.push_back(*IpPrefix::parse(p.allowed));
  s.endpoint = p.endpoint;
  s.relay_endpoint = p.relay;
  s.persistent_keepalive = p.keepalive;
  s.mesh = p.mesh;
  s.pq_mode = p.pq_mode;
  EXPECT_EQ(update_peer(net.device(id), s, net.now(), WallTime::now()), kPeerOk);
  auto peer = find_peer(net.device(id), p.mesh ? Identity::Mesh : Identity::Session, s.public_key);
  EXPECT_TRUE(peer);
  return peer;
}

// How many datagrams of a message type crossed (or were dropped on) one direction.
inline size_t count_crossings(SimNet& net, size_t from, size_t to, uint8_t type,
                              bool dropped = false) {
  size_t n = 0;
  for (const Crossing& c : net.crossings(from, to))
    if (c.type == type && c.dropped == dropped) ++n;
  return n;
}

}  // namespace zq::device::testing
