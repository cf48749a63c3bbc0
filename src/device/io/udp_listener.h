// The device's UDP listening sockets: the main IPv4/IPv6 pair on the listen port, extra pairs
// on the other ports of the interface's port set, one socket per worker that has its own event
// queue, and the mesh pair. Rebinding replaces the whole set; when the new set cannot be bound
// (a port taken by another program) the old listeners stay and keep working.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tl/expected.hpp>
#include <vector>

#include "base/socket_address.h"
#include "base/unique_fd.h"
#include "device/runtime/device_error.h"
#include "device/runtime/event_poll.h"
#include "device/runtime/worker_loop.h"
#include "tunnel/port_set.h"

namespace zq::device {

constexpr int kUdpBufferBytes = 7 * 1024 * 1024;

// A non-blocking UDP socket bound to `local`, with SO_REUSEADDR (and SO_REUSEPORT when asked),
// 7 MiB buffers, UDP_GRO and the firewall mark. An IPv6 socket is IPv6-only. Error: errno.
struct UdpSocketOptions {
  std::optional<uint32_t> fwmark = std::nullopt;
  bool reuse_port = false;
};
tl::expected<UniqueFd, int> create_udp_socket(const SocketAddr& local,
                                              const UdpSocketOptions& options);
// A peer's own connected socket: bound to the unspecified address and `local_port`, connected
// to `peer`, non-blocking. Error: errno.
struct PeerSocketOptions {
  bool reuse_address = false;
  std::optional<uint32_t> fwmark = std::nullopt;
};
tl::expected<UniqueFd, int> bind_udp_socket(const SocketAddr& peer, uint16_t local_port,
                                            const PeerSocketOptions& options);

// What a listener's read handler owns: its socket's local address and a duplicate of the
// descriptor (closed with the handler, so a cleared listener really stops receiving).
struct UdpReader {
  SocketAddr local;
  UniqueFd fd;
  bool mesh = false;
};
using UdpReadHandler = std::function<LoopAction(WorkerContext&, UdpReader&)>;

// Level-triggered when workers have queues of their own or a single thread runs; one-shot and
// re-armed when several workers share the queue.
tl::expected<int, DeviceError> register_udp_reader(size_t per_worker_queues, uint64_t threads,
                                                   EventPoll& poll, int fd, bool mesh,
                                                   const UdpReadHandler& read);

struct LocalAddressKind {
  uint8_t kind = 0;  // 0 main IPv4, 1 main IPv6, 2 extra IPv4, 3 extra IPv6
  size_t position = 0;
  bool operator==(const LocalAddressKind&) const = default;
};

struct WorkerSocket {
  size_t worker_queue = 0;  // per-worker queue position
  UniqueFd fd;
};

// The device's UDP socket fields: each socket is owned here and closed when replaced.
struct UdpListeners {
  uint16_t listen_port = 0;
  // The port the host asked for with "listen_port" (0: let the kernel choose). Rebinding for
  // a link change keeps it instead of drawing a new one.
  uint16_t configured_port = 0;
  std::optional<tunnel::PortSet> port_set;
  std::optional<uint32_t> fwmark = std::nullopt;
  UniqueFd listener_v4;
  UniqueFd listener_v6;
  std::vector<UniqueFd> extra_v4;
  std::vector<UniqueFd> extra_v6;
  std::vector<WorkerSocket> worker_sockets;
  std::map<SocketAddr, LocalAddressKind> local_addresses;
  UniqueFd mesh_listener_v4;
  UniqueFd mesh_listener_v6;
  uint16_t mesh_listen_port = 0;
};

struct ListenerHooks {
  EventQueues* queues = nullptr;
  uint64_t threads = 1;
  UdpReadHandler read;                        // the listeners' read handler
  std::function<void()> drop_pinned_sockets;  // every peer lets its connected socket go
  // How sockets are made (create_udp_socket unless set; tests stand in a host without IPv6).
  std::function<tl::expected<UniqueFd, int>(const SocketAddr&, const UdpSocketOptions&)>
      create_socket;
};

// Replaces every listener and per-worker socket. Port 0 means the configured listen port, or
// a port the kernel chooses when none is configured; a port set puts its first port first.
// The device must be held exclusively. Errors before the old sockets are closed leave them as
// they were.
tl::expected<void, DeviceError> rebind_listeners(UdpListeners& l, const ListenerHooks& hooks,
                                                 uint16_t port);
// The host's "listen_port": rebinds on exactly that port (0: the kernel chooses) and, when
// that works, remembers it as the configured port.
tl::expected<void, DeviceError> set_listen_port(UdpListeners& l, const ListenerHooks& hooks,
                                                uint16_t port);
// Opens the mesh pair on `port` (the IPv6 socket only where it can be bound).
tl::expected<void, DeviceError> bind_listener_pair(UdpListeners& l, const ListenerHooks& hooks,
                                                   uint16_t port);
// Takes the mesh pair out of the shared queue and closes it; the port becomes 0.
void close_listener_pair(UdpListeners& l, EventQueues& queues);
// Closes the main and extra listeners and the per-worker sockets (not the mesh pair).
void close_all_sockets(UdpListeners& l, EventQueues& queues);

}  // namespace zq::device
