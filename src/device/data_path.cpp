#include "device/data_path.h"

#include "device/device.h"
#include "device/device_tick.h"
#include "device/tun_read_path.h"
#include "device/udp_receive_path.h"

namespace zq::device {

namespace {

void set_handlers(Device& d) {
  d.udp_read = [](WorkerContext& ctx, UdpReader& reader) {
    return handle_listener_readable(ctx, reader);
  };
  d.tun_read = [](WorkerContext& ctx, TunQueue& queue) { return handle_iface_read(ctx, queue); };
}

tl::expected<void, DeviceError> start_tick(Device& d) {
  if (!d.queues.shared.poll) return {};
  auto t = d.queues.shared.poll->new_timer(handle_device_tick, kTickPeriod);
  if (!t) return tl::unexpected(t.error());
  return {};
}

}  // namespace

tl::expected<void, DeviceError> install_data_path(Device& d) {
  set_handlers(d);
  return start_tick(d);
}

tl::expected<void, DeviceError> attach_data_path(Device& d) {
  ReadSide r(d.lock);
  d.begin_exclusive();
  set_handlers(d);
  tl::expected<void, DeviceError> result;
  EventPoll* shared = d.queues.shared.poll.get();
  const size_t per_worker = d.queues.per_worker.size();
  const uint64_t threads = d.config.threads;
  if (shared && d.tun) {
    auto reg = register_iface_reader(*shared, d.tun, d.tun_read, threads <= 1);
    if (!reg) result = tl::unexpected(reg.error());
  }
  if (shared) {
    std::vector<int> fds;
    for (int fd : {d.udp.listener_v4, d.udp.listener_v6}) fds.push_back(fd);
    fds.insert(fds.end(), d.udp.extra_v4.begin(), d.udp.extra_v4.end());
    fds.insert(fds.end(), d.udp.extra_v6.begin(), d.udp.extra_v6.end());
    for (int fd : fds) {
      if (fd < 0) continue;
      auto reg = register_udp_reader(per_worker, threads, *shared, fd, false, d.udp_read);
      if (!reg && result) result = tl::unexpected(reg.error());
    }
    for (int fd : {d.udp.mesh_listener_v4, d.udp.mesh_listener_v6}) {
      if (fd < 0) continue;
      auto reg = register_udp_reader(per_worker, threads, *shared, fd, true, d.udp_read);
      if (!reg && result) result = tl::unexpected(reg.error());
    }
  }
  for (const WorkerSocket& ws : d.udp.worker_sockets) {
    if (ws.worker_queue >= per_worker) continue;
    auto reg = register_udp_reader(per_worker, threads, *d.queues.per_worker[ws.worker_queue].poll,
                                   ws.fd, false, d.udp_read);
    if (!reg && result) result = tl::unexpected(reg.error());
  }
  d.end_exclusive();
  if (!result) return result;
  return start_tick(d);
}

}  // namespace zq::device
