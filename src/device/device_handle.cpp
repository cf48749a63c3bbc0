#include "device/device_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/log.h"
#include "base/unique_fd.h"
#include "device/handler_install.h"
#include "device/io/uapi_socket.h"
#include "device/log_targets.h"
#include "device/peer_table.h"
#include "device/peers/endpoint.h"
#include "device/record/device.h"
#include "device/roads/peer_roads.h"

namespace zq::device {

namespace {

// ---- The minimal UAPI service ----

enum class LineEnd { Line, End, Failed };

// Reads one request line a byte at a time, so nothing past it is consumed from a stream that
// stays open. Bounded: a longer line is no request this service knows anyway.
LineEnd read_request_line(int fd, std::string& line) {
  constexpr size_t kMax = 4096;
  line.clear();
  for (;;) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, &c, 1);
    if (n < 0) return LineEnd::Failed;
    if (n == 0) return line.empty() ? LineEnd::End : LineEnd::Line;
    if (c == '\n') return LineEnd::Line;
    if (line.size() >= kMax) return LineEnd::Failed;
    line.push_back(c);
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view minimal_answer(const std::string& line) {
  // "get=1" has an empty dump.
  return line == "get=1" ? std::string_view("errno=0\n\n") : std::string_view("errno=5\n\n");
}

// The first line of a connection, up to 4096 bytes: a longer line is no request this service
// knows anyway.
class FirstLine final : public UapiRequest {
 public:
  bool feed(std::string_view bytes) override {
    if (state_ != State::Reading) return true;
    const size_t nl = bytes.find('\n');
    line_.append(bytes.substr(0, nl));
    if (line_.size() > 4096)
      state_ = State::Failed;
    else if (nl != std::string_view::npos)
      state_ = State::Line;
    return state_ != State::Reading;
  }
  void end(bool at_end) override {
    if (state_ == State::Reading) state_ = at_end ? State::Line : State::Failed;
  }
  std::string_view reply() const {
    if (state_ != State::Line) return {};
    return minimal_answer(line_);
  }

 private:
  enum class State { Reading, Line, Failed };
  State state_ = State::Reading;
  std::string line_;
};

class MinimalUapiService final : public UapiService {
 public:
  std::unique_ptr<UapiRequest> begin_request() override { return std::make_unique<FirstLine>(); }
  std::string answer(Device&, UapiRequest& request) override {
    return std::string(static_cast<FirstLine&>(request).reply());
  }

  LoopAction serve_stream(Device& device, WorkerContext&, int fd) override {
    std::string line;
    switch (read_request_line(fd, line)) {
      case LineEnd::Failed:
        device.queues.trigger_exit_all();
        return LoopAction::Exit;
      case LineEnd::End:
        write_all(fd, "errno=5\n\n");
        return LoopAction::Continue;
      case LineEnd::Line:
        write_all(fd, minimal_answer(line));
        return LoopAction::Continue;
    }
    return LoopAction::Continue;
  }
};

// ---- Handlers registered at creation ----

// One connection per event: accepted with its peer checked (a refused or failed accept is
// dropped) and handed to the device's UAPI thread, which reads and answers it; the worker goes
// straight back to the data path.
EventHandler api_listener_handler(int listen_fd) {
  return [listen_fd](WorkerContext& ctx) {
    auto accepted = accept_uapi_connection(listen_fd);
    if (!accepted) return LoopAction::Continue;
    if (ctx.device->uapi_clients) ctx.device->uapi_clients->add(std::move(*accepted));
    return LoopAction::Continue;
  };
}

// The inherited stream stays open between requests.
EventHandler api_stream_handler(std::shared_ptr<UapiService> service) {
  return [service = std::move(service)](WorkerContext& ctx) {
    return service->serve_stream(*ctx.device, ctx, ctx.device->api_fd);
  };
}

void open_worker_tun_queue(Device& d, unsigned n, std::shared_ptr<void>& resources) {
  if (n == 0 || n - 1 >= d.queues.per_worker.size()) return;
  std::shared_ptr<TunQueue> q;
  if (descriptor_name(d.iface)) {
    q = d.tun;
  } else {
    auto opened = open_tun_queue(d.iface, d.tun->vnet_hdr);
    if (opened) {
      q = *opened;
      if (!set_nonblocking(q)) q.reset();
    }
  }
  if (!q) {
    ZQ_LOG(Warn, kNoiseLog, "worker could not open its own TUN queue; it will carry UDP only",
           {"worker", n});
    return;
  }
  TunReadHandler read = d.datapath.tun_read ? d.datapath.tun_read : TunReadHandler(drop_tun_frames);
  auto r =
      register_iface_reader(*d.queues.per_worker[n - 1].poll, q, std::move(read), {.level = true});
  if (!r)
    ZQ_LOG(Warn, kNoiseLog, "worker could not register its TUN queue", {"worker", n},
           {"error", r.error().debug()});
  if (q != d.tun) d.add_tun_queue(q);
  resources = q;
}

}  // namespace

std::shared_ptr<UapiService> minimal_uapi_service() {
  return std::make_shared<MinimalUapiService>();
}

// ---- Handle ----

DeviceHandle::DeviceHandle(std::shared_ptr<Device> device, std::vector<WorkerThread> threads)
    : device_(std::move(device)), threads_(std::move(threads)) {}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
  if (this != &other) {
    if (device_) device_close(*device_);
    device_ = std::move(other.device_);
    threads_ = std::move(other.threads_);
  }
  return *this;
}

DeviceHandle::~DeviceHandle() {
  if (device_) device_close(*device_);
}

void DeviceHandle::join() {
  for (auto& t : threads_) t.join();
}

namespace {

// The main TUN queue, made non-blocking, and the interface's MTU.
struct MainTun {
  std::shared_ptr<TunQueue> queue;
  uint32_t mtu = 0;
};
tl::expected<MainTun, DeviceError> open_main_tun(const std::string& name) {
  auto tun = open_tun_queue(name);
  if (!tun) return tl::unexpected(tun.error());
  std::shared_ptr<TunQueue> queue = *tun;
  if (auto nb = set_nonblocking(queue); !nb) return tl::unexpected(nb.error());
  auto mtu = tun_mtu(name);
  if (!mtu) return tl::unexpected(mtu.error());
  return MainTun{std::move(queue), *mtu};
}

// The UAPI listening socket while the shared queue holds it; -1 once it is closed.
using UapiListenFd = std::shared_ptr<std::atomic<int>>;

// Only the workers accept the UAPI socket's connections. Once they have left their loops, a
// client that connects (the agent's own loop among them) would wait in the backlog for an accept
// that never comes, with nothing to end its wait: the socket closes instead, which refuses it at
// once and resets those already waiting. Connections already accepted are still answered on the
// UAPI thread.
void stop_accepting_uapi(Device& d, const UapiListenFd& listen_fd) {
  const int fd = listen_fd->exchange(-1);
  if (fd >= 0 && d.queues.shared.poll) d.queues.shared.poll->clear_if_registered(fd);
}

// The UAPI, on an inherited stream, or on the listening socket with its monitor and
// the signals that stop the device.
tl::expected<void, DeviceError> serve_uapi(const std::shared_ptr<Device>& device, EventPoll& shared,
                                           const UapiListenFd& listening) {
  Device& d = *device;
  const DeviceConfig& config = d.config;
  if (config.api_fd >= 0) {
    auto r = shared.register_owned(config.api_fd, RegistrationKind::OneShot,
                                   api_stream_handler(config.uapi));
    if (!r) return tl::unexpected(r.error());
    return {};
  }
  auto listener = UapiListener::open(d.iface, config.socket_dir);
  if (!listener) return tl::unexpected(listener.error());
  d.uapi_listener = std::move(*listener);
  // The device outlives its clients: close stops them first.
  Device* dev = device.get();
  std::shared_ptr<UapiService> service = config.uapi;
  d.uapi_clients = std::make_unique<UapiClients>(
      [service] { return service->begin_request(); },
      [service, dev](UapiRequest& request) { return service->answer(*dev, request); },
      service->client_limits());
  const std::string path = d.uapi_listener->path();
  const int listen_fd = d.uapi_listener->release_fd();
  auto r =
      shared.register_owned(listen_fd, RegistrationKind::OneShot, api_listener_handler(listen_fd));
  if (!r) return tl::unexpected(r.error());
  listening->store(listen_fd);
  Device* raw = device.get();
  auto monitor = make_uapi_monitor(path, d.iface, d.tun->vnet_hdr, d.mtu,
                                   [raw] { raw->queues.trigger_exit_all(); });
  if (auto t = shared.new_timer(std::move(monitor), std::chrono::seconds(1)); !t)
    return tl::unexpected(t.error());
  for (int signo : {SIGINT, SIGTERM}) {
    auto s = shared.register_signal(signo, [](WorkerContext&) { return LoopAction::Exit; });
    if (!s) return tl::unexpected(s.error());
  }
  return {};
}

// The one-second reset of both identities' handshake gates.
LoopAction reset_rate_limiters(WorkerContext& ctx) {
  const BootTime now = ctx.io->now();
  for (auto* k : {&ctx.device->peers.session_keys, &ctx.device->peers.mesh_keys})
    if (k->rate_limiter) k->rate_limiter->reset_count(now);
  return LoopAction::Continue;
}

// What the shared queue runs besides the UAPI: the main TUN queue's reader
// (level-triggered for one worker, one-shot for several), the yield and exit notifiers, the
// per-worker queues and crypto helpers, and the rate limiter reset.
tl::expected<void, DeviceError> register_shared_handlers(Device& d,
                                                         std::shared_ptr<EventPoll> poll) {
  EventPoll& shared = *poll;
  TunReadHandler read = d.datapath.tun_read ? d.datapath.tun_read : TunReadHandler(drop_tun_frames);
  if (auto r =
          register_iface_reader(shared, d.tun, std::move(read), {.level = d.config.threads <= 1});
      !r)
    return tl::unexpected(r.error());

  auto rec = add_notifiers(std::move(poll));
  if (!rec) return tl::unexpected(rec.error());
  d.queues.shared = std::move(*rec);

  if (d.config.threads >= 2) {
    try_per_worker_queues(d.queues, d.config.threads);
    d.datapath.crypto_fd = UniqueFd(create_crypto_notifier(d.queues, []() -> EventHandler {
      // An idle worker woken by the crypto eventfd runs queued crypto batches.
      return [](WorkerContext& ctx) { return handle_crypto_drain(ctx); };
    }));
  }

  if (auto t = shared.new_timer(reset_rate_limiters, std::chrono::seconds(1)); !t)
    return tl::unexpected(t.error());
  return {};
}

// One worker thread per configured thread, each with its own TUN queue when it can.
std::vector<WorkerThread> start_workers(const std::shared_ptr<Device>& device,
                                        const UapiListenFd& listening) {
  std::vector<WorkerThread> threads;
  for (uint64_t n = 0; n < device->config.threads; ++n) {
    const unsigned worker = static_cast<unsigned>(n);
    threads.push_back(spawn_worker_thread(worker, [device, worker, listening] {
      WorkerLoopConfig wc;
      wc.worker = worker;
      wc.queues = &device->queues;
      wc.lock = &device->lock;
      wc.device = device.get();
      wc.api_fd = device->api_fd;
      wc.idle_workers = device->datapath.crypto_fd ? &device->datapath.idle_workers : nullptr;
      open_worker_tun_queue(*device, worker, wc.resources);
      wc.vnet_hdr = device->tun->vnet_hdr;
      worker_event_loop(std::move(wc), kernel_io());
      // A worker leaves its loop only once every worker has been told to.
      stop_accepting_uapi(*device, listening);
    }));
  }
  return threads;
}

}  // namespace

tl::expected<DeviceHandle, DeviceError> device_handle_new(const std::string& name,
                                                          DeviceConfig config) {
  // TUN queue and MTU.
  auto tun = open_main_tun(name);
  if (!tun) return tl::unexpected(tun.error());

  // The shared event queue.
  auto poll = EventPoll::create();
  if (!poll) return tl::unexpected(poll.error());

  // The empty device.
  if (!config.uapi) config.uapi = minimal_uapi_service();
  auto device = std::make_shared<Device>(name, config);
  Device& d = *device;
  d.tun = tun->queue;
  d.add_tun_queue(tun->queue);
  d.mtu->store(clamp_tun_mtu(tun->mtu, tun->queue->vnet_hdr).mtu);
  d.queues.shared.poll = *poll;
  // A failed creation must not leave the device behind a closed handle: everything made so
  // far is released with `device` when it goes out of scope.
  auto fail = [&](DeviceError e) -> tl::expected<DeviceHandle, DeviceError> {
    if (d.uapi_listener) d.uapi_listener->remove_file();
    close_all_sockets(d.udp, d.queues);
    return tl::unexpected(std::move(e));
  };

  // The UAPI.
  const auto listening = std::make_shared<std::atomic<int>>(-1);
  if (config.serve_api) {
    if (auto r = serve_uapi(device, **poll, listening); !r) return fail(r.error());
  }

  // The data path's handlers and timers, when the caller brings them.
  if (config.prepare) {
    if (auto r = config.prepare(d); !r) return fail(r.error());
  }

  // The TUN reader, notifiers, per-worker queues, crypto helpers, rate limiter reset.
  if (auto r = register_shared_handlers(d, *poll); !r) return fail(r.error());

  // UDP listeners; the kernel chooses the port unless a port set is configured.
  if (auto r = rebind_listeners(d.udp, d.listener_hooks(kernel_io().now()), 0); !r)
    return fail(r.error());

  // The UAPI thread, then the workers (which accept its connections).
  if (d.uapi_clients) {
    if (auto r = d.uapi_clients->start(); !r) return fail(r.error());
  }
  std::vector<WorkerThread> threads = start_workers(device, listening);

  ZQ_LOG(Info, kNoiseLog, "Device started", {"threads", config.threads},
         {"port", d.udp.listen_port}, {"iface", name});
  return DeviceHandle(std::move(device), std::move(threads));
}

void device_close(Device& d) {
  // Closing again finds every notifier triggered and every file removed: nothing to repeat.
  if (d.closing.exchange(true)) return;
  ZQ_LOG(Info, kNoiseLog, "Device closing");
  {
    ReadSide r(d.lock);
    d.queues.trigger_exit_all();
    // The workers' queues close with their workers again (a wake still running keeps its set).
    d.clear_tun_queues();
    d.begin_exclusive();
    close_all_sockets(d.udp, d.queues);
    d.end_exclusive();
  }
  {
    ReadSide r(d.lock);
    if (d.uapi_listener) d.uapi_listener->remove_file();
    for (const auto& path : d.cleanup_paths) ::unlink(path.c_str());
  }
  // Outside the lock: a client being answered finishes first (it may be waiting at the gate).
  if (d.uapi_clients) d.uapi_clients->stop();
  ZQ_LOG(Info, kNoiseLog, "Device closed");
}

void device_handle_close(DeviceHandle& handle) {
  if (handle.device()) device_close(*handle.device());
}

bool device_stopping(const Device& d) { return d.queues.exit_triggered(); }

void replace_shared_config(Device& d, std::vector<ChainHop> hops) {
  ReadSide r(d.lock);
  std::lock_guard g(d.chains.shared_config_mu);
  d.chains.shared_config.publish(SharedConfig{std::move(hops)});
  rebuild_peer_maps(d);
}

void set_road_flag_all_peers(Device& d, bool flag, DeviceIo& io) {
  ReadSide r(d.lock);
  for (auto& [key, peer] : d.peers.by_key) {
    if (key.identity != Identity::Session) continue;
    std::lock_guard g(peer->lock);
    if (peer->roads) set_strict_liveness(d, *peer, flag, io, io.now());
  }
}

}  // namespace zq::device
