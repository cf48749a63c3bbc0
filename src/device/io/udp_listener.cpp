/*
 * Opens, registers and replaces the device's UDP sockets. create_udp_socket and bind_udp_socket
 * set options in a fixed order and reset the process-wide send flags. register_udp_reader
 * registers a socket on a poll and gives its reader an owned duplicate. A rebind opens every new
 * shared socket first: the main IPv4/IPv6 pair and one socket per further port of the port set.
 * Only then does it close the old sockets, register the new ones on the shared queue and open each
 * worker queue's own copies, so an open failure leaves the old sockets serving. The mesh pair is
 * kept apart and replaced as a whole by bind_listener_pair.
 */
#include "device/io/udp_listener.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/unique_fd.h"
#include "device/log_targets.h"
#include "device/runtime/process_counters.h"

#ifndef UDP_GRO
// Used only where the system headers lack UDP_GRO.
#define UDP_GRO 104
#endif

namespace zq::device {

namespace {

// Returns 0 or the errno, so callers can write if (int e = set_int(...)).
int set_int(int fd, int level, int opt, int value) {
  return ::setsockopt(fd, level, opt, &value, sizeof value) == 0 ? 0 : errno;
}

int set_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // Adds O_NONBLOCK while keeping the flags already set.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

void clear_send_flags() {
  // Each new socket resets both process-wide flags to false.
  process_counters().batch_send_fallback.store(false, std::memory_order_relaxed);
  process_counters().gso_disabled.store(false, std::memory_order_relaxed);
}

// Errors that mean the host has no IPv6 at all.
bool no_ipv6(int err) {
  return err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == EADDRNOTAVAIL;
}

}  // namespace

tl::expected<UniqueFd, int> create_udp_socket(const SocketAddr& local,
                                              const UdpSocketOptions& options) {
  UniqueFd owned(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned) return tl::unexpected(errno);
  const int fd = owned.get();
  auto fail = [](int err) -> tl::expected<UniqueFd, int> { return tl::unexpected(err); };
  // The reuse options must precede bind to take effect, and a failure of either abandons the
  // socket.
  if (int e = set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail(e);
  if (options.reuse_port)
    if (int e = set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1)) return fail(e);
  // The IPv4 listener on the same port takes IPv4; the IPv6 one takes only IPv6.
  if (local.is_v6())
    if (int e = set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1)) return fail(e);
  if (::bind(fd, local.raw(), local.length()) != 0) return fail(errno);
  if (int e = set_nonblock(fd)) return fail(e);
  // Buffer sizes are best effort: the kernel may cap them, and a failure is ignored.
  set_int(fd, SOL_SOCKET, SO_RCVBUF, kUdpBufferBytes);
  set_int(fd, SOL_SOCKET, SO_SNDBUF, kUdpBufferBytes);
  // The socket works without UDP GRO; the counter only records how often it was missing.
  if (set_int(fd, SOL_UDP, UDP_GRO, 1) != 0)
    process_counters().rx_gro_unavailable.fetch_add(1, std::memory_order_relaxed);
  clear_send_flags();
  // SO_MARK needs network-admin privilege, and its failure fails the whole socket.
  if (options.fwmark)
    if (int e = set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(*options.fwmark))) return fail(e);
  return owned;
}

tl::expected<UniqueFd, int> bind_udp_socket(const SocketAddr& peer, uint16_t local_port,
                                            const PeerSocketOptions& options) {
  UniqueFd owned(::socket(peer.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned) return tl::unexpected(errno);
  const int fd = owned.get();
  auto fail = [](int err) -> tl::expected<UniqueFd, int> { return tl::unexpected(err); };
  if (options.reuse_address)
    if (int e = set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return fail(e);
  // Bound to the wildcard address of the peer's family, so the kernel picks the source address for
  // each datagram.
  SocketAddr local = SocketAddr::any(peer.is_v6(), local_port);
  if (::bind(fd, local.raw(), local.length()) != 0) return fail(errno);
  if (options.fwmark)
    if (int e = set_int(fd, SOL_SOCKET, SO_MARK, static_cast<int>(*options.fwmark))) return fail(e);
  // connect on a UDP socket makes the kernel deliver only this peer's datagrams and fixes the
  // destination of plain sends.
  if (::connect(fd, peer.raw(), peer.length()) != 0) return fail(errno);
  if (int e = set_nonblock(fd)) return fail(e);
  clear_send_flags();
  return owned;
}

tl::expected<int, DeviceError> register_udp_reader(size_t per_worker_queues, uint64_t threads,
                                                   EventPoll& poll, int fd, bool mesh,
                                                   const UdpReadHandler& read) {
  auto local = SocketAddr::local_of(fd);
  const char* label = local && local->is_v6() ? "v6" : "v4";
  ZQ_LOG(Info, kNoiseLog, fmt::format("Routine: receive incoming {} - started", label));
  // The poll watches the caller's fd, while the reader owns a duplicate, so the reader's socket
  // stays open however the caller's descriptor is handled.
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return tl::unexpected(DeviceError::os(DeviceError::Kind::IoError, errno));
  auto reader = std::make_shared<UdpReader>();
  if (local) reader->local = *local;
  reader->fd = UniqueFd(dup);
  reader->mesh = mesh;
  EventHandler h = [reader, read](WorkerContext& ctx) { return read(ctx, *reader); };
  // Level-triggered when workers have queues of their own or there is at most one thread; with
  // shared queues and several threads, e.g. 0 and 4, it is one-shot, so one readiness event goes
  // to one thread.
  const bool level = per_worker_queues != 0 || threads < 2;
  auto r = level ? poll.register_level(fd, std::move(h)) : poll.register_oneshot(fd, std::move(h));
  if (!r)
    return tl::unexpected(DeviceError::os(DeviceError::Kind::EventQueue, r.error().os_error()));
  return r;
}

void close_all_sockets(UdpListeners& l, EventQueues& queues) {
  // Sockets are collected here so that they close at the end, after their registrations are
  // cleared; the mesh pair is left alone.
  std::vector<UniqueFd> taken;
  for (UniqueFd* fd : {&l.listener_v4, &l.listener_v6})
    if (fd->valid()) taken.push_back(std::move(*fd));
  for (auto* extra : {&l.extra_v4, &l.extra_v6}) {
    for (UniqueFd& fd : *extra) taken.push_back(std::move(fd));
    extra->clear();
  }
  // A worker index past the current queues is skipped, and its socket is only closed.
  for (const auto& ws : l.worker_sockets)
    if (ws.worker_queue < queues.per_worker.size())
      queues.per_worker[ws.worker_queue].poll->clear_if_registered(ws.fd.get());
  // Clearing the list closes each worker's socket after its registration was removed above.
  l.worker_sockets.clear();
  for (const UniqueFd& fd : taken)
    if (queues.shared.poll) queues.shared.poll->clear_if_registered(fd.get());
}

namespace {

using K = DeviceError::Kind;

// The sockets of a rebind, made before the old ones close so that a failure leaves the old ones
// serving. Whatever is still here when it goes out of scope is closed.
struct NewSockets {
  // The port the main pair really bound, resolved from the kernel when 0 was asked.
  uint16_t port = 0;
  UniqueFd v4;
  UniqueFd v6;  // none on a host without IPv6
  std::vector<UniqueFd> extra_v4, extra_v6;

  // IPv4 sockets first, then IPv6.
  std::vector<int> ordered() const {
    // v4 always comes first, because open_new_sockets fails without it.
    std::vector<int> out{v4.get()};
    for (const UniqueFd& fd : extra_v4) out.push_back(fd.get());
    if (v6) out.push_back(v6.get());
    for (const UniqueFd& fd : extra_v6) out.push_back(fd.get());
    return out;
  }
  std::map<SocketAddr, LocalAddressKind> local_addresses() const {
    // Keyed by bound address; kind is 0 for the main IPv4 socket, 1 for the main IPv6 one, 2 and 3
    // for IPv4 and IPv6 extras, and pos is the index among the extras.
    std::map<SocketAddr, LocalAddressKind> locals;
    auto note = [&](const UniqueFd& fd, uint8_t kind, size_t pos) {
      if (auto a = SocketAddr::local_of(fd.get())) locals[*a] = {kind, pos};
    };
    note(v4, 0, 0);
    for (size_t i = 0; i < extra_v4.size(); ++i) note(extra_v4[i], 2, i);
    if (v6) note(v6, 1, 0);
    for (size_t i = 0; i < extra_v6.size(); ++i) note(extra_v6[i], 3, i);
    return locals;
  }
};

// The ports to listen on: every port of the port set, else the one asked for (0: any).
std::vector<uint16_t> candidate_ports(const UdpListeners& l, uint16_t port) {
  // Each range is inclusive, and the uint32_t counter cannot wrap at 65535 as a uint16_t would.
  // Example: ranges 51820–51822 and 6000–6000 give 51820, 51821, 51822, 6000.
  if (!l.port_set) return {port};
  std::vector<uint16_t> candidates;
  for (const auto& r : l.port_set->ranges())
    for (uint32_t p = r.first; p <= r.last; ++p) candidates.push_back(static_cast<uint16_t>(p));
  return candidates;
}

tl::expected<UniqueFd, int> make_socket(const ListenerHooks& hooks, const SocketAddr& a,
                                        const UdpSocketOptions& options) {
  // A create_socket hook, when set, replaces real socket creation.
  return hooks.create_socket ? hooks.create_socket(a, options)
                             : device::create_udp_socket(a, options);
}

// The main pair on the first candidate (the kernel picks the port for 0), then the other
// candidates of each family.
tl::expected<void, DeviceError> open_new_sockets(const UdpListeners& l, const ListenerHooks& hooks,
                                                 std::vector<uint16_t> candidates,
                                                 NewSockets& out) {
  // Reuse-port is needed only when per-worker queues will bind their own sockets to the same
  // addresses.
  const bool reuse_port = !hooks.queues->per_worker.empty();
  // A port set with no ranges yields no candidates and falls back to port 0.
  uint16_t P = candidates.empty() ? 0 : candidates.front();
  auto v4 =
      make_socket(hooks, SocketAddr::any(false, P), {.fwmark = l.fwmark, .reuse_port = reuse_port});
  if (!v4) return tl::unexpected(DeviceError::os(K::IoError, v4.error()));
  out.v4 = std::move(*v4);
  // For port 0 the kernel's choice becomes P and the only candidate, so IPv6 binds the same number
  // and no extras are made.
  if (P == 0) {
    auto local = SocketAddr::local_of(out.v4.get());
    if (!local) {
      int err = errno;
      return tl::unexpected(
          err ? DeviceError::os(K::IoError, err)
              : DeviceError::text(K::GetSockName, "listener has no socket address"));
    }
    P = local->port();
    candidates = {P};
  }
  out.port = P;

  auto v6 =
      make_socket(hooks, SocketAddr::any(true, P), {.fwmark = l.fwmark, .reuse_port = reuse_port});
  if (v6) {
    out.v6 = std::move(*v6);
  } else if (no_ipv6(v6.error())) {
    // A host without IPv6 still runs on IPv4.
    ZQ_LOG(Warn, kNoiseLog, "no IPv6 on this host: listening on IPv4 only",
           {"error", os_error_debug(v6.error())});
  } else {
    return tl::unexpected(DeviceError::os(K::IoError, v6.error()));
  }

  for (bool fam6 : {false, true}) {
    // With no main IPv6 socket no IPv6 extras are tried. The main port is skipped, so a port set
    // 51820–51822 yields two extras per family; any failure here returns, and out closes what it
    // holds.
    if (fam6 && !out.v6) break;
    for (uint16_t c : candidates) {
      if (c == P) continue;
      auto s = make_socket(hooks, SocketAddr::any(fam6, c),
                           {.fwmark = l.fwmark, .reuse_port = reuse_port});
      if (!s) return tl::unexpected(DeviceError::os(K::IoError, s.error()));
      (fam6 ? out.extra_v6 : out.extra_v4).push_back(std::move(*s));
    }
  }
  return {};
}

// Every worker with a queue of its own gets its own socket on each local address. A worker that
// cannot have one carries no UDP on that address; the shared sockets still serve it.
std::vector<WorkerSocket> open_worker_sockets(const UdpListeners& l, const ListenerHooks& hooks,
                                              const std::vector<int>& ordered) {
  // Each worker gets one socket per entry of ordered, at the same local address, with reuse_port
  // so it can share that address with the shared socket.
  const size_t per_worker = hooks.queues->per_worker.size();
  std::vector<WorkerSocket> workers;
  for (size_t w = 0; w < per_worker; ++w) {
    for (int fd : ordered) {
      auto local = SocketAddr::local_of(fd);
      // A socket whose address cannot be read gets no worker copies.
      if (!local) continue;
      auto s = make_socket(hooks, *local, {.fwmark = l.fwmark, .reuse_port = true});
      if (!s) {
        ZQ_LOG(Warn, kNoiseLog, "worker could not bind its own socket; it will carry no UDP",
               {"worker", w + 1}, {"local", local->to_string()},
               {"error", DeviceError::os(K::IoError, s.error()).debug()});
        continue;
      }
      // Registered on the worker's own queue; a nonzero per_worker count makes it level-triggered.
      auto r = register_udp_reader(per_worker, hooks.threads, *hooks.queues->per_worker[w].poll,
                                   s->get(), false, hooks.read);
      if (!r) {
        ZQ_LOG(Warn, kNoiseLog, "worker socket could not be registered", {"worker", w + 1},
               {"error", r.error().debug()});
        continue;
      }
      // A socket not stored here has already been closed on continue, since s goes out of scope.
      workers.push_back({w, std::move(*s)});
    }
  }
  return workers;
}

tl::expected<void, DeviceError> rebind_exact(UdpListeners& l, const ListenerHooks& hooks,
                                             uint16_t port) {
  NewSockets fresh;
  // A failure here leaves l untouched and the old sockets serving; fresh closes whatever it
  // opened.
  if (auto r = open_new_sockets(l, hooks, candidate_ports(l, port), fresh); !r) return r;
  // Addresses are read while fresh still owns the sockets.
  const auto locals = fresh.local_addresses();

  // Past this point the old sockets are gone, so a registration failure below returns with l
  // holding no listeners while fresh closes the new ones.
  close_all_sockets(l, *hooks.queues);
  l.local_addresses.clear();
  if (hooks.drop_pinned_sockets) hooks.drop_pinned_sockets();

  const std::vector<int> ordered = fresh.ordered();
  EventPoll& shared = *hooks.queues->shared.poll;
  for (int fd : ordered) {
    auto r = register_udp_reader(hooks.queues->per_worker.size(), hooks.threads, shared, fd, false,
                                 hooks.read);
    if (!r) {
      for (int f : ordered) shared.clear_if_registered(f);
      return tl::unexpected(r.error());
    }
  }

  // Worker sockets come after the shared ones are registered; their failures are logged, never
  // returned.
  l.worker_sockets = open_worker_sockets(l, hooks, ordered);
  l.listener_v4 = std::move(fresh.v4);
  l.listener_v6 = std::move(fresh.v6);
  l.extra_v4 = std::move(fresh.extra_v4);
  l.extra_v6 = std::move(fresh.extra_v6);
  l.local_addresses = locals;
  l.listen_port = fresh.port;
  ZQ_LOG(Info, kNoiseLog, "UDP bind has been updated", {"port", fresh.port},
         {"sockets", l.local_addresses.size()});
  return {};
}

}  // namespace

tl::expected<void, DeviceError> rebind_listeners(UdpListeners& l, const ListenerHooks& hooks,
                                                 uint16_t port) {
  // Port 0 means the configured port, which stays unchanged; with a port set, candidate_ports
  // ignores the port anyway.
  if (port == 0) port = l.configured_port;
  return rebind_exact(l, hooks, port);
}

tl::expected<void, DeviceError> set_listen_port(UdpListeners& l, const ListenerHooks& hooks,
                                                uint16_t port) {
  auto r = rebind_exact(l, hooks, port);
  // configured_port changes only on success. Storing 0 keeps later rebinds picking a port of the
  // kernel's choice, possibly a different one each time.
  if (r) l.configured_port = port;
  return r;
}

void close_listener_pair(UdpListeners& l, EventQueues& queues) {
  for (UniqueFd* fd : {&l.mesh_listener_v4, &l.mesh_listener_v6}) {
    if (fd->valid() && queues.shared.poll) queues.shared.poll->clear_if_registered(fd->get());
    fd->reset();
  }
  // A mesh_listen_port of 0 marks that no mesh pair is bound.
  l.mesh_listen_port = 0;
}

tl::expected<void, DeviceError> bind_listener_pair(UdpListeners& l, const ListenerHooks& hooks,
                                                   uint16_t port) {
  using K = DeviceError::Kind;
  auto v4 = create_udp_socket(SocketAddr::any(false, port), {.fwmark = l.fwmark});
  if (!v4) return tl::unexpected(DeviceError::os(K::IoError, v4.error()));
  // Any IPv6 failure, not only a host without IPv6, leaves the pair IPv4-only, and the IPv6
  // registration result is not checked.
  auto v6r = create_udp_socket(SocketAddr::any(true, port), {.fwmark = l.fwmark});
  UniqueFd v6 = v6r ? std::move(*v6r) : UniqueFd();
  const size_t per_worker = hooks.queues->per_worker.size();
  EventPoll& shared = *hooks.queues->shared.poll;
  // The new sockets are registered before the old pair is cleared, and mesh marks their readers as
  // this pair's.
  auto r = register_udp_reader(per_worker, hooks.threads, shared, v4->get(), true, hooks.read);
  if (!r) return tl::unexpected(r.error());
  if (v6) (void)register_udp_reader(per_worker, hooks.threads, shared, v6.get(), true, hooks.read);
  for (UniqueFd* fd : {&l.mesh_listener_v4, &l.mesh_listener_v6})
    if (fd->valid()) shared.clear_if_registered(fd->get());
  // Assigning over the old UniqueFds closes the old pair, whose registrations were cleared just
  // above.
  l.mesh_listener_v4 = std::move(*v4);
  l.mesh_listener_v6 = std::move(v6);
  l.mesh_listen_port = port;
  return {};
}

}  // namespace zq::device
